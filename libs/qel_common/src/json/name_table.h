#pragma once
// Exact, case-sensitive lookup of a name among a fixed list, by binary search over a table
// sorted at compile time. The index returned is the name's position in the list.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace qel_common::json {

template <std::size_t N>
class NameTable {
  public:
    constexpr explicit NameTable(const std::array<std::string_view, N>& names) : names_(names) {
        for (std::size_t i = 0; i < N; ++i) {
            order_[i] = i;
        }
        std::sort(order_.begin(), order_.end(),
                  [&](std::size_t a, std::size_t b) { return names_[a] < names_[b]; });
    }

    bool find(std::string_view name, std::size_t& index) const {
        std::size_t lo = 0;
        std::size_t hi = N;
        while (lo < hi) {
            std::size_t mid = (lo + hi) / 2;
            std::string_view candidate = names_[order_[mid]];
            int c = name.compare(candidate);
            if (c == 0) {
                index = order_[mid];
                return true;
            }
            if (c < 0) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        return false;
    }

    constexpr std::string_view name(std::size_t index) const { return names_[index]; }
    static constexpr std::size_t size() { return N; }

  private:
    std::array<std::string_view, N> names_;
    std::array<std::size_t, N> order_{};
};

}  // namespace qel_common::json
