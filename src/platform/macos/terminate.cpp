#include "src/platform/macos/terminate.h"

#include "osapi/src/appkit/application.h"

namespace libkorvel::platform::macos {

void terminate_application() {
    ::osapi::appkit::terminate_shared_application();
}

}  // namespace libkorvel::platform::macos
