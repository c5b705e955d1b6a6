/*
 * Keeps a mutex-guarded device record and an atomic restart flag, each a function-local static
 * built on first use. A changed voice-call input is stored first and the flag raised afterwards,
 * so code that reacts to the flag finds the new device already recorded.
 */
#include "src/server/audio_service/audio_restart.h"

#include <mutex>

#include "qel_common/src/log.h"

namespace libkorvel::server::audio_service {

constexpr std::string_view LOG_TARGET = "libkorvel::server::audio_service";

namespace {

struct VoiceCallInputRecord {
    std::mutex mutex;
    std::optional<std::string> value;
};

VoiceCallInputRecord& voice_call_input_record() {
    static VoiceCallInputRecord record;
    return record;
}

}  // namespace

std::atomic<bool>& audio_restart_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

void request_audio_restart() {
    QLOG_INFO("restart the audio service, freezing now...");
    audio_restart_flag().store(true);
}

void set_voice_call_input(std::optional<std::string> value) {
    auto& record = voice_call_input_record();
    {
        std::lock_guard lock(record.mutex);
        // Optionals compare by presence before content, so going from absent to an empty string
        // counts as a change.
        if (record.value == value)
            return;
    }
    {
        std::lock_guard lock(record.mutex);
        record.value = std::move(value);
    }
    request_audio_restart();
}

std::optional<std::string> current_voice_call_input() {
    auto& record = voice_call_input_record();
    std::lock_guard lock(record.mutex);
    return record.value;
}

}  // namespace libkorvel::server::audio_service
