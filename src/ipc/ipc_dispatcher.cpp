#include "src/ipc/ipc_dispatcher.h"

namespace libkorvel::ipc {

boost::asio::awaitable<void> dispatch_ipc_message(Data message, IpcConnection& connection) {
    // SEAM: placeholder until the dispatcher lands; the message is dropped without a reply.
    (void)message;
    (void)connection;
    co_return;
}

}  // namespace libkorvel::ipc
