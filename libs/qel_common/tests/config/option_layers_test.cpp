#include "qel_common/src/config/option_layers.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace qel_common::config;

struct LayerCase {
    const char* name;
    std::optional<std::string> override_value;
    std::optional<std::string> plain_value;
    std::optional<std::string> default_value;
    std::optional<std::string> expected;
};

TEST(OptionLayers, LookupOrderIsOverridePlainDefault) {
    const LayerCase cases[] = {
        {"nothing anywhere", {}, {}, {}, {}},
        {"default only", {}, {}, "d", "d"},
        {"plain beats default", {}, "p", "d", "p"},
        {"override beats all", "o", "p", "d", "o"},
        {"empty override hides the rest", "", "p", "d", ""},
        {"empty plain hides the default", {}, "", "d", ""},
    };
    for (const LayerCase& c : cases) {
        OptionLayer override_layer;
        OptionLayer default_layer;
        OptionMap plain;
        if (c.override_value)
            override_layer.map["k"] = *c.override_value;
        if (c.plain_value)
            plain["k"] = *c.plain_value;
        if (c.default_value)
            default_layer.map["k"] = *c.default_value;
        EXPECT_EQ(lookup_layered_option(override_layer, plain, default_layer, "k"), c.expected)
            << c.name;
    }
}

TEST(OptionLayers, TheEightMapsAreDistinct) {
    OptionLayer* layers[] = {&default_settings_map(), &override_settings_map(),
                             &default_display_map(),  &override_display_map(),
                             &default_local_map(),    &override_local_map(),
                             &fixed_settings_map(),   &preset_values_map()};
    for (size_t i = 0; i < std::size(layers); ++i) {
        for (size_t j = i + 1; j < std::size(layers); ++j)
            EXPECT_NE(layers[i], layers[j]);
        EXPECT_EQ(&default_settings_map(), layers[0]);
    }
    {
        std::unique_lock lock(fixed_settings_map().mutex);
        fixed_settings_map().map["allow-hostname-as-id"] = "Y";
    }
    EXPECT_EQ(layer_value(fixed_settings_map(), "allow-hostname-as-id"), "Y");
    EXPECT_EQ(layer_value(default_settings_map(), "allow-hostname-as-id"), std::nullopt);
}

TEST(OptionLayers, EntryHelpersReportThePreviousValue) {
    OptionMap map;
    EXPECT_EQ(insert_string_entry(map, "a", "1"), std::nullopt);
    EXPECT_EQ(insert_string_entry(map, "a", "2"), "1");
    EXPECT_EQ(map.at("a"), "2");
    EXPECT_EQ(remove_string_entry(map, "a"), "2");
    EXPECT_EQ(remove_string_entry(map, "a"), std::nullopt);
    EXPECT_TRUE(map.empty());
}

}  // namespace
