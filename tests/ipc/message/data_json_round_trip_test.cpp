// decode(encode(v)) == v over generated values of every variant, in all three forms a content
// can be sent in.

#include <gtest/gtest.h>

#include <string>

#include "src/ipc/message/data_json.h"
#include "tests/ipc/message/data_json_test_support.h"
#include "tests/ipc/message/data_value_generator.h"

// The explicit specialisation has to be declared before check_variant causes a generator for this
// shape to be instantiated, so it stands above the tests.
template <>
struct korvel::testing::Generator<libkorvel::ipc::KeyboardKeyShape> {
    static movra::KeyboardKey make(Rng& rng) {
        // Mixes characters that need escaping with two-, three- and four-byte UTF-8 and the NUL
        // character.
        static constexpr char32_t kCharacters[] = {U'a',      U'"',          U'\\', U'\n',
                                                   U'\u00e9', U'\U0001F600', U'\0', U'\uFFFF'};
        std::size_t index = below(rng, movra::kKeyCount);
        // The cast needs the Key values to run without gaps from 0 to kKeyCount - 1.
        auto key = static_cast<movra::Key>(index);
        // Layout and Raw carry a payload, so they are built through their own factories; the
        // remaining keys are fully described by the enumerator.
        if (key == movra::Key::Layout) {
            return movra::KeyboardKey::layout(kCharacters[below(rng, std::size(kCharacters))]);
        }
        if (key == movra::Key::Raw) {
            // Keeps the low 16 bits of the draw, so the whole range of the code can occur.
            return movra::KeyboardKey::raw(static_cast<std::uint16_t>(rng()));
        }
        return movra::KeyboardKey::named(key);
    }
};

template <>
struct korvel::testing::Generator<libkorvel::ipc::MouseButtonShape> {
    static movra::MouseButton make(Rng& rng) {
        // The size of the name table serves as the number of buttons, so the table needs one entry
        // per enumerator, counted from 0.
        return static_cast<movra::MouseButton>(below(rng, movra::kMouseButtonNames.size()));
    }
};

namespace {

using libkorvel::ipc::Data;
using libkorvel::ipc::DataShape;
namespace json = qel_common::json;

// A failed ASSERT returns from this function only, and check_all then goes on to the next variant
// with the engine wherever the failure left it.
template <std::size_t I>
void check_variant(korvel::testing::Rng& rng, int rounds) {
    using A = std::variant_alternative_t<I, Data>;
    using Shape = typename A::shape;
    {
        for (int round = 0; round < rounds; ++round) {
            Data value = korvel::testing::VariantGenerator<Data>::make_at(rng, I);
            const std::string text = libkorvel::ipc::encode_data_json(value);
            auto back = libkorvel::ipc::decode_data_message(text);
            ASSERT_TRUE(back) << text;
            ASSERT_TRUE(*back == value) << text;

            // A variant whose missing content means Unit has no content to move around, so only
            // the text from the encoder is tried.
            if constexpr (A::missing_content != json::MissingContent::Unit) {
                std::string content;
                json::JsonWriter w(content);
                // Writes the bare content without its envelope. For ClickTime with -1 that is -1,
                // which becomes {"c":-1,"t":"ClickTime"} and then ["ClickTime",-1].
                Shape::write(w, std::get<I>(value).value);
                for (const std::string& form : {korvel::testing::content_first(A::name, content),
                                                korvel::testing::array_form(A::name, content)}) {
                    auto other = libkorvel::ipc::decode_data_message(form);
                    ASSERT_TRUE(other) << form;
                    ASSERT_TRUE(*other == value) << form;
                }
            }
        }
    }
}

// The comma fold runs the variants from left to right, so each one draws from the shared engine at
// a fixed point in the sequence.
template <std::size_t... I>
void check_all(korvel::testing::Rng& rng, int rounds, std::index_sequence<I...>) {
    (check_variant<I>(rng, rounds), ...);
}

TEST(DataRoundTrip, EveryVariantReadsBackWhatWasWritten) {
    // The fixed seed makes a failure repeatable with the same build.
    korvel::testing::Rng rng(20240611);
    check_all(rng, 200, std::make_index_sequence<std::variant_size_v<Data>>{});
}

}  // namespace
