#pragma once
// A string literal usable as a template argument, so that a variant's name is part of its type.

#include <cstddef>
#include <string_view>

namespace qel_common::json {

template <std::size_t N>
struct FixedString {
    char chars[N]{};
    constexpr FixedString(const char (&text)[N]) {
        for (std::size_t i = 0; i < N; ++i) {
            chars[i] = text[i];
        }
    }
    constexpr std::string_view view() const { return {chars, N - 1}; }
};

}  // namespace qel_common::json
