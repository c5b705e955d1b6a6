// The shape readers, run against both value sources: the text, and a value held whole first.

#include "qel_common/src/json/shape.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "qel_common/src/json/buffer_reader.h"
#include "qel_common/src/json/externally_tagged_shape.h"
#include "qel_common/src/json/record_shape.h"
#include "qel_common/src/json/tagged_shape.h"
#include "qel_common/src/utf8.h"

namespace {

namespace json = qel_common::json;
using qel_common::give_spare_entries;
using qel_common::StringMap;

// The defaulted equality is what lets the record test compare whole std::optional<Pair> results
// with EXPECT_EQ, so a new member joins that comparison without further code.
struct Pair {
    std::string name;
    bool flag = false;
    friend bool operator==(const Pair&, const Pair&) = default;
};

}  // namespace

// The specialization has to stand in a namespace that encloses qel_common::json, so the unnamed
// namespace is closed before it and opened again after. It must also come before Record<Pair> is
// first instantiated, which happens through the Sample variant below.
template <>
struct qel_common::json::RecordFields<Pair> {
    // The strings are the exact, case-sensitive member names, and their order here is the order in
    // which a Pair is written: name first, then flag. Reading takes them in either order.
    static constexpr auto fields =
        std::make_tuple(field("name", &Pair::name), field("flag", &Pair::flag));
};

namespace {

using Sample = std::variant<json::UnitVariant<"Nothing">, json::Variant<"Number", json::I32>,
                            json::Variant<"Maybe", json::Optional<json::Text>>,
                            json::Variant<"Pair", json::Record<Pair>>>;
using SampleShape = json::TaggedEnum<Sample>;

// Some inputs are accepted from one source and rejected from the other, so the tests name the
// source explicitly instead of assuming that both give the same result.
enum class Source { Text, Buffer };

// The value of `text` read by Shape from the text itself, or from the text held whole first.
template <typename Shape>
std::optional<typename Shape::value_type> read_as(std::string_view text, Source source) {
    // Text that is not valid UTF-8 ends here with the same nullopt as a value the shape rejects,
    // so a caller can't tell the two apart.
    if (!qel_common::is_valid_utf8(text)) {
        return std::nullopt;
    }
    json::JsonReader reader(text);
    typename Shape::value_type value{};
    if (source == Source::Text) {
        // A shape stops after its own value, so success alone doesn't prove that the text is used
        // up. Without the at_end check, a valid value followed by stray characters would count as
        // read.
        if (!Shape::read(reader, value) || !reader.at_end()) {
            return std::nullopt;
        }
        return value;
    }
    // Here the syntax of the whole text is settled before the shape runs: a missing brace or
    // trailing characters fail in hold or at_end, and Shape::read then sees only a complete value.
    // That is why no end check follows the second read.
    json::BufferedJsonValue held;
    if (!reader.hold(held) || !reader.at_end()) {
        return std::nullopt;
    }
    json::BufferReader buffer(held);
    if (!Shape::read(buffer, value)) {
        return std::nullopt;
    }
    return value;
}

// The writer appends to the string it was given, so out holds the finished text once Shape::write
// returns. Comparing this text lets the variant tests check alternative and content together,
// without needing equality on the variant.
template <typename Shape>
std::string write_as(const typename Shape::value_type& v) {
    std::string out;
    json::JsonWriter w(out);
    Shape::write(w, v);
    return out;
}

// Expected results are in written form, not in the form that was read. A tag given as
// {"Nothing":null} is therefore expected back as the plain string "Nothing".
struct TaggedCase {
    const char* text;
    // What the value reads as from each source: its written form, or nullptr when rejected.
    const char* from_text;
    const char* from_buffer;
};

// Both sources read the same texts, but with separate expectations. For [1,7] the index counts
// from zero, so 1 picks Number and the held value gives {"t":"Number","c":7}, while the direct
// text read rejects it. Sample has four alternatives, which makes 3 the last index and 4 out of
// range.
TEST(TaggedShape, TagFormsDependOnTheSource) {
    const TaggedCase cases[] = {
        {R"({"t":"Nothing"})", R"({"t":"Nothing"})", R"({"t":"Nothing"})"},
        {R"({"t":{"Nothing":null}})", R"({"t":"Nothing"})", R"({"t":"Nothing"})"},
        {R"({"t":{"Number":null},"c":5})", R"({"t":"Number","c":5})", R"({"t":"Number","c":5})"},
        // {name: {}} and the index in the array form exist only inside a held value.
        {R"({"t":{"Nothing":{}}})", nullptr, R"({"t":"Nothing"})"},
        {R"([1,7])", nullptr, R"({"t":"Number","c":7})"},
        {R"(["Number",7])", R"({"t":"Number","c":7})", R"({"t":"Number","c":7})"},
        {R"([4,null])", nullptr, nullptr},  // beyond the last variant
        {R"([-1,null])", nullptr, nullptr},
        {R"([1.0,7])", nullptr, nullptr},
        // An index is never a tag in the object form, nor is a one-key object in the array form.
        {R"({"t":1,"c":7})", nullptr, nullptr},
        {R"([{"Number":null},7])", nullptr, nullptr},
        {R"({"t":{"Nothing":null,"x":1}})", nullptr, nullptr},
        {R"({"t":{}})", nullptr, nullptr},
        {R"({"t":{"Nothing":1}})", nullptr, nullptr},
        {R"({"t":{"Nothing":{"a":null}}})", nullptr, nullptr},
        {R"({"t":"nothing"})", nullptr, nullptr},
        {R"("Nothing")", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto from_text = read_as<SampleShape>(c.text, Source::Text);
        auto from_buffer = read_as<SampleShape>(c.text, Source::Buffer);
        // ASSERT_TRUE leaves the test when the optional is empty, so the dereference in the next
        // statement is reached only with a value.
        if (c.from_text) {
            ASSERT_TRUE(from_text) << c.text;
            EXPECT_EQ(write_as<SampleShape>(*from_text), c.from_text) << c.text;
        } else {
            EXPECT_FALSE(from_text) << c.text;
        }
        if (c.from_buffer) {
            ASSERT_TRUE(from_buffer) << c.text;
            EXPECT_EQ(write_as<SampleShape>(*from_buffer), c.from_buffer) << c.text;
        } else {
            EXPECT_FALSE(from_buffer) << c.text;
        }
    }
}

// The content may come before the tag that says how to read it, as in {"c":5,"t":"Number"}, so the
// reader can't settle c until t is known. Unknown members are skipped even when nested, but a
// second t or c is rejected even if it repeats the same value.
TEST(TaggedShape, MembersMissingRepeatedOrOutOfOrder) {
    struct Case {
        const char* text;
        const char* value;  // nullptr: rejected from both sources
    };
    // A missing c counts as null: that suits Maybe, whose content is optional, and Nothing, which
    // has none, but not Number. The array form has no such leniency and needs exactly two
    // elements, so ["Nothing"] fails while ["Nothing",null] is read.
    const Case cases[] = {
        {R"({"c":5,"t":"Number"})", R"({"t":"Number","c":5})"},
        {R"({"x":[{"y":[]}],"c":5,"z":1,"t":"Number","w":{}})", R"({"t":"Number","c":5})"},
        {R"({"t":"Maybe"})", R"({"t":"Maybe","c":null})"},
        {R"({"t":"Nothing","c":null})", R"({"t":"Nothing"})"},
        {R"({"t":"Number"})", nullptr},
        {R"({"t":"Nothing","c":{}})", nullptr},
        {R"({"c":[],"t":"Nothing"})", nullptr},
        {R"({"t":"Number","c":5,"t":"Number"})", nullptr},
        {R"({"t":"Number","t":"Number","c":5})", nullptr},
        {R"({"c":5,"c":5,"t":"Number"})", nullptr},
        {R"({"c":5,"t":"Number","c":5})", nullptr},
        {R"({"c":5})", nullptr},
        {R"({"x":1})", nullptr},
        {R"({})", nullptr},
        {R"([])", nullptr},
        {R"(["Nothing"])", nullptr},
        {R"(["Nothing",null,null])", nullptr},
        {R"(["Nothing",null])", R"({"t":"Nothing"})"},
        {R"(["Nothing",{}])", nullptr},
    };
    for (const auto& c : cases) {
        // None of these texts uses a form that depends on the source, so one expectation serves
        // both reads.
        for (Source source : {Source::Text, Source::Buffer}) {
            auto v = read_as<SampleShape>(c.text, source);
            if (c.value) {
                ASSERT_TRUE(v) << c.text;
                EXPECT_EQ(write_as<SampleShape>(*v), c.value) << c.text;
            } else {
                EXPECT_FALSE(v) << c.text;
            }
        }
    }
}

// Unlike the tagged enum, a record has no array form: ["a",true] is rejected although its elements
// match the fields in order and type.
TEST(RecordShape, ObjectOnlyEveryFieldOnceOthersSkipped) {
    using Shape = json::Record<Pair>;
    struct Case {
        const char* text;
        std::optional<Pair> value;
    };
    // "Name" is an unknown member that gets skipped, so that case fails because name is then
    // missing. Neither 1 for a flag nor null for a string is converted.
    const Case cases[] = {
        {R"({"name":"a","flag":true})", Pair{"a", true}},
        {R"({"flag":false,"x":[[{}]],"name":"b"})", Pair{"b", false}},
        {R"({"name":"a"})", std::nullopt},
        {R"({"name":"a","flag":true,"name":"a"})", std::nullopt},
        {R"(["a",true])", std::nullopt},
        {R"({"name":"a","flag":1})", std::nullopt},
        {R"({"name":null,"flag":true})", std::nullopt},
        {R"({"Name":"a","flag":true})", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        for (Source source : {Source::Text, Source::Buffer}) {
            // Both sides are optionals, so one comparison covers the accepted and the rejected
            // cases: nullopt equals only nullopt.
            EXPECT_EQ(read_as<Shape>(c.text, source), c.value) << c.text;
        }
    }
    // The quote inside the name comes out escaped, and the members follow the order of the
    // RecordFields tuple.
    EXPECT_EQ(write_as<Shape>(Pair{"q\"", true}), R"({"name":"q\"","flag":true})");
}

TEST(ContainerShapes, FixedLengthListsMapsAndBytes) {
    using Two = json::Tuple<json::Text, json::Optional<json::Text>>;
    // Everything in this test must hold for both sources, and the flat map is read many times in a
    // row, so a later read can also show what an earlier one left behind.
    for (Source s : {Source::Text, Source::Buffer}) {
        EXPECT_TRUE(read_as<Two>(R"(["id",null])", s));
        // An optional element may be null but not absent: the length has to be exactly two, and an
        // object with the keys "0" and "1" is no substitute for the list.
        EXPECT_FALSE(read_as<Two>(R"(["id"])", s));
        EXPECT_FALSE(read_as<Two>(R"(["id",null,null])", s));
        EXPECT_FALSE(read_as<Two>(R"({"0":"id","1":null})", s));

        // Keys in any order, in ascending runs and given again after others: each ends in its
        // place with its last value. Read in this order, the flat map meets each way it places
        // keys: already in order, in the order of the text before (with other keys, and with as
        // many arrivals but a key given twice), and sorted afresh.
        const std::pair<const char*, std::map<std::string, std::string>> maps[] = {
            {R"({"a":"1","b":"2","a":"3"})", {{"a", "3"}, {"b", "2"}}},
            {R"({"c":"1","b":"2","a":"3"})", {{"a", "3"}, {"b", "2"}, {"c", "1"}}},
            {R"({"z":"1","y":"2","x":"3"})", {{"x", "3"}, {"y", "2"}, {"z", "1"}}},
            {R"({"b":"1","a":"2","c":"3"})", {{"a", "2"}, {"b", "1"}, {"c", "3"}}},
            {R"({"k1":"1","k10":"2","k2":"3","k20":"4","k3":"5"})",
             {{"k1", "1"}, {"k10", "2"}, {"k2", "3"}, {"k20", "4"}, {"k3", "5"}}},
            {R"({"c":"1","b":"2","a":"3","b":"4","c":"5"})", {{"a", "3"}, {"b", "4"}, {"c", "5"}}},
            {R"({"e":"1","d":"2","c":"3","b":"4","a":"5"})",
             {{"a", "5"}, {"b", "4"}, {"c", "3"}, {"d", "2"}, {"e", "1"}}},
            {R"({"b":"1","c":"2","a":"3","b":"4","c":"5"})", {{"a", "3"}, {"b", "4"}, {"c", "5"}}},
            {R"({})", {}},
        };
        using TreeMap = json::Map<std::map<std::string, std::string>, json::Text>;
        using FlatMap = json::Map<StringMap, json::Text>;
        // The ordered std::map acts as the reference. For {"a":"1","b":"2","a":"3"} it must hold
        // a=3 and b=2, since a repeated key keeps its last value here, whereas a record rejects a
        // repeated field.
        for (const auto& [text, entries] : maps) {
            EXPECT_EQ(read_as<TreeMap>(text, s), entries) << text;
            // Building the expected flat map from the same entries checks both containers against
            // one table, whatever order the text gives its keys in.
            const StringMap expected(entries.begin(), entries.end());
            EXPECT_EQ(read_as<FlatMap>(text, s), expected) << text;
            // Again, into the strings of a map let go, with other keys and values of their own
            // (and fewer of them than some texts need).
            give_spare_entries(StringMap{{"a spare key longer than a short string", "old"},
                                         {"b", "an old value longer than a short string"}});
            // The result must equal the earlier one exactly. The spare map has a "b" with an old
            // value and a key that no text contains, so either would show up here if it leaked
            // into the new map.
            EXPECT_EQ(read_as<FlatMap>(text, s), expected) << text << " into spare entries";
        }
        // The third text fails only at its second entry and the last one only at its missing
        // brace, so both break off after an entry has already been read.
        for (const char* bad :
             {R"({"a":1})", R"({"a":null})", R"({"a":"1","b":2})", R"({"a":"1")"}) {
            EXPECT_FALSE(read_as<TreeMap>(bad, s)) << bad;
            EXPECT_FALSE(read_as<FlatMap>(bad, s)) << bad;
        }
        // A read that failed half-way leaves nothing of itself in the next one.
        EXPECT_EQ(read_as<FlatMap>(R"({"b":"2","a":"1"})", s), (StringMap{{"a", "1"}, {"b", "2"}}));

        // 0 and 255 are the ends of the byte range. The rejected texts below go one past each end,
        // and [1.0] shows that a number with a fraction part is refused even when its value is
        // whole.
        EXPECT_EQ(read_as<json::Bytes>("[0,255]", s), (std::vector<std::uint8_t>{0, 255}));
        EXPECT_EQ(read_as<json::Bytes>("[]", s), std::vector<std::uint8_t>{});
        for (const char* bad : {"[256]", "[-1]", "[1.0]", R"("ab")", "[1,]"}) {
            EXPECT_FALSE(read_as<json::Bytes>(bad, s)) << bad;
        }
        // Text gives its characters as bytes, so "AB" becomes 65 and 66. A list goes by the number
        // rules instead, and a bare 5 is neither form.
        EXPECT_EQ(read_as<json::TextOrBytes>(R"("AB")", s), (std::vector<std::uint8_t>{65, 66}));
        EXPECT_EQ(read_as<json::TextOrBytes>("[1,2]", s), (std::vector<std::uint8_t>{1, 2}));
        EXPECT_FALSE(read_as<json::TextOrBytes>("5", s));
    }
}

// The member name selects the alternative and its value is the content. The unit alternative is
// written as a bare string, so {"None":null} is read but comes back as "None".
TEST(ExternallyTaggedShape, ExactlyOneMember) {
    using Result = std::variant<json::Variant<"Ok", json::Bytes>, json::Variant<"Err", json::Text>,
                                json::UnitVariant<"None">>;
    using Shape = json::ExternallyTagged<Result>;
    for (Source s : {Source::Text, Source::Buffer}) {
        EXPECT_EQ(write_as<Shape>(*read_as<Shape>(R"({"Ok":[1,2]})", s)), R"({"Ok":[1,2]})");
        EXPECT_EQ(write_as<Shape>(*read_as<Shape>(R"({"Err":"x"})", s)), R"({"Err":"x"})");
        EXPECT_EQ(write_as<Shape>(*read_as<Shape>(R"("None")", s)), R"("None")");
        EXPECT_EQ(write_as<Shape>(*read_as<Shape>(R"({"None":null})", s)), R"("None")");
        // A bare "Ok" fails because that alternative needs content, and {"Ok":[1],"Err":"x"} fails
        // because two members would name two alternatives. Names are case-sensitive, and this
        // shape has no array form.
        for (const char* bad : {R"({"Ok":"x"})", "{}", R"({"Ok":[1],"Err":"x"})", R"("Ok")", "null",
                                R"({"ok":[]})", R"(["Ok",[]])"}) {
            EXPECT_FALSE(read_as<Shape>(bad, s)) << bad;
        }
    }
    // An empty object as the content of a unit alternative is accepted only from a held value, as
    // with the tag {"Nothing":{}} in the tagged enum.
    EXPECT_FALSE(read_as<Shape>(R"({"None":{}})", Source::Text));
    EXPECT_TRUE(read_as<Shape>(R"({"None":{}})", Source::Buffer));
}

}  // namespace
