#pragma once
// Text Input Sources and Unicode key translation: the user's current input sources, the Unicode
// keyboard-layout data and ID of a source, the keyboard type, and the translation of one key code
// through a layout. Input sources are reference-counted objects; a null handle stands for a
// lookup that found none.
//
// The stand-in serves scripted sources and layouts (ID, what each key code types, dead keys) that
// tests set, counts the sources alive, and records every lookup and translation with its
// parameters.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace osapi::text_input_sources {

// The three current-source lookups.
enum class CurrentSource {
    Keyboard,                    // the current keyboard input source
    KeyboardLayout,              // the current keyboard layout input source
    AsciiCapableKeyboardLayout,  // the current ASCII-capable keyboard layout input source
};

class InputSource {
  public:
    InputSource() = default;
    explicit operator bool() const { return data_ != nullptr; }

    struct Data;

  private:
    friend struct InputSourceAccess;
    std::shared_ptr<const Data> data_;
};

// A copy of the current source of that kind; null when there is none.
InputSource copy_current_input_source(CurrentSource which);

// The source's Unicode key-layout data property: none when the source has no such property.
// The byte pointer may still be null; it stays valid while the source lives.
struct KeyLayoutData {
    const std::uint8_t* bytes = nullptr;
};
std::optional<KeyLayoutData> unicode_key_layout_data(const InputSource& source);

// Copies the source's ID property as UTF-8 with a terminating zero into the buffer. False when the
// source has no ID or it does not fit with its zero; the buffer's content is then unspecified.
bool copy_input_source_id(const InputSource& source, std::span<char> buffer);

// The keyboard type of the keyboard in use.
std::uint32_t keyboard_type();

// Key actions and option bits of `translate_key`.
inline constexpr std::uint16_t kKeyActionDown = 0;
inline constexpr std::uint16_t kKeyActionUp = 1;
inline constexpr std::uint16_t kKeyActionAutoKey = 2;
inline constexpr std::uint16_t kKeyActionDisplay = 3;
inline constexpr std::uint32_t kTranslateNoDeadKeysMask = 1;

// Translates a key code through a layout as typed with the modifier state: writes at most
// `max_length` UTF-16 units to `units` and their number to `*actual_length`. `*dead_key_state`
// carries a pending dead key from one call to the next (0: none). Returns the platform's status,
// 0 for success.
std::int32_t translate_key(const std::uint8_t* layout, std::uint16_t key_code,
                           std::uint16_t key_action, std::uint32_t modifier_state,
                           std::uint32_t keyboard_type, std::uint32_t options,
                           std::uint32_t* dead_key_state, std::size_t max_length,
                           std::size_t* actual_length, char16_t* units);

// --- Test hooks ----------------------------------------------------------------------------

// What a scripted layout types for each key code without modifiers. A code that is neither in
// `keys` nor in `dead_keys` types nothing.
struct ScriptedLayout {
    // The units a key types (lone surrogates allowed, to script invalid output).
    std::map<std::uint16_t, std::u16string> keys;
    // Dead keys with the accent they hold: the key types nothing and leaves a pending dead key;
    // the next key then types the accent followed by its own units (no composition), or, when it
    // is itself a dead key, the accent alone. The NoDeadKeys option types the accent at once.
    std::map<std::uint16_t, char16_t> dead_keys;
};

struct ScriptedSource {
    std::optional<std::string> id;  // raw bytes, need not be valid UTF-8; none: no ID property
    std::optional<ScriptedLayout> layout;  // none: no layout-data property
    bool null_layout_bytes = false;        // the property exists but its byte pointer is null
};

// The source each lookup answers with from now on; none: the lookup finds nothing.
void set_current_input_source_for_tests(CurrentSource which, std::optional<ScriptedSource> source);
void set_keyboard_type_for_tests(std::uint32_t type);

struct TranslateCall {
    std::optional<std::string> layout_id;  // the scripted source whose layout was passed
    std::uint16_t key_code;
    std::uint16_t key_action;
    std::uint32_t modifier_state;
    std::uint32_t keyboard_type;
    std::uint32_t options;
    std::uint32_t dead_key_state;  // as passed in
    std::size_t max_length;
};
std::vector<TranslateCall> translate_calls_for_tests();
std::vector<CurrentSource> lookups_for_tests();
std::int64_t live_input_sources_for_tests();

// No current sources, keyboard type 40, empty records.
void reset_input_sources_for_tests();

}  // namespace osapi::text_input_sources
