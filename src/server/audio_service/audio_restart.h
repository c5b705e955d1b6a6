#pragma once
// The flag that asks the product's audio service to restart, and the audio service's record of
// the device chosen for voice calls. Nothing in this service reads the flag or clears it.

#include <atomic>
#include <optional>
#include <string>

namespace libkorvel::server::audio_service {

std::atomic<bool>& audio_restart_flag();

// Logs "restart the audio service, freezing now..." and sets the flag.
void request_audio_restart();

// Records the voice-call input; when it differs from the record (absent and present differ),
// replaces it and asks for an audio restart. The same value again does nothing.
void set_voice_call_input(std::optional<std::string> value);

// A copy of the record, absent until something was recorded.
std::optional<std::string> current_voice_call_input();

}  // namespace libkorvel::server::audio_service
