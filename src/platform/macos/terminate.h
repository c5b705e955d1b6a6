#pragma once
// Asking the application object to terminate, the last step before a relaunched GUI takes over.

namespace libkorvel::platform::macos {

// Sends "terminate:" to the shared application; returns when the platform lets the call return.
void terminate_application();

}  // namespace libkorvel::platform::macos
