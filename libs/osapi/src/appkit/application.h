#pragma once
// The shared application object of AppKit and its "terminate:" message. On macOS the message may
// end the process inside the call; this build has no application object, so the stand-in records
// each request and returns, and tests read the record.

#include <cstdint>

namespace osapi::appkit {

// Sends "terminate:" with a nil sender to the shared application object.
void terminate_shared_application();

// Stand-in only: how many terminate requests this process has made.
uint64_t terminate_requests_for_tests();

}  // namespace osapi::appkit
