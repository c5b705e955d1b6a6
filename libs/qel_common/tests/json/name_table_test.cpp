#include "qel_common/src/json/name_table.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

using qel_common::json::NameTable;

constexpr std::array<std::string_view, 6> kNames = {"Close", "Closed", "C", "", "Theme", "F10"};
constexpr NameTable<6> kTable{kNames};

TEST(NameTable, FindsEveryNameAtItsPositionAndNothingElse) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        std::size_t index = 99;
        ASSERT_TRUE(kTable.find(kNames[i], index)) << kNames[i];
        EXPECT_EQ(index, i);
        EXPECT_EQ(kTable.name(i), kNames[i]);
    }
    for (std::string_view other :
         {"close", "Clos", "Closes", "CloseX", "c", "Theme ", "F1", "F100", "\\"}) {
        std::size_t index = 99;
        EXPECT_FALSE(kTable.find(other, index)) << other;
        EXPECT_EQ(index, 99u);
    }
    // A name with an embedded NUL is not its prefix.
    std::size_t index = 99;
    EXPECT_FALSE(kTable.find(std::string_view("Close\0", 6), index));
}

}  // namespace
