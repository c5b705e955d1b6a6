// What the reader accepts as a message and what it makes of it, rule by rule. Expectations are
// the writer's text of the decoded value, so each row also pins the written form.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/ipc/message/data_json.h"
#include "tests/ipc/message/data_json_test_support.h"

namespace {

using korvel::testing::array_form;
using korvel::testing::content_first;
using korvel::testing::ContentCase;
using korvel::testing::expect_contents;
using korvel::testing::kRejected;
using korvel::testing::reread;
using korvel::testing::tag_first;

// Feeds JSON texts to the message reader and compares what it makes of them with the written form
// of the decoded value, or with a rejection marker. The first tests cover rules of the whole
// frame: tag forms, repeated and unknown members, UTF-8, escapes and nesting depth. The later ones
// go through the contents variant by variant, giving a name, an input content and the expected
// content. Helpers build the same message with the tag first, with the content first or as an
// array, because a content met before its tag has to be held until the variant is known.
struct MessageCase {
    std::string text;
    std::string expected;  // the written form of the decoded value, or kRejected
};

// The input is added to the failure text because many rows expect the same marker, which alone
// would not tell them apart.
void expect_cases(const std::vector<MessageCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(reread(c.text), c.expected) << "input: " << c.text;
    }
}

// A std::string copy of the marker, short enough for the expected column of the tables. Directly
// before a quote, R is still the raw literal prefix; standing alone it is this constant.
const std::string R(kRejected);

TEST(DataDecodeMessage, FormsOfTheWholeMessage) {
    expect_cases({
        {R"({"t":"Close"})", R"({"t":"Close"})"},
        {R"({"t":"Close","c":null})", R"({"t":"Close"})"},
        {R"({"c":null,"t":"Close"})", R"({"t":"Close"})"},
        {R"(["Close",null])", R"({"t":"Close"})"},
        {R"({"t":{"Close":null}})", R"({"t":"Close"})"},
        {R"({"x":[1,{"y":2}],"t":"Close"})", R"({"t":"Close"})"},
        {R"({"x":[1,{"y":2}],"t":"Close","z":null})", R"({"t":"Close"})"},
        {" \t\r\n{ \"t\" : \"Close\" , \"c\" : null } \t\r\n", R"({"t":"Close"})"},
        {"[ \"Close\" , null ]\n", R"({"t":"Close"})"},
        // The one-key tag object serves every variant, in both orders.
        {R"({"t":{"Theme":null},"c":"Close"})", R"({"t":"Theme","c":"Close"})"},
        {R"({"c":"Close","t":{"Theme":null}})", R"({"t":"Theme","c":"Close"})"},
        // Names and keys are compared after their escapes are resolved.
        {R"({"t":"\u0043lose"})", R"({"t":"Close"})"},
        {R"({"\u0074":"Close"})", R"({"t":"Close"})"},
        {R"({"t":"Close","\u0063":0})", R},
    });
}

TEST(DataDecodeMessage, RejectedShapesOfTheWholeMessage) {
    // The array form needs exactly two elements, so ["Close"] fails although the object form may
    // leave out "c". Its first element must be a plain string: the one-key tag object accepted
    // under "t" is refused there. Only whitespace may follow a complete message, so a second
    // object or a stray character rejects the whole text.
    for (const char* text : {
             "",
             " \n\t ",
             R"("Close")",
             "5",
             "true",
             "false",
             "null",
             "[]",
             "{}",
             R"(["Close"])",
             R"(["Close",])",
             R"(["Close",null,null])",
             R"([{"Close":null},null])",
             R"([5,null])",
             R"({"c":null})",
             R"({"x":1})",
             R"({"t":"Close",})",
             R"({"t":"Close"}x)",
             R"({"t":"Close"}{"t":"Close"})",
             R"({"t":"Close"} [])",
             R"({"t":"Close")",
             R"({"t":"Close","c":null)",
             R"({"t" "Close"})",
             R"({t:"Close"})",
         }) {
        EXPECT_EQ(reread(text), R) << "input: " << text;
    }
}

TEST(DataDecodeMessage, TagsAndTheirForms) {
    // Names match by exact case, with no trimming of blanks. In the object form of a tag the
    // single member must hold null, so {"Close":{}} and {"Close":1} fail, and a second member
    // fails even when the first is right.
    for (const char* text : {
             R"({"t":"close"})",
             R"({"t":"Closed"})",
             R"({"t":"CLOSE"})",
             R"({"t":""})",
             R"({"t":" Close"})",
             R"({"t":5})",
             R"({"t":null})",
             R"({"t":["Close"]})",
             R"({"t":{}})",
             R"({"t":{"Close":{}}})",
             R"({"t":{"Close":1}})",
             R"({"t":{"Close":null,"x":1}})",
             R"({"t":{"close":null}})",
             // The message's own tag is always read from the text, also after a held content.
             R"({"c":null,"t":{"Close":{}}})",
             R"([7,null])",
         }) {
        EXPECT_EQ(reread(text), R) << "input: " << text;
    }
}

TEST(DataDecodeMessage, RepeatedTagOrContent) {
    // A second "t" or "c" is an error even when it repeats the same value, and wherever it stands.
    // The reader therefore has to remember that it has seen a member, not just keep the latest
    // value. Option maps, tested further down, treat repeated keys differently.
    for (const char* text : {
             R"({"t":"Close","t":"Close"})",
             R"({"t":"Close","c":null,"t":"Close"})",
             R"({"c":null,"t":"Close","c":null})",
             R"({"c":null,"c":null,"t":"Close"})",
             R"({"t":"Close","c":null,"c":null})",
             R"({"t":"Close","x":1,"t":"Theme"})",
         }) {
        EXPECT_EQ(reread(text), R) << "input: " << text;
    }
}

TEST(DataDecodeMessage, MissingContentDependsOnTheVariant) {
    // The 11 unit variants and the 13 with an optional content accept a missing "c".
    const std::vector<std::string> unit = {"Authorize",
                                           "Close",
                                           "Test",
                                           "TestRendezvousServer",
                                           "Empty",
                                           "Disconnected",
                                           "SwitchSidesBack",
                                           "VoiceCallIncoming",
                                           "StartVoiceCall",
                                           "CheckHwcodec",
                                           "ClearTrustedDevices"};
    const std::vector<std::string> optional = {"SystemInfo",
                                               "UserSid",
                                               "OnlineStatus",
                                               "Options",
                                               "NatType",
                                               "ConfirmedKey",
                                               "Socks",
                                               "SyncConfig",
                                               "VideoConnCount",
                                               "HwCodecConfig",
                                               "InstallOption",
                                               "SocksWs",
                                               "ControlPermissionsRemoteModify"};
    // For these variants a missing "c" is an error and does not fall back to a default value.
    const std::vector<std::string> required = {"Login",
                                               "ChatMessage",
                                               "SwitchPermission",
                                               "ClickTime",
                                               "MouseMoveTime",
                                               "Config",
                                               "RawMessage",
                                               "FS",
                                               "ClipboardFileEnabled",
                                               "PrivacyModeState",
                                               "Keyboard",
                                               "KeyboardResponse",
                                               "Mouse",
                                               "Control",
                                               "Theme",
                                               "Language",
                                               "DataPortableService",
                                               "SwitchSidesRequest",
                                               "UrlLink",
                                               "VoiceCallResponse",
                                               "CloseVoiceCall",
                                               "FileTransferLog",
                                               "CmErr",
                                               "ReadJobInitResult",
                                               "FileBlockFromCM",
                                               "FileReadDone",
                                               "FileReadError",
                                               "FileDigestFromCM",
                                               "AllFilesResult",
                                               "WaylandScreencastRestoreToken",
                                               "RemoveTrustedDevices",
                                               "ControllingSessionCount",
                                               "Whiteboard"};
    // 11 + 13 + 33 names make 57. A name dropped from one of the lists fails here instead of
    // quietly losing its coverage, and a new variant needs both a list entry and a new total.
    ASSERT_EQ(unit.size() + optional.size() + required.size(), 57u);
    // Whatever form is read, a unit variant is written back without "c", so the same short text is
    // expected five times.
    for (const auto& name : unit) {
        const std::string written = "{\"t\":\"" + name + "\"}";
        EXPECT_EQ(reread(written), written);
        EXPECT_EQ(reread(tag_first(name, "null")), written);
        EXPECT_EQ(reread(content_first(name, "null")), written);
        EXPECT_EQ(reread(array_form(name, "null")), written);
        EXPECT_EQ(reread("{\"t\":{\"" + name + "\":null}}"), written);
        // Values that look empty, such as {}, [], 0 or "", are not taken for null: a unit variant
        // accepts no content but null.
        for (const char* content : {"{}", "[]", "0", "false", R"("")"}) {
            EXPECT_EQ(reread(tag_first(name, content)), R) << name << " " << content;
            EXPECT_EQ(reread(content_first(name, content)), R) << name << " " << content;
            EXPECT_EQ(reread(array_form(name, content)), R) << name << " " << content;
        }
        // Leaving out the second element is refused even for a variant that carries nothing.
        EXPECT_EQ(reread("[\"" + name + "\"]"), R);
    }
    // A missing "c" and "c":null decode to the same absent value, and the writer spells it out as
    // null. The text without "c" therefore does not come back unchanged, unlike that of a unit
    // variant.
    for (const auto& name : optional) {
        const std::string absent = "{\"t\":\"" + name + "\",\"c\":null}";
        EXPECT_EQ(reread("{\"t\":\"" + name + "\"}"), absent);
        EXPECT_EQ(reread(tag_first(name, "null")), absent);
        EXPECT_EQ(reread(content_first(name, "null")), absent);
        EXPECT_EQ(reread(array_form(name, "null")), absent);
        EXPECT_EQ(reread("[\"" + name + "\"]"), R);
    }
    for (const auto& name : required) {
        EXPECT_EQ(reread("{\"t\":\"" + name + "\"}"), R) << name;
        // Unknown members on both sides of the tag make sure that skipping them is not mistaken
        // for having found a content. That the content is missing is certain only at the closing
        // brace.
        EXPECT_EQ(reread("{\"x\":1,\"t\":\"" + name + "\",\"y\":2}"), R) << name;
        EXPECT_EQ(reread("[\"" + name + "\"]"), R) << name;
    }
}

// The rejected bytes fail in different ways: FF never occurs in UTF-8, ED A0 80 encodes the
// surrogate U+D800, C3 before a quote lacks its second byte, and C0 AF is an overlong form of the
// slash. The C3 row sits in a skipped member and the C0 AF row behind the closing brace, so
// checking only the texts that are decoded would miss both.
TEST(DataDecodeMessage, ValidUtf8IsRequiredOfTheWholeFrame) {
    expect_cases({
        {"{\"t\":\"Theme\",\"c\":\"\xC3\xA9\"}", "{\"t\":\"Theme\",\"c\":\"\xC3\xA9\"}"},
        {"{\"x\":\"\xC3\xA9\",\"t\":\"Close\"}", R"({"t":"Close"})"},
        {"{\"t\":\"Theme\",\"c\":\"\xFF\"}", R},
        {"{\"t\":\"Theme\",\"c\":\"\xED\xA0\x80\"}", R},  // an encoded surrogate
        // Also where the bytes would only be skipped, and after the message.
        {"{\"x\":\"\xC3\",\"t\":\"Close\"}", R},
        {"{\"t\":\"Close\"}\xC0\xAF", R},
    });
}

TEST(DataDecodeMessage, TextsAndEscapesInsideContents) {
    expect_cases({
        {tag_first("Theme", R"("a\"b\\c\/d\b\f\n\r\t")"),
         R"({"t":"Theme","c":"a\"b\\c/d\b\f\n\r\t"})"},
        {tag_first("Theme", R"("\u00e9\ud83d\ude00")"),
         "{\"t\":\"Theme\",\"c\":\"\xC3\xA9\xF0\x9F\x98\x80\"}"},
        {tag_first("Theme", R"("\u001b")"), R"({"t":"Theme","c":"\u001b"})"},
        // Lone surrogates are not text; unescaped control bytes are not JSON.
        {tag_first("Theme", R"("\ud800")"), R},
        {tag_first("Theme", R"("\udc00\ud800")"), R},
        {content_first("Theme", R"("\ud800")"), R},
        {tag_first("Theme", "\"a\nb\""), R},
        {tag_first("Theme", R"("\x")"), R},
        // A skipped value is only checked for its grammar.
        {R"({"x":"\ud800","t":"Close"})", R"({"t":"Close"})"},
        {R"({"x":{"\udc00":1},"t":"Close"})", R"({"t":"Close"})"},
        {"{\"x\":\"a\nb\",\"t\":\"Close\"}", R},
        {R"({"x":"\q","t":"Close"})", R},
    });
}

TEST(DataDecodeMessage, AMemberNobodyReadsIsJudgedAlikeInBothOrders) {
    // Held before its tag or skipped after it, the extra member of a content is only checked
    // for its grammar: lone surrogates and numbers beyond the double range pass in both orders.
    const std::string written = R"({"t":"ChatMessage","c":{"text":"a"}})";
    // Number rows include 400 nines, far above the double range, and 1e-400, which is too small
    // for a double. Converting such a member while holding it would make the result depend on
    // whether "c" came before "t".
    for (const std::string& extra : std::vector<std::string>{
             R"("\ud800")", R"("\udc00\ud800")", R"("\ud800\u0041")", R"({"\ud800":[1]})",
             R"([{"k\udfff":"v"}])", "1e309", "-1e309", std::string(400, '9'), "1e-400"}) {
        // The extra member follows the valid text, so the expected message stays the same for
        // every row and only the handling of "x" can make a difference.
        const std::string content = R"({"text":"a","x":)" + extra + "}";
        EXPECT_EQ(reread(tag_first("ChatMessage", content)), written) << extra;
        EXPECT_EQ(reread(content_first("ChatMessage", content)), written) << extra;
        EXPECT_EQ(reread(array_form("ChatMessage", content)), written) << extra;
    }
    // What is read still rejects a lone surrogate, in a text and in a member name.
    for (const std::string content :
         {R"({"text":"\ud800"})", R"({"text":"a","\ud800":1})", R"({"te\udc00xt":"a"})"}) {
        EXPECT_EQ(reread(tag_first("ChatMessage", content)), R) << content;
        EXPECT_EQ(reread(content_first("ChatMessage", content)), R) << content;
    }
}

// Wraps inner in the given number of arrays: nested(3) is [[[]]] and nested(2, "1") is [[1]].
// levels must not be negative, since the cast would turn it into a huge length.
std::string nested(int levels, std::string_view inner = "") {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(inner) +
           std::string(static_cast<std::size_t>(levels), ']');
}

TEST(DataDecodeMessage, NestingIsLimitedForReadValuesOnly) {
    // The message object is level 1, the ChatMessage content level 2, its extra member's value
    // level 3 and beyond.
    const std::string written = R"({"t":"ChatMessage","c":{"text":"a"}})";
    // Puts the value at level 3, so n nested arrays end at level n + 2.
    auto with_extra = [](const std::string& value) {
        return "{\"text\":\"a\",\"x\":" + value + "}";
    };
    // Held before its tag, the whole content counts: 125 arrays reach level 127.
    EXPECT_EQ(reread(content_first("ChatMessage", with_extra(nested(125)))), written);
    // 126 arrays reach level 128, one past the deepest level accepted in a held content.
    EXPECT_EQ(reread(content_first("ChatMessage", with_extra(nested(126)))), R);
    // Read after its tag, the extra member is skipped and may nest to any depth.
    EXPECT_EQ(reread(tag_first("ChatMessage", with_extra(nested(126)))), written);
    // The same kind of content that failed at 126 arrays when held passes with 100000 when its tag
    // is already known, so the limit belongs to holding and not to the message format.
    EXPECT_EQ(reread(tag_first("ChatMessage", with_extra(nested(100000)))), written);
    // A skipped member of the message itself, a million levels deep.
    const std::string deep = "{\"x\":" + nested(1000000) + ",\"t\":\"Close\"}";
    // Skipping must not use call stack for each level; a million recursive calls would be likely
    // to exhaust it and end the test program instead of failing a check.
    EXPECT_EQ(reread(deep), R"({"t":"Close"})");
    // Objects are tried as well as arrays, since skipping them also has to get past a key and a
    // colon on every level.
    std::string deep_objects = "{\"x\":";
    for (int i = 0; i < 1000000; ++i)
        deep_objects += "{\"a\":";
    // The innermost key needs a value, hence null. The number of closing braces must equal the
    // loop count above, or the text would be unbalanced and rejected for the wrong reason.
    deep_objects += "null" + std::string(1000000, '}') + ",\"t\":\"Close\"}";
    EXPECT_EQ(reread(deep_objects), R"({"t":"Close"})");
    // Unbalanced deep input is rejected, whatever its depth.
    EXPECT_EQ(reread("{\"x\":" + std::string(1000000, '[') + ",\"t\":\"Close\"}"), R);
    // A held content that is deep but unbalanced stops at the limit, not at its end.
    EXPECT_EQ(reread("{\"c\":" + std::string(1000000, '[')), R);
}

TEST(DataDecodeMessage, NumbersOfAThousandDigits) {
    // Far more digits than any 64-bit integer has. In a skipped member they only need to form a
    // valid number, but as a ClickTime they are out of range in both member orders, and behind
    // "0." they form a fraction, which an integer refuses.
    const std::string digits(1000, '7');
    EXPECT_EQ(reread("{\"x\":" + digits + ",\"t\":\"Close\"}"), R"({"t":"Close"})");
    EXPECT_EQ(reread(tag_first("ClickTime", digits)), R);
    EXPECT_EQ(reread(content_first("ClickTime", digits)), R);
    EXPECT_EQ(reread(tag_first("ClickTime", "0." + digits)), R);
}

TEST(DataDecodeMessage, DecodeDataJsonReportsARejection) {
    auto bad = libkorvel::ipc::decode_data_json(std::string_view(R"({"t":"Nope"})"));
    // Must hold before error() is asked for; the success case below likewise checks ok() before it
    // dereferences.
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), qel_common::ErrorKind::InvalidData);
    auto good = libkorvel::ipc::decode_data_json(std::string_view(R"({"t":"Close"})"));
    ASSERT_TRUE(good.ok());
    EXPECT_TRUE(std::holds_alternative<libkorvel::ipc::data::Close>(*good));
    // Starts at a value outside the 57 variants, so the 56 expected below can only come from the
    // call.
    std::size_t index = 99;
    EXPECT_TRUE(libkorvel::ipc::match_data_variant_name("ControlPermissionsRemoteModify", index));
    // Indexes count from zero, so 56 is the last of the 57 variants and Login, at 0, the first.
    // Inserting or reordering variants shifts these numbers.
    EXPECT_EQ(index, 56u);
    EXPECT_TRUE(libkorvel::ipc::match_data_variant_name("Login", index));
    EXPECT_EQ(index, 0u);
    // Matching is by exact case here too. The index is not looked at after a failed match, so
    // nothing is promised about its value.
    EXPECT_FALSE(libkorvel::ipc::match_data_variant_name("login", index));
}

// Members stand in the order the writer uses, so this text serves both as an input and as the
// expected output. The id is the smallest signed 32-bit value.
const std::string kLogin =
    R"({"id":-2147483648,"is_file_transfer":true,"is_view_camera":false,"is_terminal":true,)"
    R"("peer_id":"p","name":"n","authorized":true,"port_forward":"","keyboard":true,)"
    R"("clipboard":false,"audio":true,"file":false,"file_transfer_enabled":true,)"
    R"("restart":false,"recording":true,"block_input":false,"from_switch":true})";

// Changes only the first occurrence and works on its own copy of the text. The check names a
// fragment that is not found, for instance after kLogin was edited; the replace call then throws
// std::out_of_range, so a row never runs with unchanged text. It is an EXPECT because ASSERT
// cannot be used in a function that returns a value.
std::string replace(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(DataDecodeContent, Login) {
    // The members of kLogin in reverse, with an unknown one in between. Reading must go by name,
    // and writing must restore the fixed order.
    const std::string shuffled =
        R"({"from_switch":true,"block_input":false,"recording":true,"restart":false,)"
        R"("file_transfer_enabled":true,"file":false,"audio":true,"clipboard":false,)"
        R"("keyboard":true,"port_forward":"","extra":[{"deep":[1]}],"authorized":true,)"
        R"("name":"n","peer_id":"p","is_terminal":true,"is_view_camera":false,)"
        R"("is_file_transfer":true,"id":-2147483648})";
    // Each row built with replace changes one thing in a valid record, so a rejection points to
    // that change. 2147483648 is one above the signed 32-bit range, and 5.0 is refused although it
    // is whole. "From_switch" is skipped as an unknown member, which leaves the real one missing.
    // Values listed as an array in the right order are not accepted in place of the object.
    expect_contents({
        {"Login", kLogin, kLogin},
        {"Login", shuffled, kLogin},
        {"Login", replace(kLogin, R"(,"from_switch":true)", ""), R},
        {"Login", replace(kLogin, R"("id":-2147483648,)", R"("id":1,"id":1,)"), R},
        {"Login", replace(kLogin, "-2147483648", "2147483648"), R},
        {"Login", replace(kLogin, "-2147483648", "5.0"), R},
        {"Login", replace(kLogin, "-2147483648", R"("5")"), R},
        {"Login", replace(kLogin, R"("is_terminal":true)", R"("is_terminal":1)"), R},
        {"Login", replace(kLogin, R"("peer_id":"p")", R"("peer_id":null)"), R},
        {"Login", replace(kLogin, R"("from_switch")", R"("From_switch")"), R},
        {"Login",
         R"([-2147483648,true,false,true,"p","n",true,"",true,false,true,false,true,false,true,false,true])",
         R},
        {"Login", "null", R},
    });
}

TEST(DataDecodeContent, ChatMessageAndSwitchPermission) {
    // Unknown members are skipped around the known ones, but a known member may be neither
    // missing, repeated nor null. SwitchPermission is given in the other order in its first row
    // and comes back with name first.
    expect_contents({
        {"ChatMessage", R"({"text":"hi"})", R"({"text":"hi"})"},
        {"ChatMessage", R"({"x":{"y":[]},"text":"hi","z":1})", R"({"text":"hi"})"},
        {"ChatMessage", R"({})", R},
        {"ChatMessage", R"(["hi"])", R},
        {"ChatMessage", R"({"text":"a","text":"a"})", R},
        {"ChatMessage", R"({"text":null})", R},
        {"ChatMessage", R"("hi")", R},
        {"SwitchPermission", R"({"enabled":true,"name":"n"})", R"({"name":"n","enabled":true})"},
        {"SwitchPermission", R"({"name":"n"})", R},
        {"SwitchPermission", R"({"name":"n","enabled":"true"})", R},
        {"SwitchPermission", R"(["n",true])", R},
    });
}

TEST(DataDecodeContent, OptionalTexts) {
    // null and "" are different values here: the first is an absent text, the second a present but
    // empty one, and each comes back as it was.
    for (const char* v : {"SystemInfo", "HwCodecConfig"}) {
        expect_contents({
            {v, "null", "null"},
            {v, R"("x")", R"("x")"},
            {v, R"("")", R"("")"},
            {v, "5", R},
            {v, "[]", R},
            {v, "{}", R},
        });
    }
}

TEST(DataDecodeContent, Texts) {
    // The same checks as for the optional texts, except that null is refused. An empty string
    // still counts as a text.
    for (const char* v :
         {"Theme", "Language", "SwitchSidesRequest", "UrlLink", "CloseVoiceCall", "CmErr"}) {
        expect_contents({
            {v, R"("dark")", R"("dark")"},
            {v, R"("")", R"("")"},
            {v, "null", R},
            {v, "5", R},
            {v, R"(["dark"])", R},
        });
    }
}

TEST(DataDecodeContent, Booleans) {
    // Nothing is converted to a boolean: 0, 1 and "true" all fail.
    for (const char* v : {"ClipboardFileEnabled", "VoiceCallResponse"}) {
        expect_contents({
            {v, "true", "true"},
            {v, "false", "false"},
            {v, "0", R},
            {v, "1", R},
            {v, R"("true")", R},
            {v, "null", R},
        });
    }
    // Here null is a third value beside true and false, and it has to survive the round trip
    // without turning into false.
    expect_contents({
        {"ControlPermissionsRemoteModify", "true", "true"},
        {"ControlPermissionsRemoteModify", "false", "false"},
        {"ControlPermissionsRemoteModify", "null", "null"},
        {"ControlPermissionsRemoteModify", "0", R},
        {"ControlPermissionsRemoteModify", R"("false")", R},
    });
}

TEST(DataDecodeContent, IntegersTakeTheirRangeAndNoFractionOrExponent) {
    // The two ends of the signed 64-bit range pass and the next number beyond each is refused, so
    // values neither wrap nor get clamped. -0, 1.0 and 1e2 are valid JSON and whole in value, yet
    // they are refused for how they are spelled.
    for (const char* v : {"ClickTime", "MouseMoveTime"}) {
        expect_contents({
            {v, "9223372036854775807", "9223372036854775807"},
            {v, "-9223372036854775808", "-9223372036854775808"},
            {v, "0", "0"},
            {v, "9223372036854775808", R},
            {v, "-9223372036854775809", R},
            {v, "-0", R},
            {v, "1.5", R},
            {v, "1.0", R},
            {v, "1e2", R},
            {v, R"("1")", R},
            {v, "null", R},
        });
    }
    // The range follows the variant: unsigned 32-bit for UserSid, signed 32-bit for NatType, and
    // unsigned 64-bit for the two counts. 18446744073709551615 is above 2^53, so it would lose
    // digits if it passed through a double. Of these four, only ControllingSessionCount refuses
    // null.
    expect_contents({
        {"UserSid", "4294967295", "4294967295"},
        {"UserSid", "0", "0"},
        {"UserSid", "null", "null"},
        {"UserSid", "4294967296", R},
        {"UserSid", "-1", R},
        {"NatType", "-2147483648", "-2147483648"},
        {"NatType", "2147483647", "2147483647"},
        {"NatType", "null", "null"},
        {"NatType", "2147483648", R},
        {"NatType", "1.0", R},
        {"NatType", "-0", R},
        {"VideoConnCount", "18446744073709551615", "18446744073709551615"},
        {"VideoConnCount", "null", "null"},
        {"VideoConnCount", "18446744073709551616", R},
        {"VideoConnCount", "-1", R},
        {"ControllingSessionCount", "18446744073709551615", "18446744073709551615"},
        {"ControllingSessionCount", "0", "0"},
        {"ControllingSessionCount", "-1", R},
        {"ControllingSessionCount", "1.5", R},
        {"ControllingSessionCount", "null", R},
    });
}

TEST(DataDecodeContent, PairsHaveExactlyTwoElements) {
    // Where null is allowed differs by variant. OnlineStatus and InstallOption may be null as a
    // whole but InstallOption refuses a null second text, while Config must be a pair and may have
    // null only as its second element. An object with the keys "0" and "1" does not pass for a
    // pair.
    expect_contents({
        {"OnlineStatus", "[5,true]", "[5,true]"},
        {"OnlineStatus", "[-9223372036854775808,false]", "[-9223372036854775808,false]"},
        {"OnlineStatus", "null", "null"},
        {"OnlineStatus", "[5]", R},
        {"OnlineStatus", "[5,true,1]", R},
        {"OnlineStatus", "[5.0,true]", R},
        {"OnlineStatus", R"({"0":5,"1":true})", R},
        {"Config", R"(["id",null])", R"(["id",null])"},
        {"Config", R"(["id","v"])", R"(["id","v"])"},
        {"Config", R"(["id"])", R},
        {"Config", R"(["id",null,null])", R},
        {"Config", R"([null,null])", R},
        {"Config", R"(["id",5])", R},
        {"Config", "null", R},
        {"InstallOption", R"(["a","b"])", R"(["a","b"])"},
        {"InstallOption", "null", "null"},
        {"InstallOption", R"(["a"])", R},
        {"InstallOption", R"(["a",null])", R},
    });
    // Both variants hold two required texts: no null, no number in place of a text, and no third
    // element.
    for (const char* v : {"FileTransferLog", "WaylandScreencastRestoreToken"}) {
        expect_contents({
            {v, R"(["a","b"])", R"(["a","b"])"},
            {v, R"(["a"])", R},
            {v, R"(["a","b","c"])", R},
            {v, R"(["a",1])", R},
            {v, "null", R},
        });
    }
}

TEST(DataDecodeContent, OptionMaps) {
    // A repeated key is accepted and the last value wins, so {"a":"1","a":"2"} gives "2", whereas
    // a repeated member of a record is an error. Keys come back sorted, so the input order is not
    // kept. An empty map stays {} and is not merged with null.
    expect_contents({
        {"Options", "{}", "{}"},
        {"Options", "null", "null"},
        {"Options", R"({"b":"2","a":"1"})", R"({"a":"1","b":"2"})"},
        {"Options", R"({"a":"1","a":"2"})", R"({"a":"2"})"},
        {"Options", R"({"a":1})", R},
        {"Options", R"({"a":null})", R},
        {"Options", R"({"a":["1"]})", R},
        {"Options", "[]", R},
        {"Options", R"("a")", R},
    });
}

TEST(DataDecodeContent, ByteStrings) {
    expect_contents({
        {"RawMessage", "[]", "[]"},
        {"RawMessage", "[0,255]", "[0,255]"},
        {"RawMessage", "[256]", R},
        {"RawMessage", "[-1]", R},
        {"RawMessage", "[1.0]", R},
        {"RawMessage", R"("ab")", R},
        {"RawMessage", "null", R},
        {"ConfirmedKey", "[[1,2],[3]]", "[[1,2],[3]]"},
        {"ConfirmedKey", "[[],[]]", "[[],[]]"},
        {"ConfirmedKey", "null", "null"},
        {"ConfirmedKey", "[[1,2],[256]]", R},
        {"ConfirmedKey", R"(["ab",[1]])", R},
        {"ConfirmedKey", "[[1,2]]", R},
        {"ConfirmedKey", "[[1],[2],[3]]", R},
        {"RemoveTrustedDevices", "[]", "[]"},
        {"RemoveTrustedDevices", R"(["Close",[1,2]])", "[[67,108,111,115,101],[1,2]]"},
        {"RemoveTrustedDevices", R"(["\u00e9",""])", "[[195,169],[]]"},
        {"RemoveTrustedDevices", "[5]", R},
        {"RemoveTrustedDevices", "[null]", R},
        {"RemoveTrustedDevices", "[[256]]", R},
        {"RemoveTrustedDevices", R"("x")", R},
        {"RemoveTrustedDevices", "null", R},
    });
}

// Ends right after "result":, so each row adds the result and the brace that closes the record.
const std::string kReadJob = R"({"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":)";

TEST(DataDecodeContent, FileTransferRecordsAndTheirResults) {
    // A result is an object with exactly one member, "Ok" with bytes or "Err" with a text. A bare
    // "Ok", both members together, an unknown name or an ["Ok",[1]] array are all refused. The ids
    // are limited to signed 32 bits, as the conn_id 2147483648 shows, while last_modified takes
    // the full unsigned 64-bit range and no negative value.
    expect_contents({
        {"ReadJobInitResult", kReadJob + R"({"Ok":[1,2]}})", kReadJob + R"({"Ok":[1,2]}})"},
        {"ReadJobInitResult", kReadJob + R"({"Err":"x"}})", kReadJob + R"({"Err":"x"}})"},
        {"ReadJobInitResult", kReadJob + R"({"Ok":[]}})", kReadJob + R"({"Ok":[]}})"},
        {"ReadJobInitResult",
         R"({"result":{"Err":"x"},"conn_id":3,"include_hidden":true,"file_num":2,"id":1,"q":0})",
         kReadJob + R"({"Err":"x"}})"},
        {"ReadJobInitResult", kReadJob + R"({"Ok":"x"}})", R},
        {"ReadJobInitResult", kReadJob + R"({}})", R},
        {"ReadJobInitResult", kReadJob + R"({"Ok":[1],"Err":"x"}})", R},
        {"ReadJobInitResult", kReadJob + R"("Ok"})", R},
        {"ReadJobInitResult", kReadJob + R"("Err"})", R},
        {"ReadJobInitResult", kReadJob + R"(null})", R},
        {"ReadJobInitResult", kReadJob + R"({"Other":1}})", R},
        {"ReadJobInitResult", kReadJob + R"(["Ok",[1]]})", R},
        {"ReadJobInitResult", R"({"id":1,"file_num":2,"include_hidden":true,"conn_id":3})", R},
        {"FileBlockFromCM", R"({"id":1,"file_num":2,"compressed":false,"conn_id":3})",
         R"({"id":1,"file_num":2,"compressed":false,"conn_id":3})"},
        // The block itself is not part of the JSON form: a member of its name is skipped.
        {"FileBlockFromCM", R"({"data":[1],"conn_id":3,"compressed":false,"file_num":2,"id":1})",
         R"({"id":1,"file_num":2,"compressed":false,"conn_id":3})"},
        {"FileBlockFromCM", R"({"id":1,"file_num":2,"conn_id":3})", R},
        {"FileReadDone", R"({"id":1,"file_num":2,"conn_id":3})",
         R"({"id":1,"file_num":2,"conn_id":3})"},
        {"FileReadDone", R"({"id":1,"file_num":2,"conn_id":2147483648})", R},
        {"FileReadDone", R"([1,2,3])", R},
        {"FileReadError", R"({"err":"e","id":1,"file_num":2,"conn_id":3})",
         R"({"id":1,"file_num":2,"err":"e","conn_id":3})"},
        {"FileReadError", R"({"id":1,"file_num":2,"err":5,"conn_id":3})", R},
        {"FileDigestFromCM",
         R"({"id":1,"file_num":2,"last_modified":18446744073709551615,"file_size":0,"is_resume":true,"conn_id":3})",
         R"({"id":1,"file_num":2,"last_modified":18446744073709551615,"file_size":0,"is_resume":true,"conn_id":3})"},
        {"FileDigestFromCM",
         R"({"id":1,"file_num":2,"last_modified":-1,"file_size":0,"is_resume":true,"conn_id":3})",
         R},
        {"AllFilesResult", R"({"path":"/p","result":{"Ok":[7]},"conn_id":3,"id":1})",
         R"({"id":1,"conn_id":3,"path":"/p","result":{"Ok":[7]}})"},
        {"AllFilesResult", R"({"id":1,"conn_id":3,"path":"/p","result":{"Err":null}})", R},
    });
}

// A rejection must leave nothing behind, such as a remembered tag or a held content, that could
// affect the next call.
TEST(DataDecodeMessage, AfterARejectedFrameTheNextOneDecodes) {
    EXPECT_EQ(reread(R"({"t":"Close","c":1})"), R);
    EXPECT_EQ(reread(R"({"t":"Close"})"), R"({"t":"Close"})");
}

}  // namespace
