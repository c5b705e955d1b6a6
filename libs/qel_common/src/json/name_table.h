#pragma once
// Exact, case-sensitive lookup of a name among a fixed list: a hash table built at compile time,
// so that a lookup hashes the name once and compares it with at most a few candidates. The index
// returned is the name's position in the list.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qel_common::json {

template <std::size_t N>
class NameTable {
  public:
    constexpr explicit NameTable(const std::array<std::string_view, N>& names) : names_(names) {
        for (std::size_t i = 0; i < N; ++i) {
            std::size_t slot = hash(names_[i]) & kMask;
            while (slots_[slot] != 0) {
                slot = (slot + 1) & kMask;
            }
            slots_[slot] = static_cast<std::uint16_t>(i + 1);
        }
    }

    bool find(std::string_view name, std::size_t& index) const {
        std::size_t slot = hash(name) & kMask;
        while (std::uint16_t entry = slots_[slot]) {
            if (names_[entry - 1] == name) {
                index = entry - 1;
                return true;
            }
            slot = (slot + 1) & kMask;
        }
        return false;
    }

    constexpr std::string_view name(std::size_t index) const { return names_[index]; }
    static constexpr std::size_t size() { return N; }

  private:
    // A power of two at least four times the number of names keeps the probe chains short.
    static constexpr std::size_t kSlots = [] {
        std::size_t s = 4;
        while (s < 4 * N)
            s *= 2;
        return s;
    }();
    static constexpr std::size_t kMask = kSlots - 1;

    // FNV-1a.
    static constexpr std::uint32_t hash(std::string_view s) {
        std::uint32_t h = 2166136261u;
        for (char c : s) {
            h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
        }
        return h;
    }

    std::array<std::string_view, N> names_;
    std::array<std::uint16_t, kSlots> slots_{};  // name position + 1; 0 for an empty slot
};

}  // namespace qel_common::json
