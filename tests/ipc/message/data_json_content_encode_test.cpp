// The exact text written for the carried enumerations and records.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qel_common/src/json/float_shape.h"
#include "src/ipc/message/data_json.h"

namespace {

using namespace libkorvel::ipc;
using movra::Key;
using movra::KeyboardKey;
using movra::MouseButton;

// Pins the wire text of message values by exact string comparison, so member order, null handling
// and escaping all count. Most tests hand a table of values and texts to one loop that encodes
// each value and compares the result. The float test goes around the message encoder and calls the
// number writer directly, and the configuration test also decodes its text again and compares the
// records. The tests share no state and can run in any order.
struct EncodeCase {
    Data value;
    std::string text;
};

// Uses EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
void expect_written(const std::vector<EncodeCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(encode_data_json(c.value), c.text);
    }
}

TEST(PayloadEncode, KeyboardMouseAndControl) {
    expect_written({
        {data::Keyboard{keyboard::Sequence{"a"}},
         R"({"t":"Keyboard","c":{"t":"Sequence","c":"a"}})"},
        {data::Keyboard{keyboard::KeyDown{KeyboardKey::named(Key::Alt)}},
         R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Alt"}})"},
        {data::Keyboard{keyboard::KeyDown{KeyboardKey::layout(U'a')}},
         R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"a"}}})"},
        {data::Keyboard{keyboard::KeyUp{KeyboardKey::layout(U'"')}},
         R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Layout":"\""}}})"},
        {data::Keyboard{keyboard::KeyClick{KeyboardKey::layout(U'\u00e9')}},
         "{\"t\":\"Keyboard\",\"c\":{\"t\":\"KeyClick\",\"c\":{\"Layout\":\"\xC3\xA9\"}}}"},
        {data::Keyboard{keyboard::GetKeyState{KeyboardKey::raw(65)}},
         R"({"t":"Keyboard","c":{"t":"GetKeyState","c":{"Raw":65}}})"},
        {data::Keyboard{keyboard::KeyDown{KeyboardKey::named(Key::F10)}},
         R"({"t":"Keyboard","c":{"t":"KeyDown","c":"F10"}})"},
        {data::KeyboardResponse{keyboard_response::GetKeyState{true}},
         R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":true}})"},
        {data::Mouse{mouse::MoveTo{{10, 20}}}, R"({"t":"Mouse","c":{"t":"MoveTo","c":[10,20]}})"},
        {data::Mouse{mouse::Click{MouseButton::Right}},
         R"({"t":"Mouse","c":{"t":"Click","c":"Right"}})"},
        {data::Mouse{mouse::Down{MouseButton::Left}},
         R"({"t":"Mouse","c":{"t":"Down","c":"Left"}})"},
        {data::Mouse{mouse::ScrollX{-3}}, R"({"t":"Mouse","c":{"t":"ScrollX","c":-3}})"},
        {data::Mouse{mouse::Refresh{}}, R"({"t":"Mouse","c":{"t":"Refresh"}})"},
        {data::Control{control::Resolution{{0, 799, 0, 599}}},
         R"({"t":"Control","c":{"t":"Resolution","c":{"minx":0,"maxx":799,"miny":0,"maxy":599}}})"},
    });
}

// Two kinds of "nothing" are kept apart here: Ping has no content and drops "c", while an empty
// ConnCount still writes "c":null. Tuples become arrays, so Mouse and Pointer depend on element
// order alone. OffByPeer is wrapped as {"t":"OffByPeer"} even inside the array.
TEST(PayloadEncode, PortableServicePrivacyStateAndWhiteboard) {
    expect_written({
        {data::DataPortableService{portable_service::Ping{}},
         R"({"t":"DataPortableService","c":{"t":"Ping"}})"},
        {data::DataPortableService{portable_service::WillClose{}},
         R"({"t":"DataPortableService","c":{"t":"WillClose"}})"},
        {data::DataPortableService{portable_service::ConnCount{3}},
         R"({"t":"DataPortableService","c":{"t":"ConnCount","c":3}})"},
        {data::DataPortableService{portable_service::ConnCount{std::nullopt}},
         R"({"t":"DataPortableService","c":{"t":"ConnCount","c":null}})"},
        {data::DataPortableService{portable_service::Mouse{{{1, 2}, -5, "a", 7, true, false}}},
         R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1,2],-5,"a",7,true,false]}})"},
        {data::DataPortableService{portable_service::Pointer{{{1, 2}, -5}}},
         R"({"t":"DataPortableService","c":{"t":"Pointer","c":[[1,2],-5]}})"},
        {data::DataPortableService{portable_service::Key{{1, 2, 3}}},
         R"({"t":"DataPortableService","c":{"t":"Key","c":[1,2,3]}})"},
        {data::DataPortableService{portable_service::CmShowElevation{true}},
         R"({"t":"DataPortableService","c":{"t":"CmShowElevation","c":true}})"},
        {data::PrivacyModeState{{1, PrivacyModeState::OffByPeer, "a"}},
         R"({"t":"PrivacyModeState","c":[1,{"t":"OffByPeer"},"a"]})"},
        {data::Whiteboard{{"a", custom_event::Cursor{{1.5f, 0.0f, 255, 1, "a"}}}},
         R"({"t":"Whiteboard","c":["a",{"t":"Cursor","c":{"x":1.5,"y":0.0,"argb":255,"btns":1,"text":"a"}}]})"},
        {data::Whiteboard{{"a", custom_event::Clear{}}},
         R"({"t":"Whiteboard","c":["a",{"t":"Clear"}]})"},
        {data::Whiteboard{{"a", custom_event::Exit{}}},
         R"({"t":"Whiteboard","c":["a",{"t":"Exit"}]})"},
    });
}

TEST(PayloadEncode, CursorFloatsInTheirShortestForm) {
    struct Case {
        float value;
        const char* text;
    };
    // The digits are the fewest that still read back as the same float, so a third ends in
    // 0.33333334. Plain notation holds for 1e12 and 1e-6, and the exponent form is used for 1e13
    // and 1e-7. Whole numbers keep ".0" and negative zero keeps its sign. NaN and the infinities
    // become null, because JSON has no number for them.
    const Case cases[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.0f, "1.0"},
        {1.5f, "1.5"},
        {-2.5f, "-2.5"},
        {123.456f, "123.456"},
        {0.1f, "0.1"},
        {0.001f, "0.001"},
        {1.0f / 3, "0.33333334"},
        {16777216.0f, "16777216.0"},
        {1e12f, "1000000000000.0"},
        // 2^40: eight shortest digits, five zeros, all 13 digits before the point.
        {1099511627776.0f, "1099511600000.0"},
        {1e13f, "1e13"},
        {1e-6f, "0.000001"},
        {1e-7f, "1e-7"},
        {1.5e-7f, "1.5e-7"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {-std::numeric_limits<float>::max(), "-3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    // Each row gets its own string and writer, so text from one value cannot run into the next
    // comparison.
    for (const auto& c : cases) {
        std::string out;
        qel_common::json::JsonWriter w(out);
        qel_common::json::write_float32(w, c.value);
        EXPECT_EQ(out, c.text) << c.text;
    }
}

// Records with named members are written as objects, but pairs stay arrays: SendConfirm gives
// [8,1] and each entry of files gives ["a",1]. Block data is an array of byte values, [65,66], not
// the text "AB". The offset 4294967295 is the largest unsigned 32-bit value and must not come out
// negative.
TEST(PayloadEncode, FsRequests) {
    expect_written({
        {data::FS{fs::ReadDir{{"/tmp/", false}}},
         R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"/tmp/","include_hidden":false}}})"},
        {data::FS{fs::SendConfirm{{8, 1}}}, R"({"t":"FS","c":{"t":"SendConfirm","c":[8,1]}})"},
        {data::FS{fs::NewWrite{{"/p", 1, 2, {{"a", 1}, {"b", 2}}, true, 3, -4}}},
         R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"/p","id":1,"file_num":2,"files":[["a",1],["b",2]],"overwrite_detection":true,"total_size":3,"conn_id":-4}}})"},
        {data::FS{fs::WriteBlock{{1, 2, {65, 66}, true}}},
         R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[65,66],"compressed":true}}})"},
        {data::FS{fs::CheckDigest{{1, 2, 3, 4, true, false}}},
         R"({"t":"FS","c":{"t":"CheckDigest","c":{"id":1,"file_num":2,"file_size":3,"last_modified":4,"is_upload":true,"is_resume":false}}})"},
        {data::FS{fs::SendConfirmForRead{{1, 2, true, 4294967295u, 5}}},
         R"({"t":"FS","c":{"t":"SendConfirmForRead","c":{"id":1,"file_num":2,"skip":true,"offset_blk":4294967295,"conn_id":5}}})"},
        {data::FS{fs::Rename{{1, "/a", "b"}}},
         R"({"t":"FS","c":{"t":"Rename","c":{"id":1,"path":"/a","new_name":"b"}}})"},
    });
}

TEST(PayloadEncode, ConfigurationRecords) {
    // The id is deliberately left unset for the rows below. The bytes 0 and 255 in the key pair
    // cover both ends of the byte range.
    qel_common::config::Config config;
    config.enc_id = "00e";
    config.password = "pw";
    config.salt = "s";
    config.key_pair = {{0, 255}, {16}};
    config.key_confirmed = true;
    config.keys_confirmed = {{"k", true}};
    // Setting socks here makes it a nested object; the default Config2 used in a later row shows
    // the same member as null.
    qel_common::config::Config2 config2;
    config2.rendezvous_server = "127.0.0.1";
    config2.nat_type = 1;
    config2.serial = -2;
    config2.unlock_pin = "1234";
    config2.trusted_devices = "00t";
    config2.socks = qel_common::config::Socks5Server{"socks5://127.0.0.1:1080", "u", "p"};
    config2.options = {{"a", "Y"}};
    // An empty id is left out, so the record begins with enc_id.
    const std::string config_text =
        R"({"enc_id":"00e","password":"pw","salt":"s","key_pair":[[0,255],[16]],"key_confirmed":true,"keys_confirmed":{"k":true}})";
    // The two adjacent literals join into one text, split after a comma so that no blank enters
    // the expected output.
    const std::string config2_text =
        R"({"rendezvous_server":"127.0.0.1","nat_type":1,"serial":-2,"unlock_pin":"1234","trusted_devices":"00t",)"
        R"("socks":{"proxy":"socks5://127.0.0.1:1080","username":"u","password":"p"},"options":{"a":"Y"}})";
    // Works on a copy, because config must keep its empty id for the round trip at the end.
    auto with_id = config;
    with_id.id = "123";
    // For the row with an id, substr(1) cuts the opening brace from config_text so that
    // {"id":"123", can be put in front. The default Config2 beside it writes every member even
    // when empty, unlike the id of Config. SocksWs separates an absent pair, null, from a pair
    // whose first half is absent, [null,"Y"].
    expect_written({
        {data::SyncConfig{{{config, config2}}},
         R"({"t":"SyncConfig","c":[)" + config_text + "," + config2_text + "]}"},
        {data::SyncConfig{{{with_id, {}}}},
         R"({"t":"SyncConfig","c":[{"id":"123",)" + config_text.substr(1) +
             R"(,{"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","trusted_devices":"","socks":null,"options":{}}]})"},
        {data::SyncConfig{std::nullopt}, R"({"t":"SyncConfig","c":null})"},
        {data::Socks{std::nullopt}, R"({"t":"Socks","c":null})"},
        {data::Socks{qel_common::config::Socks5Server{"p", "", ""}},
         R"({"t":"Socks","c":{"proxy":"p","username":"","password":""}})"},
        {data::SocksWs{{{std::nullopt, "Y"}}}, R"({"t":"SocksWs","c":[null,"Y"]})"},
        {data::SocksWs{std::nullopt}, R"({"t":"SocksWs","c":null})"},
    });
    // Read back, the empty id stays empty.
    auto back = decode_data_message(encode_data_json(data::SyncConfig{{{config, config2}}}));
    // Stops the test on a failed decode, since the next lines dereference the result.
    ASSERT_TRUE(back);
    // Comparing whole records also catches a member that is written correctly but lost or
    // misplaced when read.
    EXPECT_EQ(std::get<data::SyncConfig>(*back).value->first, config);
    EXPECT_EQ(std::get<data::SyncConfig>(*back).value->second, config2);
}

}  // namespace
