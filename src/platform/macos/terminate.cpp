#include "src/platform/macos/terminate.h"

#include "platform/src/appkit/application.h"

namespace libkorvel::platform::macos {

void terminate_application() {
    ::platform::appkit::terminate_shared_application();
}

}  // namespace libkorvel::platform::macos
