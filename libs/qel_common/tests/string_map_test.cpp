#include "qel_common/src/string_map.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// The next allocation of at least this size fails on the thread that sets it, so that memory can
// run out part-way through building a map.
thread_local std::size_t failing_allocation_size = 0;

void* allocate(std::size_t size) {
    if (failing_allocation_size != 0 && size >= failing_allocation_size) {
        failing_allocation_size = 0;
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

void* allocate_or_throw(std::size_t size) {
    if (void* memory = allocate(size))
        return memory;
    throw std::bad_alloc();
}

}  // namespace

// Every unaligned form is replaced, so that none of them pairs the memory of one with the
// release of another (a sanitizer's own forms would otherwise take some of them).
void* operator new(std::size_t size) {
    return allocate_or_throw(size);
}
void* operator new[](std::size_t size) {
    return allocate_or_throw(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
#pragma GCC diagnostic pop

namespace {

using qel_common::StringMap;
using qel_common::StringMapEntries;
using Tree = std::map<std::string, std::string>;

Tree as_tree(const StringMap& map) {
    return Tree(map.begin(), map.end());
}

// The array stays sorted and free of repeats whatever the order of changes; std::map is the
// reference for what each change gives.
TEST(StringMap, ChangesKeepTheOrderOfAStdMap) {
    StringMap map;
    Tree tree;
    const std::vector<std::pair<std::string, std::string>> changes = {
        {"m", "1"},    {"c", "2"}, {"x", "3"},  {"c", "4"}, {"", "5"},
        {"\xff", "6"}, {"a", "7"}, {"ab", "8"}, {"a", "9"}, {"m", ""},
    };
    for (const auto& [key, value] : changes) {
        const bool inserted = map.try_emplace(key, std::string(value)).second;
        EXPECT_EQ(inserted, tree.try_emplace(key, value).second) << key;
        map.insert_or_assign(key, value + "!");
        tree.insert_or_assign(key, value + "!");
        map[key + "-"] = value;
        tree[key + "-"] = value;
        EXPECT_EQ(as_tree(map), tree) << "after " << key;
    }
    for (const char* key : {"c", "absent", "", "\xff-"}) {
        EXPECT_EQ(map.erase(key), tree.erase(key)) << key;
        EXPECT_EQ(as_tree(map), tree) << "after erasing " << key;
    }
    EXPECT_EQ(map.at("x"), "3!");
    EXPECT_THROW((void)map.at("c"), std::out_of_range);
    EXPECT_TRUE(map.contains("ab"));
    EXPECT_EQ(map.find("zz"), map.end());
    // A value given to an entry already there is left with the caller.
    std::string kept = "kept";
    EXPECT_FALSE(map.try_emplace("x", std::move(kept)).second);
    EXPECT_EQ(kept, "kept");
}

TEST(StringMap, OverlaidTakesTheUpperValueOfAKeyInBoth) {
    struct Case {
        StringMap under, over, want;
    };
    const Case cases[] = {
        {{}, {}, {}},
        {{{"a", "1"}}, {}, {{"a", "1"}}},
        {{}, {{"a", "1"}}, {{"a", "1"}}},
        {{{"a", "1"}, {"c", "3"}},
         {{"b", "2"}, {"d", "4"}},
         {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
        {{{"a", "1"}, {"b", "2"}, {"c", "3"}},
         {{"b", ""}, {"c", "C"}},
         {{"a", "1"}, {"b", ""}, {"c", "C"}}},
        {{{"b", "2"}}, {{"a", "A"}, {"b", "B"}, {"c", "C"}}, {{"a", "A"}, {"b", "B"}, {"c", "C"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StringMap::overlaid(c.under, c.over), c.want);
}

// Arrivals in any order give the map std::map would; the order remembered from the call before
// is checked, never trusted.
TEST(StringMap, FromArrivalsSortsAndKeepsTheLastOfARepeatedKey) {
    const std::vector<StringMapEntries> arrivals = {
        {{"b", "1"}, {"a", "2"}, {"c", "3"}},
        {{"y", "1"}, {"x", "2"}, {"z", "3"}},
        {{"b", "1"}, {"c", "2"}, {"a", "3"}},
        {{"b", "1"}, {"b", "2"}, {"a", "3"}},
        {{"b", "1"}, {"a", "2"}, {"c", "3"}},
        {{"a", "1"}, {"b", "2"}, {"c", "3"}},
        {{"a", "1"}, {"a", "2"}},
        {},
    };
    for (const StringMapEntries& entries : arrivals) {
        Tree tree;
        for (const auto& [key, value] : entries)
            tree[key] = value;
        EXPECT_EQ(as_tree(StringMap::from_arrivals(entries)), tree);
    }
}

// Memory running out while arrivals are placed leaves no order on the thread that the next
// arrivals could pass the check with: an order that dropped a repeated key names arrivals past
// the end of a shorter array.
TEST(StringMap, FromArrivalsAfterMemoryRanOutWhilePlacing) {
    std::thread([] {
        // Keys in a string's own buffer: the array the entries are placed in is the first
        // allocation of that size or more once the arrivals are made.
        StringMapEntries arrivals = {{"b", "1"}, {"a", "2"}, {"b", "3"}};
        failing_allocation_size = 2 * sizeof(StringMapEntries::value_type);
        EXPECT_THROW(StringMap::from_arrivals(std::move(arrivals)), std::bad_alloc);
        failing_allocation_size = 0;
        // As many arrivals as that order names, in an array with room past its end.
        StringMapEntries entries = {{"b", "1"}, {"a", "2"}, {"c", "3"}};
        entries.pop_back();
        EXPECT_EQ(as_tree(StringMap::from_arrivals(std::move(entries))),
                  (Tree{{"a", "2"}, {"b", "1"}}));
    }).join();
}

}  // namespace
