#include "movra/src/macos/layout_key_map.h"

#include <array>
#include <span>
#include <string>

#include "movra/src/macos/input_simulator.h"
#include "osapi/src/text_input_sources/text_input_sources.h"
#include "qel_common/src/log.h"
#include "qel_common/src/utf8.h"

namespace movra::macos::macos_impl {

constexpr std::string_view LOG_TARGET = "movra::macos::macos_impl";

namespace tis = ::osapi::text_input_sources;

namespace {

constexpr std::uint32_t kTranslateOptions = 0x80000000;
constexpr std::size_t kMaxUnits = 4;
// The ID's UTF-8 form with its terminating zero must fit this buffer.
constexpr std::size_t kIdBufferSize = 255;

// The first character of UTF-16 text; none when the units are not valid UTF-16.
std::optional<char32_t> first_character(std::span<const char16_t> units) {
    std::optional<char32_t> first;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        char32_t character = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
                return std::nullopt;
            character = 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return std::nullopt;
        }
        if (!first)
            first = character;
    }
    return first;
}

// The first current source, in the platform's order, that carries Unicode layout data.
std::optional<std::pair<tis::InputSource, tis::KeyLayoutData>> source_with_layout_data() {
    for (tis::CurrentSource which :
         {tis::CurrentSource::Keyboard, tis::CurrentSource::KeyboardLayout,
          tis::CurrentSource::AsciiCapableKeyboardLayout}) {
        tis::InputSource source = tis::copy_current_input_source(which);
        if (!source)
            continue;
        if (auto data = tis::unicode_key_layout_data(source))
            return std::make_pair(std::move(source), *data);
    }
    return std::nullopt;
}

// The character through the current layout's map; none when no layout can be read or its map
// lacks the character.
std::optional<MacKeyCode> layout_key_code(InputSimulator& simulator, char32_t character) {
    auto found = source_with_layout_data();
    if (!found || found->second.bytes == nullptr)
        return std::nullopt;
    std::array<char, kIdBufferSize> buffer{};
    if (!tis::copy_input_source_id(found->first, buffer))
        return std::nullopt;
    const std::string_view id(buffer.data());
    if (!qel_common::is_valid_utf8(id))
        return std::nullopt;

    auto maps = simulator.layout_key_maps.find(id);
    if (maps == simulator.layout_key_maps.end()) {
        maps = simulator.layout_key_maps
                   .emplace(std::string(id), build_layout_key_map(id, found->second.bytes))
                   .first;
    }
    const auto code = maps->second.find(character);
    if (code == maps->second.end())
        return std::nullopt;
    return code->second;
}

bool bypasses_layout(char32_t character) {
    return character == '-' || character == '.' || character == '/' || character == '=' ||
           (character >= '0' && character <= '9');
}

}  // namespace

LayoutKeyMap build_layout_key_map(std::string_view id, const std::uint8_t* layout_data) {
    QLOG_INFO("Create keyboard map for {}", id);
    LayoutKeyMap map;
    for (std::uint16_t code = 0; code < 128; ++code) {
        const std::uint32_t keyboard_type = tis::keyboard_type();
        // A fresh dead-key state for every code: a dead key's pending accent would otherwise
        // make the next code type it, and the accent would map to that code.
        std::uint32_t dead_key_state = 0;
        std::array<char16_t, kMaxUnits> units{};
        std::size_t length = 0;
        (void)tis::translate_key(layout_data, code, tis::kKeyActionDisplay, 0, keyboard_type,
                                 kTranslateOptions, &dead_key_state, kMaxUnits, &length,
                                 units.data());
        if (length == 0)
            continue;
        const auto character = first_character(std::span(units).first(std::min(length, kMaxUnits)));
        if (character)
            map[*character] = code;
    }
    return map;
}

MacKeyCode char_to_mac_code(InputSimulator& simulator, char32_t character) {
    if (bypasses_layout(character))
        return fixed_ansi_key_code(character);
    if (auto code = layout_key_code(simulator, character))
        return *code;
    return fixed_ansi_key_code(character);
}

}  // namespace movra::macos::macos_impl
