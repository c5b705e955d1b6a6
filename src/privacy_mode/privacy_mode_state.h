#pragma once
// The result states of switching privacy mode off, in declaration order; carried by the
// `PrivacyModeState` message and handed to the privacy-mode backend when it is switched off.

#include <cstdint>

namespace libkorvel::ipc {

enum class PrivacyModeState : uint8_t { OffSucceeded = 0, OffByPeer = 1, OffUnknown = 2 };

}  // namespace libkorvel::ipc
