/*
 * Plays back input sources that tests script and records how callers use them. A test stores a
 * ScriptedSource under a lookup kind; copy_current_input_source wraps it in a counted handle,
 * unicode_key_layout_data turns the handle into a layout pointer, and translate_key finds the
 * source again from that pointer. The one Script object holds this state except for the live
 * count, and each function that uses it takes its mutex first.
 */
#include "osapi/src/text_input_sources/text_input_sources.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace osapi::text_input_sources {

namespace {

constexpr std::int32_t kParamError = -50;

// Counts InputSource::Data objects, not handles: copying an InputSource shares its Data and leaves
// the number alone. It is atomic because handles come to an end without the Script lock.
std::atomic<std::int64_t> live_sources{0};

struct Script {
    std::mutex mutex;
    std::map<CurrentSource, std::shared_ptr<const ScriptedSource>> current;
    // Every scripted source stays until reset, so a layout pointer never names two of them.
    std::vector<std::shared_ptr<const ScriptedSource>> known;
    std::uint32_t keyboard_type = 40;
    std::vector<TranslateCall> calls;
    std::vector<CurrentSource> lookups;
};

Script& script() {
    static Script s;
    return s;
}

// The address of the scripted source serves as its layout pointer. It is a token to compare, not
// layout bytes to read; translate_key looks it up in Script::known.
const std::uint8_t* layout_pointer(const ScriptedSource& source) {
    return reinterpret_cast<const std::uint8_t*>(&source);
}

}  // namespace

struct InputSource::Data {
    explicit Data(std::shared_ptr<const ScriptedSource> s) : scripted(std::move(s)) {
        live_sources.fetch_add(1);
    }
    ~Data() { live_sources.fetch_sub(1); }
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;
    std::shared_ptr<const ScriptedSource> scripted;
};

struct InputSourceAccess {
    static const ScriptedSource* scripted(const InputSource& source) {
        return source.data_ ? source.data_->scripted.get() : nullptr;
    }
    static InputSource make(std::shared_ptr<const ScriptedSource> scripted) {
        InputSource source;
        source.data_ = std::make_shared<const InputSource::Data>(std::move(scripted));
        return source;
    }
};

InputSource copy_current_input_source(CurrentSource which) {
    Script& s = script();
    std::lock_guard lock(s.mutex);
    // Recorded before the search, so a lookup that finds nothing is listed too.
    s.lookups.push_back(which);
    auto it = s.current.find(which);
    if (it == s.current.end())
        return {};
    return InputSourceAccess::make(it->second);
}

std::optional<KeyLayoutData> unicode_key_layout_data(const InputSource& source) {
    const ScriptedSource* scripted = InputSourceAccess::scripted(source);
    if (scripted == nullptr || !scripted->layout)
        return std::nullopt;
    // No layout property gives none, while null_layout_bytes gives a value whose pointer is null;
    // callers have to tell the two apart.
    return KeyLayoutData{scripted->null_layout_bytes ? nullptr : layout_pointer(*scripted)};
}

bool copy_input_source_id(const InputSource& source, std::span<char> buffer) {
    const ScriptedSource* scripted = InputSourceAccess::scripted(source);
    // An ID of 4 bytes needs a buffer of 5; with 4, nothing is written.
    if (scripted == nullptr || !scripted->id || scripted->id->size() + 1 > buffer.size())
        return false;
    std::memcpy(buffer.data(), scripted->id->data(), scripted->id->size());
    buffer[scripted->id->size()] = '\0';
    return true;
}

std::uint32_t keyboard_type() {
    Script& s = script();
    std::lock_guard lock(s.mutex);
    return s.keyboard_type;
}

// Key action, modifiers and keyboard type are recorded but do not change the result. With key 1
// scripted as a dead key holding ^ and key 2 typing a, pressing 1 stores ^ in the state and types
// nothing; pressing 2 then types ^a and sets the state back to 0.
std::int32_t translate_key(const std::uint8_t* layout, std::uint16_t key_code,
                           std::uint16_t key_action, std::uint32_t modifier_state,
                           std::uint32_t keyboard_type, std::uint32_t options,
                           std::uint32_t* dead_key_state, std::size_t max_length,
                           std::size_t* actual_length, char16_t* units) {
    Script& s = script();
    std::lock_guard lock(s.mutex);
    const auto known = std::find_if(s.known.begin(), s.known.end(), [&](const auto& source) {
        return layout != nullptr && layout_pointer(*source) == layout;
    });
    TranslateCall call{};
    call.layout_id = known == s.known.end() ? std::nullopt : (*known)->id;
    call.key_code = key_code;
    call.key_action = key_action;
    call.modifier_state = modifier_state;
    call.keyboard_type = keyboard_type;
    call.options = options;
    call.dead_key_state = dead_key_state ? *dead_key_state : 0;
    call.max_length = max_length;
    // Recorded before the arguments are checked, so a call refused with kParamError shows up as
    // well.
    s.calls.push_back(call);

    if (known == s.known.end() || !(*known)->layout || dead_key_state == nullptr ||
        actual_length == nullptr || units == nullptr)
        return kParamError;
    const ScriptedLayout& scripted = *(*known)->layout;

    std::u16string typed;
    const auto dead = scripted.dead_keys.find(key_code);
    const bool pending = *dead_key_state != 0;
    if (dead != scripted.dead_keys.end()) {
        // A pending accent is typed first, even under NoDeadKeys; the new key's own accent is then
        // neither typed nor stored.
        if (pending) {
            typed.push_back(static_cast<char16_t>(*dead_key_state));
            *dead_key_state = 0;
        } else if (options & kTranslateNoDeadKeysMask) {
            typed.push_back(dead->second);
        } else {
            *dead_key_state = dead->second;
        }
    } else {
        if (pending) {
            typed.push_back(static_cast<char16_t>(*dead_key_state));
            *dead_key_state = 0;
        }
        if (auto key = scripted.keys.find(key_code); key != scripted.keys.end())
            typed += key->second;
    }
    // Units beyond max_length are dropped, not kept for the next call: ^a with a limit of 1 types
    // ^, and the state is already cleared.
    const std::size_t length = std::min(typed.size(), max_length);
    std::copy_n(typed.begin(), length, units);
    *actual_length = length;
    return 0;
}

void set_current_input_source_for_tests(CurrentSource which, std::optional<ScriptedSource> source) {
    Script& s = script();
    std::lock_guard lock(s.mutex);
    if (!source) {
        s.current.erase(which);
        return;
    }
    auto shared = std::make_shared<const ScriptedSource>(std::move(*source));
    s.known.push_back(shared);
    s.current[which] = std::move(shared);
}

void set_keyboard_type_for_tests(std::uint32_t type) {
    Script& s = script();
    std::lock_guard lock(s.mutex);
    s.keyboard_type = type;
}

std::vector<TranslateCall> translate_calls_for_tests() {
    Script& s = script();
    std::lock_guard lock(s.mutex);
    return s.calls;
}

std::vector<CurrentSource> lookups_for_tests() {
    Script& s = script();
    std::lock_guard lock(s.mutex);
    return s.lookups;
}

std::int64_t live_input_sources_for_tests() {
    return live_sources.load();
}

// Handles still held keep their scripted source and stay in the live count, but translate_key no
// longer finds their layout pointers and refuses them.
void reset_input_sources_for_tests() {
    Script& s = script();
    std::lock_guard lock(s.mutex);
    s.current.clear();
    s.known.clear();
    s.keyboard_type = 40;
    s.calls.clear();
    s.lookups.clear();
}

}  // namespace osapi::text_input_sources
