#include "qel_common/src/toml/toml_writer.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <algorithm>

namespace {

using namespace qel_common::config;

// Parses the writer's text with an independent reader.
toml::table parse(const std::string& text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& error) {
        ADD_FAILURE() << error.description() << "\n" << text;
        return {};
    }
}

TEST(TomlWriter, LayoutOfARecord) {
    TomlTable socks;
    socks.add("proxy", "socks5://127.0.0.1:1080").add("password", "it's");
    TomlTable options;
    options.add("a.b c", "Y").add("plain-key", "N");
    const qel_common::StringMap held = {{"z", "1"}, {"a b", "x'y"}};
    TomlTable root;
    root.add("name", "korvel")
        .add("socks", socks)
        .add("count", int64_t{-3})
        .add("flag", true)
        .add("bytes", TomlArray{toml_byte_array({1, 255}), toml_byte_array({})})
        .add("options", options)
        .add("empty", TomlTable{})
        .add("held", toml_string_table(held));
    const auto text = write_toml(root);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text,
              "name = 'korvel'\n"
              "count = -3\n"
              "flag = true\n"
              "bytes = [\n"
              "    [\n"
              "        1,\n"
              "        255,\n"
              "    ],\n"
              "    [],\n"
              "]\n"
              "\n"
              "[socks]\n"
              "proxy = 'socks5://127.0.0.1:1080'\n"
              "password = \"it's\"\n"
              "\n"
              "[options]\n"
              "\"a.b c\" = 'Y'\n"
              "plain-key = 'N'\n"
              "\n"
              "[empty]\n"
              "\n"
              "[held]\n"
              "\"a b\" = \"x'y\"\n"
              "z = '1'\n");
    const toml::table parsed = parse(*text);
    EXPECT_EQ(parsed["options"]["a.b c"].value_or(std::string()), "Y");
    EXPECT_EQ(parsed["bytes"][0][1].value_or(0), 255);
}

TEST(TomlWriter, TextsSurviveAnIndependentReader) {
    const std::string cases[] = {
        "",
        "plain",
        "tab\there",
        "it's",
        "say \"hi\"",
        "back\\slash",
        "two\nlines",
        "\nstarts with a line break",
        "ends with a line break\n",
        "windows\r\nline",
        "lone\rreturn",
        "quote at the end of\nlines'",
        "three '''\nquotes",
        "two ''\nquotes",
        "\"\"\"\nbasic delimiters",
        "control \x01\x1f\x7f chars",
        "nul \0 inside",
        "unicode \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
        "backslash at end\\",
        "mixed '\n\"\\\t\x02",
    };
    for (std::string value : cases) {
        if (value.starts_with("nul"))
            value = std::string("nul \0 inside", 12);
        TomlTable root;
        root.add("value", value);
        const auto text = write_toml(root);
        ASSERT_TRUE(text.ok()) << value;
        const toml::table parsed = parse(*text);
        EXPECT_EQ(parsed["value"].value_or(std::string("<missing>")), value) << *text;
    }
}

TEST(TomlWriter, LiteralFormsWherePossible) {
    EXPECT_EQ(toml_string("abc"), "'abc'");
    EXPECT_EQ(toml_string("a\tb"), "'a\tb'");
    EXPECT_EQ(toml_string("{\n  \"a\": 1\n}"), "'''\n{\n  \"a\": 1\n}'''");
    EXPECT_EQ(toml_string("a'b"), "\"a'b\"");
    EXPECT_EQ(toml_string("a\nb'"), "\"\"\"\na\nb'\"\"\"");
}

TEST(TomlWriter, KeysAreQuotedOutsideTheBareSet) {
    const std::string keys[] = {"",     "a.b c", "x\"y", "back\\slash", "new\nline",
                                "ключ", "a=b",   "[x]",  "#",           "Plain_key-1"};
    for (const std::string& key : keys) {
        TomlTable options;
        options.add(key, "v");
        TomlTable root;
        root.add("options", options);
        const auto text = write_toml(root);
        ASSERT_TRUE(text.ok()) << key;
        const toml::table parsed = parse(*text);
        const toml::table* read = parsed["options"].as_table();
        ASSERT_NE(read, nullptr) << *text;
        ASSERT_EQ(read->size(), 1u) << *text;
        EXPECT_EQ(read->begin()->first.str(), key) << *text;
    }
    EXPECT_EQ(toml_key("Plain_key-1"), "Plain_key-1");
    EXPECT_EQ(toml_key("a.b"), "\"a.b\"");
}

// A one-entry table written from a held map, whose plain entries are looked at eight bytes at a
// time, and from a table of values, whose every byte is looked at on its own.
struct BothWays {
    qel_common::Result<std::string> from_map;
    qel_common::Result<std::string> from_values;
};

// The map type that a held table views.
using HeldMap = std::remove_const_t<std::remove_pointer_t<decltype(TomlStringTable::map)>>;

BothWays written_both_ways(const std::string& key, const std::string& value) {
    const HeldMap held = {{key, value}};
    TomlTable from_map;
    from_map.add("t", toml_string_table(held));
    TomlTable values;
    values.add(key, value);
    TomlTable from_values;
    from_values.add("t", values);
    return {write_toml(from_map), write_toml(from_values)};
}

// Any byte at any offset of a word, of a last word that overlaps the one before it, or of a text
// too short for a word: the word-wise look must write what the byte-wise one writes, and the
// text must read back unchanged.
TEST(TomlWriter, HeldMapEntriesAreWrittenAsAnyOtherEntry) {
    std::vector<std::string> texts = {""};
    for (int byte = 0; byte < 256; ++byte) {
        for (const size_t length : {1, 2, 7, 8, 9, 15, 16, 17, 300}) {
            for (size_t at = 0; at < length; ++at) {
                // Of a long text only the words at either end.
                if (length > 17 && at == 8)
                    at = length - 8;
                texts.emplace_back(length, 'a');
                texts.back()[at] = static_cast<char>(byte);
            }
        }
    }
    for (const std::string& text : texts) {
        for (const auto& [key, value] :
             {std::pair{text, std::string("v")}, std::pair{std::string("k"), text}}) {
            const BothWays written = written_both_ways(key, value);
            ASSERT_EQ(written.from_map.ok(), written.from_values.ok()) << text;
            if (!written.from_map.ok())
                continue;
            ASSERT_EQ(*written.from_map, *written.from_values);
            const toml::table parsed = parse(*written.from_map);
            const toml::table* read = parsed["t"].as_table();
            ASSERT_NE(read, nullptr) << *written.from_map;
            ASSERT_EQ(read->size(), 1u) << *written.from_map;
            EXPECT_EQ(read->begin()->first.str(), key) << *written.from_map;
            EXPECT_EQ(read->begin()->second.value_or(std::string("<missing>")), value)
                << *written.from_map;
        }
    }
}

TEST(TomlWriter, MultiByteCharactersAcrossWordEdges) {
    for (const std::string character : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
        for (size_t at = 0; at + character.size() <= 17; ++at) {
            std::string text(17 - character.size(), 'a');
            text.insert(at, character);
            const BothWays written = written_both_ways(text, text);
            ASSERT_TRUE(written.from_map.ok()) << text;
            EXPECT_EQ(*written.from_map, "[t]\n\"" + text + "\" = '" + text + "'\n");
            EXPECT_EQ(*written.from_map, *written.from_values);
            // Cut short, the character is no longer UTF-8.
            text.erase(at + character.size() - 1, 1);
            EXPECT_FALSE(written_both_ways("k", text).from_map.ok()) << at;
            EXPECT_FALSE(written_both_ways(text, "v").from_map.ok()) << at;
        }
    }
}

// The store writes every record into one buffer that its thread keeps: each text must stand
// alone, whatever the buffer held before.
TEST(TomlWriter, WritingIntoAKeptBufferReplacesWhatItHeld) {
    TomlTable longer;
    longer.add("rendezvous_server", "rs.example.test:21116").add("serial", 3);
    TomlTable shorter;
    shorter.add("id", "x");
    std::string buffer = "left from another record\n";
    for (const TomlTable* root : {&longer, &shorter, &longer}) {
        ASSERT_TRUE(write_toml(*root, buffer).ok());
        EXPECT_EQ(buffer, write_toml(*root).value());
    }
}

// The store wipes the text it was given and keeps the buffer for the next record: nothing of a
// record (its secrets among it) may stay in that buffer past the text, nor in memory the buffer
// gave back as it grew. A buffer with room for the text is therefore written where it is, as
// appending to the string would.
TEST(TomlWriter, ABufferWithRoomForTheTextIsWrittenInPlace) {
    qel_common::StringMap held;
    for (int i = 0; i < 40; ++i)
        held["option-" + std::to_string(i)] = std::string(static_cast<size_t>(i % 7), 's');
    TomlTable root;
    root.add("secret", "sealed-secret").add("held", toml_string_table(held));
    const size_t size = write_toml(root).value().size();
    // Refused at its first entry, after a trial copy of it.
    qel_common::StringMap faulty = held;
    faulty["a"] = "\xc3";
    TomlTable faulty_root;
    faulty_root.add("secret", "sealed-secret").add("held", toml_string_table(faulty));
    for (const TomlTable* record : {&root, &faulty_root}) {
        for (size_t capacity = size; capacity <= 2 * size; capacity += 7) {
            std::string buffer(capacity, '\0');
            buffer.clear();
            const char* const memory = buffer.data();
            EXPECT_EQ(write_toml(*record, buffer).ok(), record == &root);
            ASSERT_EQ(buffer.data(), memory) << "capacity " << capacity;
            std::fill(buffer.begin(), buffer.end(), '\0');
            EXPECT_EQ(std::count(memory, memory + capacity, '\0'),
                      static_cast<std::ptrdiff_t>(capacity))
                << "capacity " << capacity;
        }
    }
}

TEST(TomlWriter, RefusesWhatTomlCannotHold) {
    TomlTable bad_text;
    bad_text.add("value", std::string("\xc3"));
    EXPECT_FALSE(write_toml(bad_text).ok());
    TomlTable bad_key;
    bad_key.add(std::string("\xff"), "v");
    EXPECT_FALSE(write_toml(bad_key).ok());
    TomlTable table_in_array;
    table_in_array.add("list", TomlArray{TomlTable{}});
    EXPECT_FALSE(write_toml(table_in_array).ok());
    // The same checks hold for a table written from a map the record holds.
    for (const auto& held : std::vector<qel_common::StringMap>{{{"k", std::string("\xc3")}},
                                                               {{std::string("\xff"), "v"}}}) {
        TomlTable root;
        root.add("held", toml_string_table(held));
        EXPECT_FALSE(write_toml(root).ok());
    }
}

}  // namespace
