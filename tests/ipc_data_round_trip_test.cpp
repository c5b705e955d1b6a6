// decode(encode(v)) == v over generated values of every variant, in all three forms a content
// can be sent in.

#include <gtest/gtest.h>

#include <string>

#include "src/ipc/data_json.h"
#include "tests/ipc_data_test_support.h"
#include "tests/ipc_value_generator.h"

// Supplies an empty content for Deferred. check_variant() skips such variants, so it is never
// compared. The specialization must stand before the first use that would instantiate the
// template.
template <>
struct korvel::testing::Generator<libkorvel::ipc::Deferred> {
    static libkorvel::ipc::DeferredContent make(Rng&) { return {}; }
};

namespace {

using libkorvel::ipc::Data;
using libkorvel::ipc::DataShape;
namespace json = qel_common::json;

template <typename Shape>
constexpr bool kReadable = !std::is_same_v<Shape, libkorvel::ipc::Deferred> &&
                           !std::is_same_v<Shape, json::Optional<libkorvel::ipc::Deferred>>;

template <std::size_t I>
void check_variant(korvel::testing::Rng& rng, int rounds) {
    using A = std::variant_alternative_t<I, Data>;
    using Shape = typename A::shape;
    // Decided at compile time, so the comparison code is not instantiated for a variant whose
    // shape is Deferred or an optional Deferred.
    if constexpr (kReadable<Shape>) {
        for (int round = 0; round < rounds; ++round) {
            Data value = korvel::testing::VariantGenerator<Data>::make_at(rng, I);
            const std::string text = libkorvel::ipc::encode_data_json(value);
            auto back = libkorvel::ipc::decode_data_message(text);
            ASSERT_TRUE(back) << text;
            ASSERT_TRUE(*back == value) << text;

            // The two other forms need a content text to place, so variants whose missing content
            // is Unit are checked only in the writer's own form.
            if constexpr (A::missing_content != json::MissingContent::Unit) {
                std::string content;
                json::JsonWriter w(content);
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

// Runs the variants in index order on one generator. A failed assertion leaves only that variant's
// check_variant(), so the remaining ones are still tried.
template <std::size_t... I>
void check_all(korvel::testing::Rng& rng, int rounds, std::index_sequence<I...>) {
    (check_variant<I>(rng, rounds), ...);
}

TEST(DataRoundTrip, EveryVariantReadsBackWhatWasWritten) {
    // The fixed seed makes the generated values, and so a failure, repeatable.
    korvel::testing::Rng rng(20240611);
    check_all(rng, 200, std::make_index_sequence<std::variant_size_v<Data>>{});
}

}  // namespace
