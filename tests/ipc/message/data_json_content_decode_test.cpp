// The carried enumerations and records, read from the text (tag first, array form) and from a
// held value (content first), where a few more forms are accepted: {name: {}} tags and keys,
// variant indices in the array form, and wrong arrays or objects in lenient fields.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "movra/src/keyboard_key.h"
#include "movra/src/mouse_button.h"
#include "tests/ipc/message/data_json_test_support.h"

namespace {

using korvel::testing::ContentCase;
using korvel::testing::expect_contents;
using korvel::testing::kRejected;
using korvel::testing::reread;

// Checks which JSON forms of the carried enumerations and records are accepted and what text they
// are written back as. A row given to expect_contents holds a kind, an input and the expected
// output, with R where the input must be refused; a fourth entry gives the result from a held
// value where it differs from the one read from the text. reread takes a whole message instead and
// returns its rewritten text or R. Accepted inputs may use several spellings, but they come back
// in a single one, so many rows share an expected string.
const std::string R(kRejected);

// A key without content is written as its bare name, so {"Alt":null} comes back as "Alt". The
// object form needs exactly one member: {} and {"Alt":null,"Shift":null} are both refused, and so
// is a member value such as 0. Names are matched by case, which is why "alt" fails, and a number
// does not stand for a key even though a number can stand for a variant elsewhere. The input may
// be an object in either member order or an array; the output is an object with the tag first.
TEST(KeyboardContent, KeysByNameOrOneMemberObject) {
    expect_contents({
        {"Keyboard", R"({"t":"KeyDown","c":"Alt"})", R"({"t":"KeyDown","c":"Alt"})"},
        {"Keyboard", R"({"c":"F10","t":"KeyUp"})", R"({"t":"KeyUp","c":"F10"})"},
        {"Keyboard", R"(["KeyClick","RightAlt"])", R"({"t":"KeyClick","c":"RightAlt"})"},
        {"Keyboard", R"({"t":"GetKeyState","c":{"Alt":null}})", R"({"t":"GetKeyState","c":"Alt"})"},
        // {} for a key without content only inside a held value.
        {"Keyboard", R"({"t":"KeyClick","c":{"Alt":{}}})", R, R"({"t":"KeyClick","c":"Alt"})"},
        {"Keyboard", R"({"t":"KeyClick","c":{"Alt":0}})", R},
        {"Keyboard", R"({"t":"KeyClick","c":{"Alt":{"x":null}}})", R},
        {"Keyboard", R"({"t":"KeyClick","c":{}})", R},
        {"Keyboard", R"({"t":"KeyClick","c":{"Alt":null,"Shift":null}})", R},
        {"Keyboard", R"({"t":"KeyClick","c":"alt"})", R},
        {"Keyboard", R"({"t":"KeyClick","c":5})", R},
        {"Keyboard", R"({"t":"KeyClick","c":["Alt"]})", R},
        {"Keyboard", R"({"t":"KeyClick","c":null})", R},
    });
}

// Ties three things together: the numeric value of a key, its place in kKeyNames, and the name
// used in JSON. Moving an enumerator without moving its name would make key_name return the wrong
// text, and moving both would still break the fixed numbers checked first.
TEST(KeyboardContent, EveryKeyNameInItsPosition) {
    // F10 to F12 follow F1; the positions are the wire's, shared with the input simulation.
    EXPECT_EQ(static_cast<int>(movra::Key::F1), 9);
    EXPECT_EQ(static_cast<int>(movra::Key::F10), 10);
    // F11 and F12 take 11 and 12, so F2 starts again at 13 and F9 ends at 13 + 7 = 20. Putting the
    // function keys in numeric order would shift these values.
    EXPECT_EQ(static_cast<int>(movra::Key::F2), 13);
    EXPECT_EQ(static_cast<int>(movra::Key::F9), 20);
    EXPECT_EQ(static_cast<int>(movra::Key::RightAlt), 79);
    EXPECT_EQ(static_cast<int>(movra::Key::Raw), 81);
    EXPECT_EQ(static_cast<int>(movra::MouseButton::ScrollRight), 8);
    // Keys below kPlainKeyCount are complete as a bare name and come back unchanged. From that
    // index on a key needs content, as Raw does, so the same message is refused, though key_name
    // must still know the name.
    for (std::size_t i = 0; i < movra::kKeyCount; ++i) {
        const std::string key(movra::kKeyNames[i]);
        const std::string text = R"({"t":"Keyboard","c":{"t":"KeyDown","c":")" + key + "\"}}";
        EXPECT_EQ(reread(text), i < movra::kPlainKeyCount ? text : R) << key;
        EXPECT_EQ(movra::key_name(static_cast<movra::Key>(i)), key);
    }
    // The button names have no such split: as the content of Up, a bare name is enough for every
    // entry of the table.
    for (auto name : movra::kMouseButtonNames) {
        const std::string text = R"({"t":"Mouse","c":{"t":"Up","c":")" + std::string(name) + "\"}}";
        EXPECT_EQ(reread(text), text);
    }
}

TEST(KeyboardContent, LayoutAndRawKeys) {
    expect_contents({
        {"Keyboard", R"({"c":{"Layout":"\u00e9"},"t":"KeyUp"})",
         "{\"t\":\"KeyUp\",\"c\":{\"Layout\":\"\xC3\xA9\"}}"},
        {"Keyboard", R"({"t":"KeyDown","c":{"Layout":"\ud83d\ude00"}})",
         "{\"t\":\"KeyDown\",\"c\":{\"Layout\":\"\xF0\x9F\x98\x80\"}}"},
        {"Keyboard", R"({"t":"KeyDown","c":{"Layout":"\""}})",
         R"({"t":"KeyDown","c":{"Layout":"\""}})"},
        {"Keyboard", R"({"t":"KeyDown","c":{"Layout":"ab"}})", R},
        {"Keyboard", R"({"t":"KeyDown","c":{"Layout":""}})", R},
        {"Keyboard", R"({"t":"KeyDown","c":{"Layout":null}})", R},
        {"Keyboard", R"({"t":"KeyDown","c":{"Layout":{}}})", R},
        {"Keyboard", R"({"t":"KeyDown","c":"Layout"})", R},
        {"Keyboard", R"({"t":"KeyUp","c":{"Raw":65535}})", R"({"t":"KeyUp","c":{"Raw":65535}})"},
        {"Keyboard", R"({"t":"KeyUp","c":{"Raw":0}})", R"({"t":"KeyUp","c":{"Raw":0}})"},
        {"Keyboard", R"({"t":"KeyUp","c":{"Raw":65536}})", R},
        {"Keyboard", R"({"t":"KeyUp","c":{"Raw":-1}})", R},
        {"Keyboard", R"({"t":"KeyUp","c":{"Raw":1.0}})", R},
        {"Keyboard", R"({"t":"KeyUp","c":{"Raw":{}}})", R},
        {"Keyboard", R"({"t":"KeyUp","c":"Raw"})", R},
    });
}

// A variant that carries something has no default for it, so Sequence or KeyDown without "c" is
// refused, and so is a tag standing alone as a text. In a held value a variant may be given by its
// index: 1 is KeyDown here and 0 is GetKeyState in KeyboardResponse, while 5 and 1 respectively
// are refused. Reordering the variants would change what those indices mean. The boolean content
// takes true or false, not 1.
TEST(KeyboardContent, VariantsTagsAndMissingContent) {
    expect_contents({
        {"Keyboard", R"({"t":"Sequence","c":"hello"})", R"({"t":"Sequence","c":"hello"})"},
        {"Keyboard", R"({"t":"Sequence","c":5})", R},
        {"Keyboard", R"({"t":"Sequence"})", R},
        {"Keyboard", R"({"t":"KeyDown"})", R},
        {"Keyboard", R"({"t":"keydown","c":"Alt"})", R},
        {"Keyboard", R"("KeyDown")", R},
        // The variant index in the array form, and {name: {}} tags, only inside a held value.
        {"Keyboard", R"([1,"Alt"])", R, R"({"t":"KeyDown","c":"Alt"})"},
        {"Keyboard", R"([5,"Alt"])", R},
        {"Keyboard", R"({"t":{"KeyDown":{}},"c":"Alt"})", R, R"({"t":"KeyDown","c":"Alt"})"},
        {"Keyboard", R"({"t":{"KeyDown":null},"c":"Alt"})", R"({"t":"KeyDown","c":"Alt"})"},
        {"KeyboardResponse", R"({"t":"GetKeyState","c":true})", R"({"t":"GetKeyState","c":true})"},
        {"KeyboardResponse", R"({"c":false,"t":"GetKeyState"})",
         R"({"t":"GetKeyState","c":false})"},
        {"KeyboardResponse", R"({"t":"GetKeyState","c":1})", R},
        {"KeyboardResponse", R"({"t":"GetKeyState"})", R},
        {"KeyboardResponse", R"([0,true])", R, R"({"t":"GetKeyState","c":true})"},
        {"KeyboardResponse", R"([1,true])", R},
    });
}

// A variant without content is written with no "c" at all, yet a null there is accepted in either
// member order. Nothing else passes for null: 0 and {} are refused even inside a held value. The
// array form needs both places filled, so ["Refresh",null] is read and ["Refresh"] is not,
// although the object form may leave the content out.
TEST(MouseContent, RefreshIsTheOnlyVariantWithoutContent) {
    expect_contents({
        {"Mouse", R"({"t":"Refresh"})", R"({"t":"Refresh"})"},
        {"Mouse", R"({"t":"Refresh","c":null})", R"({"t":"Refresh"})"},
        {"Mouse", R"({"c":null,"t":"Refresh"})", R"({"t":"Refresh"})"},
        {"Mouse", R"({"t":{"Refresh":null}})", R"({"t":"Refresh"})"},
        {"Mouse", R"(["Refresh",null])", R"({"t":"Refresh"})"},
        {"Mouse", R"({"t":"Refresh","c":0})", R},
        {"Mouse", R"({"t":"Refresh","c":{}})", R},
        {"Mouse", R"(["Refresh"])", R},
        {"Mouse", R"({"t":"Down"})", R},
        {"Mouse", R"({"t":"MoveTo"})", R},
    });
}

// Moves carry exactly two signed 32-bit integers: -20 is fine, 2147483648 is one past the largest,
// and 1.0 is refused for its spelling although its value is whole. In the same way 0 is a valid
// scroll amount and -0 is not. The unknown member "x" has to be skipped whole, with its nested
// array and object, before the tag after it can be found. By index, 1 is MoveRelative and 4 is
// Click, and 8 is refused. Buttons follow the same rules as plain keys.
TEST(MouseContent, MovesScrollsAndButtons) {
    expect_contents({
        {"Mouse", R"({"c":[1,2],"t":"MoveTo"})", R"({"t":"MoveTo","c":[1,2]})"},
        {"Mouse", R"(["MoveTo",[10,-20]])", R"({"t":"MoveTo","c":[10,-20]})"},
        {"Mouse", R"([1,[1,2]])", R, R"({"t":"MoveRelative","c":[1,2]})"},
        {"Mouse", R"({"t":"MoveTo","c":[1,2,3]})", R},
        {"Mouse", R"({"t":"MoveTo","c":[1]})", R},
        {"Mouse", R"({"t":"MoveTo","c":[1.0,2]})", R},
        {"Mouse", R"({"t":"MoveTo","c":[1.5,2]})", R},
        {"Mouse", R"({"t":"MoveTo","c":[2147483648,0]})", R},
        {"Mouse", R"({"t":"MoveTo","c":{"x":1,"y":2}})", R},
        {"Mouse", R"({"t":"ScrollX","c":-3})", R"({"t":"ScrollX","c":-3})"},
        {"Mouse", R"({"t":"ScrollX","c":0})", R"({"t":"ScrollX","c":0})"},
        {"Mouse", R"({"t":"ScrollX","c":-0})", R},
        {"Mouse", R"({"t":"ScrollY","c":[5]})", R},
        {"Mouse", R"({"x":{"a":[1,{"b":[]}]},"t":"ScrollY","c":5})", R"({"t":"ScrollY","c":5})"},
        {"Mouse", R"({"t":"Down","c":"Forward"})", R"({"t":"Down","c":"Forward"})"},
        {"Mouse", R"({"t":"Click","c":{"Left":null}})", R"({"t":"Click","c":"Left"})"},
        {"Mouse", R"({"t":"Click","c":{"Left":{}}})", R, R"({"t":"Click","c":"Left"})"},
        {"Mouse", R"(["Click","Left"])", R"({"t":"Click","c":"Left"})"},
        {"Mouse", R"([4,"Left"])", R, R"({"t":"Click","c":"Left"})"},
        {"Mouse", R"([8,"Left"])", R},
        {"Mouse", R"({"t":"Click","c":"left"})", R},
        {"Mouse", R"({"t":"Up","c":"forward"})", R},
        {"Mouse", R"({"t":"Up","c":{"Left":1}})", R},
        {"Mouse", R"({"t":"Up","c":{"Left":null,"Right":null}})", R},
        {"Mouse", R"({"t":"Up","c":2})", R},
    });
}

// Members may come in any order and an unknown one such as "z" is skipped, but the output order is
// fixed. A missing member has no default, and a repeated one is refused even when both values
// agree. The array form [0,1920,0,1080] is not read for this record, unlike the whiteboard cursor,
// which takes one.
TEST(ControlContent, ResolutionIsAnObjectOfFourIntegers) {
    const std::string written =
        R"({"t":"Resolution","c":{"minx":0,"maxx":1920,"miny":0,"maxy":1080}})";
    expect_contents({
        {"Control", R"({"t":"Resolution","c":{"maxy":1080,"minx":0,"maxx":1920,"miny":0}})",
         written},
        {"Control",
         R"({"c":{"minx":0,"z":[{}],"maxx":1920,"miny":0,"maxy":1080},"t":"Resolution"})", written},
        {"Control", R"({"t":"Resolution","c":{"minx":0,"maxx":1920,"miny":0}})", R},
        {"Control",
         R"({"t":"Resolution","c":{"minx":0,"minx":0,"maxx":1920,"miny":0,"maxy":1080}})", R},
        {"Control", R"({"t":"Resolution","c":[0,1920,0,1080]})", R},
        {"Control", R"({"t":"Resolution","c":{"minx":0.0,"maxx":1920,"miny":0,"maxy":1080}})", R},
        {"Control", R"({"t":"Resolution"})", R},
    });
}

// ConnCount differs from the variants without content: a missing or null count is accepted for
// both, but it is written back with "c":null, whereas Ping is written with no "c". The count
// covers the full unsigned 64-bit range, so 18446744073709551615 must come back digit for digit,
// which a double could not hold. Key is a list of bytes from 0 to 255 and does not accept a text.
// Mouse needs exactly six values; its fourth is an unsigned 32-bit integer, so 4294967295 passes
// and 4294967296 fails.
TEST(PortableServiceContent, Variants) {
    expect_contents({
        {"DataPortableService", R"({"t":"Ping"})", R"({"t":"Ping"})"},
        {"DataPortableService", R"({"t":"Ping","c":{}})", R},
        {"DataPortableService", R"(["Pong",null])", R"({"t":"Pong"})"},
        {"DataPortableService", R"([1,null])", R, R"({"t":"Pong"})"},
        {"DataPortableService", R"([9,null])", R},
        {"DataPortableService", R"({"t":"RequestStart"})", R"({"t":"RequestStart"})"},
        {"DataPortableService", R"({"t":"WillClose"})", R"({"t":"WillClose"})"},
        {"DataPortableService", R"({"t":"ConnCount"})", R"({"t":"ConnCount","c":null})"},
        {"DataPortableService", R"({"t":"ConnCount","c":null})", R"({"t":"ConnCount","c":null})"},
        {"DataPortableService", R"(["ConnCount",null])", R"({"t":"ConnCount","c":null})"},
        {"DataPortableService", R"({"t":"ConnCount","c":0})", R"({"t":"ConnCount","c":0})"},
        {"DataPortableService", R"({"t":"ConnCount","c":18446744073709551615})",
         R"({"t":"ConnCount","c":18446744073709551615})"},
        {"DataPortableService", R"({"t":"ConnCount","c":-1})", R},
        {"DataPortableService", R"({"t":"ConnCount","c":1.5})", R},
        {"DataPortableService", R"({"t":"Key"})", R},
        {"DataPortableService", R"({"t":"Key","c":[]})", R"({"t":"Key","c":[]})"},
        {"DataPortableService", R"({"t":"Key","c":[1,2,255]})", R"({"t":"Key","c":[1,2,255]})"},
        {"DataPortableService", R"({"t":"Key","c":[256]})", R},
        {"DataPortableService", R"({"t":"Key","c":[-1]})", R},
        {"DataPortableService", R"({"t":"Key","c":"ab"})", R},
        {"DataPortableService", R"({"t":"Pointer","c":[[1,2],-5]})",
         R"({"t":"Pointer","c":[[1,2],-5]})"},
        {"DataPortableService", R"({"t":"Pointer","c":[[],0,1]})", R},
        {"DataPortableService", R"({"t":"Mouse","c":[[],0,"a",4294967295,false,true]})",
         R"({"t":"Mouse","c":[[],0,"a",4294967295,false,true]})"},
        {"DataPortableService", R"({"t":"Mouse","c":[[],0,"a",4294967296,false,true]})", R},
        {"DataPortableService", R"({"t":"Mouse","c":[[],0,"a",1,false]})", R},
        {"DataPortableService", R"({"t":"Mouse","c":[[],0,"a",1,false,true,true]})", R},
        {"DataPortableService", R"({"t":"Mouse","c":["",0,"a",1,false,true]})", R},
        {"DataPortableService", R"({"t":"CmShowElevation","c":true})",
         R"({"t":"CmShowElevation","c":true})"},
        {"DataPortableService", R"({"t":"CmShowElevation","c":"true"})", R},
        {"DataPortableService", R"({"t":"CmShowElevation"})", R},
    });
}

// The value is an array of exactly three: a signed 32-bit integer, whose lowest value -2147483648
// is tried, a state and a text. The state keeps its own tagged form inside the array, so the bare
// name "OffUnknown" is refused while {"t":"OffUnknown"} and ["OffUnknown",null] are read. Index 2
// and the {} tag work for the state only from a held value, as they do for the kinds above. A
// state without the array around it is refused.
TEST(PrivacyModeStateContent, TripleWithATaggedState) {
    // Already in written form, so it serves both as an input and as the result expected of the
    // other spellings of this state.
    const std::string unknown = R"([1,{"t":"OffUnknown"},"a"])";
    expect_contents({
        {"PrivacyModeState", unknown, unknown},
        {"PrivacyModeState", R"([1,{"t":"OffUnknown","c":null},"a"])", unknown},
        {"PrivacyModeState", R"([1,{"c":null,"t":"OffUnknown"},"a"])", unknown},
        {"PrivacyModeState", R"([1,["OffUnknown",null],"a"])", unknown},
        {"PrivacyModeState", R"([1,{"t":{"OffUnknown":null}},"a"])", unknown},
        {"PrivacyModeState", R"([7,{"t":"OffByPeer"},"x"])", R"([7,{"t":"OffByPeer"},"x"])"},
        {"PrivacyModeState", R"([-2147483648,{"t":"OffSucceeded"},""])",
         R"([-2147483648,{"t":"OffSucceeded"},""])"},
        {"PrivacyModeState", R"([1,[2,null],"a"])", R, unknown},
        {"PrivacyModeState", R"([1,{"t":{"OffUnknown":{}}},"a"])", R, unknown},
        {"PrivacyModeState", R"([1,"OffUnknown","a"])", R},
        {"PrivacyModeState", R"([1,{"t":"OffUnknown"}])", R},
        {"PrivacyModeState", R"([7,["OffUnknown"],"x"])", R},
        {"PrivacyModeState", R"([7,{"t":"OffByPeer","c":0},"x"])", R},
        {"PrivacyModeState", R"([7,{"t":"OffByPeer","c":{}},"x"])", R},
        {"PrivacyModeState", R"([7,{"t":"Off"},"x"])", R},
        {"PrivacyModeState", R"([1.0,{"t":"OffByPeer"},"x"])", R},
        {"PrivacyModeState", R"({"t":"OffByPeer"})", R},
    });
}

// The value is a pair of a text and an event. Exit and Clear have no content; Cursor carries a
// record that may be an object or an array of exactly five values in the order x, y, argb, btns,
// text. Four or six values are refused, as are a missing, repeated or null member. argb is
// unsigned and btns is signed, so -1 is read for btns and refused for argb. By index, 1 is Clear
// and 3 is refused.
TEST(WhiteboardContent, CustomEventsAndCursors) {
    // The inputs give the coordinates as 1 and 2; they come back as 1.0 and 2.0 because a float is
    // written with a fraction.
    const std::string cursor =
        R"(["a",{"t":"Cursor","c":{"x":1.0,"y":2.0,"argb":0,"btns":-1,"text":"a"}}])";
    expect_contents({
        {"Whiteboard", R"(["a",{"t":"Exit"}])", R"(["a",{"t":"Exit"}])"},
        {"Whiteboard", R"(["a",{"c":null,"t":"Clear"}])", R"(["a",{"t":"Clear"}])"},
        {"Whiteboard", R"(["a",["Clear",null]])", R"(["a",{"t":"Clear"}])"},
        {"Whiteboard", R"(["x",[1,null]])", R, R"(["x",{"t":"Clear"}])"},
        {"Whiteboard", R"(["x",{"t":{"Clear":{}}}])", R, R"(["x",{"t":"Clear"}])"},
        {"Whiteboard", R"(["x",[3,null]])", R},
        {"Whiteboard", R"(["x",["clear",null]])", R},
        {"Whiteboard", R"(["a",{"t":"Cursor"}])", R},
        {"Whiteboard", R"(["a",{"t":"Exit","c":{}}])", R},
        {"Whiteboard", R"(["a","Exit"])", R},
        {"Whiteboard", R"(["a"])", R},
        {"Whiteboard", R"(["a",{"t":"Cursor","c":{"y":2,"x":1,"btns":-1,"argb":0,"text":"a"}}])",
         cursor},
        {"Whiteboard", R"(["a",{"t":"Cursor","c":[1,2,0,-1,"a"]}])", cursor},
        {"Whiteboard", R"(["a",{"c":[1,2,0,-1,"a"],"t":"Cursor"}])", cursor},
        {"Whiteboard",
         R"(["a",{"t":"Cursor","c":{"x":1,"y":2,"argb":0,"btns":-1,"text":"a","z":[]}}])", cursor},
        {"Whiteboard", R"(["a",{"t":"Cursor","c":{"x":1,"y":2,"argb":0,"btns":-1}}])", R},
        {"Whiteboard", R"(["a",{"t":"Cursor","c":{"x":null,"y":2,"argb":0,"btns":-1,"text":"a"}}])",
         R},
        {"Whiteboard", R"(["a",{"t":"Cursor","c":{"x":1,"y":2,"argb":-1,"btns":0,"text":""}}])", R},
        {"Whiteboard",
         R"(["a",{"t":"Cursor","c":{"x":1,"x":1,"y":2,"argb":0,"btns":-1,"text":"a"}}])", R},
        {"Whiteboard", R"(["a",{"t":"Cursor","c":[1,2.5,4294967295,-1]}])", R},
        {"Whiteboard", R"(["a",{"t":"Cursor","c":[1,2.5,4294967295,-1,"a","b"]}])", R},
        // Only the coordinates read a float: beyond the double range they reject, in both orders.
        {"Whiteboard", R"(["a",{"t":"Cursor","c":[1e400,2,0,0,"a"]}])", R},
        {"Whiteboard", R"(["a",{"t":"Cursor","c":[0,-1e400,0,0,"a"]}])", R},
        {"Whiteboard", R"(["a",{"t":"Cursor","c":[)" + std::string(400, '9') + R"(,2,0,0,"a"]}])",
         R},
    });
}

// A coordinate is written with the fewest digits that still name the same float, so most texts
// here change on the way. 16777217 is 2^24 + 1, halfway between two floats, and goes to the even
// one, 16777216. For 9007199791611905 the neighbouring floats are 2^30 apart, so an excess of 2^29
// + 1 is just over half and must round up. A double would first drop the final 1, leaving an exact
// tie that goes down.
TEST(WhiteboardContent, CursorCoordinatesAreThirtyTwoBitFloats) {
    // Places x in the message as raw JSON, so the same helper builds both the input and the
    // expected output. The other members are already in written form, which leaves x as the only
    // part that can differ.
    auto with_x = [](const std::string& x) {
        return R"({"t":"Whiteboard","c":["a",{"t":"Cursor","c":{"x":)" + x +
               R"(,"y":0.0,"argb":0,"btns":0,"text":""}}]})";
    };
    // Integers round straight to the nearest float, other numbers through a double.
    EXPECT_EQ(reread(with_x("16777217")), with_x("16777216.0"));
    // The nearest float is not exactly 0.1. Writing it by way of a double would give
    // 0.10000000149011612, so this row fails if the value is widened before it is written.
    EXPECT_EQ(reread(with_x("0.1")), with_x("0.1"));
    EXPECT_EQ(reread(with_x("0.33333333333")), with_x("0.33333334"));
    // The sign of zero is kept here, while the integer field ScrollX refuses -0.
    EXPECT_EQ(reread(with_x("-0")), with_x("-0.0"));
    EXPECT_EQ(reread(with_x("1e2")), with_x("100.0"));
    // 2^53 + 2^29 + 1: through a double it would round twice, down to 2^53 (9.007199e15).
    EXPECT_EQ(reread(with_x("9007199791611905")), with_x("9.0072e15"));
    // Beyond the float range a number becomes an infinity, written as null, which is not read.
    EXPECT_EQ(reread(with_x("1e39")), with_x("null"));
    EXPECT_EQ(reread(with_x("null")), R);
}

// Every field of ReadDir is needed, a repeated one is refused and an unknown one is skipped. The
// record must be an object: ["/tmp",false] is not taken as its two values. The tag may be
// {"ReadDir":null} under "t" but not in the first place of the array form, and a number is the
// reverse: index 1 works in a held array and is refused under "t". The ids are signed 32-bit, so
// -1 passes and 2147483648 fails; offset_blk is unsigned 32-bit, so 4294967295 passes and -1
// fails.
TEST(FsContent, RecordsOfEveryFieldWithoutDefaults) {
    const std::string read_dir = R"({"t":"ReadDir","c":{"dir":"/tmp","include_hidden":false}})";
    expect_contents({
        {"FS", R"({"t":"ReadDir","c":{"include_hidden":false,"dir":"/tmp"}})", read_dir},
        {"FS", R"({"c":{"include_hidden":false,"dir":"/tmp","x":{"y":[1]}},"t":"ReadDir"})",
         read_dir},
        {"FS", R"(["ReadDir",{"dir":"/tmp","include_hidden":false}])", read_dir},
        {"FS", R"({"t":{"ReadDir":null},"c":{"dir":"/tmp","include_hidden":false}})", read_dir},
        {"FS", R"([1,{"dir":"/tmp","include_hidden":false}])", R, read_dir},
        {"FS", R"([18,{"dir":"/tmp","include_hidden":false}])", R},
        {"FS", R"({"t":1,"c":{"dir":"/tmp","include_hidden":false}})", R},
        {"FS", R"([{"ReadDir":null},{"dir":"/tmp","include_hidden":false}])", R},
        {"FS", R"(["ReadDir",{"dir":"/tmp","include_hidden":false},null])", R},
        {"FS", R"(["ReadDir"])", R},
        {"FS", R"([])", R},
        {"FS", R"({"t":"ReadDir","c":{"dir":"/tmp"}})", R},
        {"FS", R"({"t":"ReadDir","c":{"dir":"/tmp","dir":"/","include_hidden":true}})", R},
        {"FS", R"({"t":"ReadDir","c":["/tmp",false]})", R},
        {"FS", R"({"t":"ReadDir","c":{"dir":null,"include_hidden":false}})", R},
        {"FS", R"({"t":"ReadDir"})", R},
        {"FS", R"({"c":{"dir":"/tmp","include_hidden":false}})", R},
        {"FS", R"({"t":"readdir","c":{"dir":"/tmp","include_hidden":false}})", R},
        {"FS", R"("ReadDir")", R},
        {"FS", R"({"t":{"CancelWrite":null},"c":{"id":-1}})",
         R"({"t":"CancelWrite","c":{"id":-1}})"},
        {"FS", R"({"t":"CancelWrite","c":{"id":2147483648}})", R},
        {"FS", R"({"t":"WriteOffset","c":{"id":1,"file_num":0,"offset_blk":4294967295}})",
         R"({"t":"WriteOffset","c":{"id":1,"file_num":0,"offset_blk":4294967295}})"},
        {"FS", R"({"t":"WriteOffset","c":{"id":1,"file_num":0,"offset_blk":-1}})", R},
        {"FS", R"({"t":"WriteOffset","c":{"id":1,"file_num":0,"offset_blk":4294967296}})", R},
    });
}

// The data of WriteBlock may be a list of bytes or a text, whose bytes are then taken: "AB"
// becomes [65,66] and is written back as the list. SendConfirm carries its bytes directly as the
// content and does not accept a text there. A file entry is a pair of a name and a number that may
// not be negative, so ["a"], ["a",1,2] and ["a",-1] are refused, and an object does not stand in
// for the list. By index, 12 is SendConfirm.
TEST(FsContent, BytesFilesAndTheNewtypeVariant) {
    const std::string block =
        R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"data":[65,66],"compressed":false}})";
    const std::string new_write_head =
        R"({"t":"NewWrite","c":{"path":"/p","id":1,"file_num":0,"files":)";
    const std::string new_write_tail =
        R"(,"overwrite_detection":true,"total_size":3,"conn_id":2}})";
    // Puts a JSON list between the fixed head and tail, so these rows differ in the files alone.
    // Head and tail are in written order, which lets a valid list serve as its own expected
    // result.
    auto new_write = [&](const std::string& files) {
        return new_write_head + files + new_write_tail;
    };
    expect_contents({
        {"FS", R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"data":"AB","compressed":false}})",
         block},
        {"FS", R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"data":[65,66],"compressed":false}})",
         block},
        {"FS", R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"data":[256],"compressed":false}})",
         R},
        {"FS", R"({"t":"SendConfirm","c":[8,1]})", R"({"t":"SendConfirm","c":[8,1]})"},
        {"FS", R"([12,[1,2]])", R, R"({"t":"SendConfirm","c":[1,2]})"},
        {"FS", R"(["SendConfirm",[1,2]])", R"({"t":"SendConfirm","c":[1,2]})"},
        {"FS", R"({"t":"SendConfirm","c":"AB"})", R},
        {"FS", new_write("[]"), new_write("[]")},
        {"FS", new_write(R"([["a",1],["b",2]])"), new_write(R"([["a",1],["b",2]])")},
        {"FS", new_write(R"([["a"]])"), R},
        {"FS", new_write(R"([["a",-1]])"), R},
        {"FS", new_write(R"([["a",1,2]])"), R},
        {"FS", new_write(R"({"a":1})"), R},
        {"FS",
         R"({"t":"NewWrite","c":{"path":"/p","id":1,"file_num":0,"files":[],"overwrite_detection":true,"total_size":1.5,"conn_id":2}})",
         R},
    });
}

// What an empty first record is written back as. It has no "id": an empty id is left out, while a
// set one is written first, as the array rows below show.
const std::string kDefaultConfig =
    R"({"enc_id":"","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{}})";
// The second record writes its fields even when they hold defaults; a missing proxy record appears
// as null and not as an empty object.
const std::string kDefaultConfig2 =
    R"({"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","trusted_devices":"","socks":null,"options":{}})";
// Built from the two strings above, which must stay defined before it: objects at namespace scope
// in one source file are initialised in the order of their definitions.
const std::string kDefaults = "[" + kDefaultConfig + "," + kDefaultConfig2 + "]";

// Joins two record texts as they stand, so for an expected result both must already be in written
// form.
std::string pair_of(const std::string& config, const std::string& config2) {
    return "[" + config + "," + config2 + "]";
}

// null is accepted for the whole value and stays null, but not in place of one of the two records.
// Missing fields take their defaults, so {} and [] both give the default record, yet the pair
// itself must have exactly two entries. In the array form the given values fill the fields from
// the front: ["a","b","c"] sets id, enc_id and password, and the rest stay at their defaults.
// Seven values fill either record, and an eighth is refused even when it is null.
TEST(SyncConfigContent, ThePairAndItsRecords) {
    expect_contents({
        {"SyncConfig", "null", "null"},
        {"SyncConfig", "[{},{}]", kDefaults},
        {"SyncConfig", "[[],[]]", kDefaults},
        {"SyncConfig", "[]", R},
        {"SyncConfig", "[{}]", R},
        {"SyncConfig", "[{},{},{}]", R},
        {"SyncConfig", R"({"a":{},"b":{}})", R},
        {"SyncConfig", "[null,{}]", R},
        {"SyncConfig", R"(["x",{}])", R},
        // Extra members are skipped; a field named twice rejects, also after a wrong value.
        {"SyncConfig", R"([{"view_only":[1]},{}])", kDefaults},
        {"SyncConfig", R"([{"salt":"a","salt":"b"},{}])", R},
        {"SyncConfig", R"([{"id":5,"id":"a"},{}])", R},
        // Array form: values in declaration order, up to the number of fields.
        {"SyncConfig", R"([["a","b","c"],[]])",
         pair_of(
             R"({"id":"a","enc_id":"b","password":"c","salt":"","key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{}})",
             kDefaultConfig2)},
        {"SyncConfig", R"([["a","b","c","d",[[1],[2]],true,{"k":true}],[]])",
         pair_of(
             R"({"id":"a","enc_id":"b","password":"c","salt":"d","key_pair":[[1],[2]],"key_confirmed":true,"keys_confirmed":{"k":true}})",
             kDefaultConfig2)},
        {"SyncConfig", R"([["a","b","c","d",[[1],[2]],true,{"k":true},null],[]])", R},
        {"SyncConfig", R"([[],["r",1,2,"p","t",null,{},null]])", R},
    });
}

// Only the field with the wrong value falls back: with nat_type "x" and serial 7 the result has 0
// and 7. A number that does not fit counts as wrong, so 2147483648 gives 0, and so does 1.0. Maps
// treat repeats differently from records: a key given twice keeps the last value instead of being
// refused. A single wrong entry spoils the whole map, so {"k":true,"j":1} from a held value gives
// an empty map, without the valid "k". key_pair likewise falls back as a whole when one of its two
// lists is missing or wrong.
TEST(SyncConfigContent, LenientFieldsTakeTheirDefault) {
    expect_contents({
        // A wrong single token gives the default in both orders.
        {"SyncConfig", R"([{},{"nat_type":"x","serial":7}])",
         pair_of(
             kDefaultConfig,
             R"({"rendezvous_server":"","nat_type":0,"serial":7,"unlock_pin":"","trusted_devices":"","socks":null,"options":{}})")},
        {"SyncConfig", R"([{},{"nat_type":2147483648,"serial":1.0}])", kDefaults},
        {"SyncConfig", R"([{},{"nat_type":-1}])",
         pair_of(
             kDefaultConfig,
             R"({"rendezvous_server":"","nat_type":-1,"serial":0,"unlock_pin":"","trusted_devices":"","socks":null,"options":{}})")},
        {"SyncConfig", R"([{"key_confirmed":"true","id":5,"password":null,"key_pair":"k"},{}])",
         kDefaults},
        {"SyncConfig", R"([{"keys_confirmed":{"k":true,"k":false}},{}])",
         pair_of(
             R"({"enc_id":"","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{"k":false}})",
             kDefaultConfig2)},
        {"SyncConfig", R"([{},{"options":{"a":"1","a":"2"}}])",
         pair_of(
             kDefaultConfig,
             R"({"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","trusted_devices":"","socks":null,"options":{"a":"2"}})")},
        // A wrong array or object: the default inside a held value, a rejection in the text.
        {"SyncConfig", R"([{"key_pair":{}},{}])", R, kDefaults},
        {"SyncConfig", R"([{"key_pair":[[1,2]]},{}])", R, kDefaults},
        {"SyncConfig", R"([{"key_pair":[[1,2],[256]]},{}])", R, kDefaults},
        {"SyncConfig", R"([{"id":5,"key_confirmed":"Y","key_pair":[[1,2]]},{}])", R, kDefaults},
        {"SyncConfig", R"([{"keys_confirmed":{"k":true,"j":1}},{}])", R, kDefaults},
        {"SyncConfig", R"([{"salt":["s"]},{}])", R, kDefaults},
        {"SyncConfig", R"([{},{"options":{"a":"1","b":2}}])", R, kDefaults},
        {"SyncConfig", R"([{},{"serial":{}}])", R, kDefaults},
    });
}

// A lenient field must get past a number that it cannot use, even one that does not fit a double.
// The cursor coordinates refuse 1e400, while here it only leads to the default, whether the field
// wanted a number, a text or a boolean.
TEST(SyncConfigContent, AnyNumberInALenientFieldGivesItsDefault) {
    // Four hundred nines are far above the largest double, about 1.8e308, and are written without
    // a point or exponent, so this tries the path for integers as well as the one for 1e400.
    const std::string huge_integer = std::string(400, '9');
    const std::string empty_socks = R"({"proxy":"","username":"","password":""})";
    // The last value, 1e-400, is too small for a double and not too large. It has to end in the
    // default like the others.
    for (const std::string& number : {std::string("1e400"), std::string("-1e400"), huge_integer,
                                      "-" + huge_integer, std::string("1e-400")}) {
        // The number is inserted without quotes, so it is read as a JSON number and not as a text.
        expect_contents({
            {"SyncConfig", R"([{},{"nat_type":)" + number + R"(,"serial":)" + number + "}]",
             kDefaults},
            {"SyncConfig", R"([{"id":)" + number + R"(,"key_confirmed":)" + number + "},{}]",
             kDefaults},
            {"Socks", R"({"proxy":)" + number + "}", empty_socks},
            {"Socks", "[" + number + "]", empty_socks},
        });
    }
    // A lone surrogate is no text of any kind: it rejects in a lenient field too.
    expect_contents({
        {"SyncConfig", R"([{"id":"\ud800"},{}])", R},
        {"SyncConfig", R"([{},{"nat_type":"\udc00"}])", R},
    });
}

// The proxy record as a whole is not lenient, although its fields are: null means there is none,
// {} and [] mean a record with three empty texts, and 5, "x" or true make the entire value
// refused. The output keeps null and the empty record apart, so the two must not be merged into
// one default.
TEST(SyncConfigContent, ProxySettingsInsideConfig2) {
    // Builds the second record with defaults around the given proxy text, so that the rows differ
    // in that member alone.
    auto with_socks = [](const std::string& socks) {
        return R"({"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","trusted_devices":"","socks":)" +
               socks + R"(,"options":{}})";
    };
    const std::string empty_socks = with_socks(R"({"proxy":"","username":"","password":""})");
    expect_contents({
        {"SyncConfig", R"([{},{"socks":null}])", kDefaults},
        {"SyncConfig", R"([{},{"socks":{}}])", pair_of(kDefaultConfig, empty_socks)},
        {"SyncConfig", R"([{},{"socks":[]}])", pair_of(kDefaultConfig, empty_socks)},
        {"SyncConfig", R"([{},{"socks":{"proxy":"p"}}])",
         pair_of(kDefaultConfig, with_socks(R"({"proxy":"p","username":"","password":""})"))},
        {"SyncConfig", R"([{},{"socks":5}])", R},
        {"SyncConfig", R"([{},{"socks":"x"}])", R},
        {"SyncConfig", R"([{},{"socks":true}])", R},
        {"SyncConfig", R"([{},{"socks":{"proxy":"a","proxy":"b"}}])", R},
    });
}

// A null, a number or a boolean in place of one of the three texts gives an empty text, and the
// other fields keep their values. The array form may stop early, so ["p"] sets only the proxy, but
// a fourth value is refused. SocksWs is a pair of an optional Socks and a text, and that text is
// strict: [null,5] is refused where the same 5 as a password would become empty. Both places of
// the pair are needed, though the first may be null.
TEST(SocksContent, LenientTextsDefaultingToEmpty) {
    const std::string empty = R"({"proxy":"","username":"","password":""})";
    // Expected wherever only the proxy is usable: after a short array, after wrong single values
    // in the other two fields, and from a held value whose username is an object.
    const std::string p = R"({"proxy":"p","username":"","password":""})";
    expect_contents({
        {"Socks", "null", "null"},
        {"Socks", "{}", empty},
        {"Socks", "[]", empty},
        {"Socks", R"(["p"])", p},
        {"Socks", R"(["p","u","w"])", R"({"proxy":"p","username":"u","password":"w"})"},
        {"Socks", R"({"proxy":"p","username":null,"password":5})", p},
        {"Socks", R"({"proxy":null,"port":1080})", empty},
        {"Socks", R"([true,1.5,null])", empty},
        {"Socks", R"({"proxy":"p","proxy":"q"})", R},
        // Malformed tokens reject in both orders; a lenient field only forgives the wrong kind.
        {"Socks", R"({"proxy":"\ud800"})", R},
        {"Socks", R"(["a","b","c","d"])", R},
        {"Socks", R"("p")", R},
        {"Socks", "5", R},
        // An array or object in place of a text: empty in a held value, a rejection in the text.
        {"Socks", R"({"proxy":["p"]})", R, empty},
        {"Socks", R"({"proxy":"p","username":{}})", R, p},
        {"Socks", R"([["p"]])", R, empty},
        {"SocksWs", "null", "null"},
        {"SocksWs", R"([null,"Y"])", R"([null,"Y"])"},
        {"SocksWs", R"([null,"x"])", R"([null,"x"])"},
        {"SocksWs", R"([{"proxy":"p"},"x"])", R"([{"proxy":"p","username":"","password":""},"x"])"},
        {"SocksWs", R"([{"proxy":"p"}])", R},
        {"SocksWs", R"([{"proxy":"p"},5])", R},
        {"SocksWs", R"([null,5])", R},
        {"SocksWs", R"(["x"])", R},
        {"SocksWs", R"([5,"x"])", R},
        {"SocksWs", R"([null,"x",null])", R},
    });
}

}  // namespace
