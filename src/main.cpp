// The service process: platform start-up, then the service's own body.
#include <pthread.h>
#include <signal.h>

#include "src/platform/macos/service_main.h"

int main() {
    // A client that goes away mid-reply must cost a failed write, not the process.
    ::signal(SIGPIPE, SIG_IGN);
    ::pthread_setname_np(::pthread_self(), "main");
    libkorvel::platform::macos::run_service_process();
    return 0;
}
