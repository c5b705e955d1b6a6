#include "src/probes/rendezvous_connection.h"

#include "qel_common/src/proxy/proxy_connect.h"
#include "qel_common/src/socket_client/address_text.h"
#include "qel_common/src/tcp/framed_tcp_stream.h"

namespace libkorvel::common {

using boost::asio::awaitable;
using boost::asio::ip::tcp;
using qel_common::Bytes;
using qel_common::ByteView;
using qel_common::Result;

namespace {

// The longest reply a probe reads: a server that announces more ends the exchange like one whose
// reply does not decode, and nothing of it is buffered.
constexpr size_t kMaxReplyLength = 64 * 1024;

// The probes' view of the transport's framed stream: frames are copied out of the stream's
// buffer, since a probe keeps a reply while it reads the next one.
class TransportRendezvousStream final : public RendezvousStream {
  public:
    explicit TransportRendezvousStream(qel_common::tcp::FramedTcpStream stream)
        : stream_(std::move(stream)) {
        stream_.set_max_frame_length(kMaxReplyLength);
    }

    awaitable<Result<void>> send_frame(ByteView payload) override {
        co_return co_await stream_.send_frame_bytes(payload);
    }

    awaitable<std::optional<Result<Bytes>>> next_frame() override {
        auto next = co_await stream_.next_tcp_frame();
        if (!next.ok())
            co_return Result<Bytes>(std::move(next).error());
        if (!*next)
            co_return std::nullopt;
        co_return Result<Bytes>(qel_common::to_bytes(**next));
    }

    tcp::endpoint local_address() const override { return stream_.local_address(); }

  private:
    qel_common::tcp::FramedTcpStream stream_;
};

}  // namespace

awaitable<RendezvousStreamResult> connect_rendezvous(std::optional<tcp::endpoint> local,
                                                     std::string target, uint64_t limit_ms) {
    auto connected =
        co_await qel_common::proxy::connect_via_proxy_or_direct(std::move(target), local, limit_ms);
    if (!connected.ok())
        co_return std::move(connected).error();
    co_return RendezvousStreamResult(
        std::make_unique<TransportRendezvousStream>(std::move(connected).value()));
}

}  // namespace libkorvel::common
