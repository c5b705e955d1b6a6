// The exact text of the writer: compact, "t" before "c", fields in declaration order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/ipc/message/data_json.h"

namespace {

using namespace libkorvel::ipc;

// Pairs a message with the whole text expected for it. The comparison is on strings, so a moved
// field or an extra space fails as surely as a wrong value.
struct EncodeCase {
    Data value;
    std::string text;
};

// One table covers messages without content, optional content, integer limits, byte lists, escapes
// and records.
TEST(DataEncode, WritesTheExactText) {
    // The fields left unset below still appear in the expected text, as false, so this case also
    // pins the defaults of the record and shows that the writer does not omit them.
    LoginRecord login;
    login.id = -7;
    login.is_file_transfer = true;
    login.peer_id = "123";
    login.name = "me";
    login.port_forward = "p";
    login.from_switch = true;
    // Positional initialisation: id 1, file_num 2, three bytes of data, compressed true, conn_id
    // 3. The expected text below has four of these five, without the bytes.
    FileBlockFromCMRecord block{1, 2, {9, 9, 9}, true, 3};
    // An engaged optional is written as its bare value and an empty one as null, so Options with
    // an empty map gives {} while nullopt gives null. The NatType minimum is spelled -2147483647 -
    // 1 because 2147483648 does not fit an int before the minus is applied. The first Theme value
    // is q, a quotation mark, b, a backslash, n and a line feed; its raw expected string looks
    // alike but holds the escapes themselves as characters.
    const std::vector<EncodeCase> cases = {
        {data::Close{}, R"({"t":"Close"})"},
        {data::ClearTrustedDevices{}, R"({"t":"ClearTrustedDevices"})"},
        {data::Config{{"id", std::nullopt}}, R"({"t":"Config","c":["id",null]})"},
        {data::Config{{"id", "v"}}, R"({"t":"Config","c":["id","v"]})"},
        {data::Options{OptionMap{}}, R"({"t":"Options","c":{}})"},
        {data::Options{std::nullopt}, R"({"t":"Options","c":null})"},
        {data::Options{OptionMap{{"a", "Y"}, {"b", ""}}},
         R"({"t":"Options","c":{"a":"Y","b":""}})"},
        {data::ClickTime{-1}, R"({"t":"ClickTime","c":-1})"},
        {data::OnlineStatus{{{5, true}}}, R"({"t":"OnlineStatus","c":[5,true]})"},
        {data::OnlineStatus{std::nullopt}, R"({"t":"OnlineStatus","c":null})"},
        {data::SystemInfo{std::nullopt}, R"({"t":"SystemInfo","c":null})"},
        {data::NatType{-2147483647 - 1}, R"({"t":"NatType","c":-2147483648})"},
        {data::VideoConnCount{18446744073709551615ULL},
         R"({"t":"VideoConnCount","c":18446744073709551615})"},
        {data::ConfirmedKey{{{{0, 255}, {}}}}, R"({"t":"ConfirmedKey","c":[[0,255],[]]})"},
        {data::RawMessage{{1, 2, 3}}, R"({"t":"RawMessage","c":[1,2,3]})"},
        {data::RemoveTrustedDevices{{{65}, {}}}, R"({"t":"RemoveTrustedDevices","c":[[65],[]]})"},
        {data::VoiceCallResponse{false}, R"({"t":"VoiceCallResponse","c":false})"},
        {data::ControlPermissionsRemoteModify{true},
         R"({"t":"ControlPermissionsRemoteModify","c":true})"},
        {data::InstallOption{{{"a", "b"}}}, R"({"t":"InstallOption","c":["a","b"]})"},
        {data::FileTransferLog{{"a", "b"}}, R"({"t":"FileTransferLog","c":["a","b"]})"},
        // Only the quotation mark, the backslash and control bytes are escaped.
        {data::Theme{"q\"b\\n\n"}, R"({"t":"Theme","c":"q\"b\\n\n"})"},
        {data::Theme{"\xC3\xA9/\x7f"}, "{\"t\":\"Theme\",\"c\":\"\xC3\xA9/\x7f\"}"},
        {data::Theme{"\x01\x1b"}, R"({"t":"Theme","c":"\u0001\u001b"})"},
        {data::ChatMessage{{"hi"}}, R"({"t":"ChatMessage","c":{"text":"hi"}})"},
        {data::SwitchPermission{{"n", true}},
         R"({"t":"SwitchPermission","c":{"name":"n","enabled":true}})"},
        {data::Login{login},
         R"({"t":"Login","c":{"id":-7,"is_file_transfer":true,"is_view_camera":false,)"
         R"("is_terminal":false,"peer_id":"123","name":"me","authorized":false,)"
         R"("port_forward":"p","keyboard":false,"clipboard":false,"audio":false,"file":false,)"
         R"("file_transfer_enabled":false,"restart":false,"recording":false,"block_input":false,)"
         R"("from_switch":true}})"},
        {data::FileBlockFromCM{block},
         R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":true,"conn_id":3}})"},
        {data::ReadJobInitResult{{1, 2, true, 3, TransferOk{{1, 2}}}},
         R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":{"Ok":[1,2]}}})"},
        {data::AllFilesResult{{1, 3, "/p", TransferErr{"e"}}},
         R"({"t":"AllFilesResult","c":{"id":1,"conn_id":3,"path":"/p","result":{"Err":"e"}}})"},
        {data::FileDigestFromCM{{1, 2, 3, 4, true, 5}},
         R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":3,"file_size":4,"is_resume":true,"conn_id":5}})"},
    };
    for (const auto& c : cases) {
        // EXPECT rather than ASSERT lets the remaining cases run after a mismatch.
        EXPECT_EQ(encode_data_json(c.value), c.text);
    }
}

// A round trip through JSON loses the bytes of the block, so a non-empty block would not compare
// equal afterwards.
TEST(DataEncode, TheBlockOfFileBlockFromCMIsNotPartOfTheJsonForm) {
    FileBlockFromCMRecord block{1, 2, {9, 9}, false, 3};
    auto back = decode_data_message(encode_data_json(data::FileBlockFromCM{block}));
    // The optional is dereferenced next, so a rejected text has to end the test here.
    ASSERT_TRUE(back);
    const auto& read = std::get<data::FileBlockFromCM>(*back).value;
    // Two bytes went in. The reader accepts the record without them and leaves the vector empty.
    EXPECT_TRUE(read.data.empty());
    // conn_id comes after the bytes in the record, so reading 3 shows that leaving them out does
    // not shift later fields.
    EXPECT_EQ(read.conn_id, 3);
}

// Checks two separate things: the name given for an alternative, and the zero-based position of an
// alternative in the variant.
TEST(DataEncode, NamesFollowTheDeclarationOrder) {
    EXPECT_EQ(data_variant_name(data::Login{}), "Login");
    EXPECT_EQ(data_variant_name(data::Test{}), "Test");
    EXPECT_EQ(data_variant_name(data::ControlPermissionsRemoteModify{}),
              "ControlPermissionsRemoteModify");
    // Adding, removing or moving an alternative ahead of one of these three changes its index, and
    // the number here has to follow.
    EXPECT_EQ(Data(data::Test{}).index(), 17u);
    EXPECT_EQ(Data(data::Whiteboard{}).index(), 55u);
    EXPECT_EQ(Data(data::HwCodecConfig{}).index(), 49u);
}

}  // namespace
