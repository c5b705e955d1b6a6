#include "qel_common/src/websocket/websocket_transport.h"
#include "qel_common/src/run_on_own_thread.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "qel_common/src/io/socket_io.h"
#include "qel_common/src/log.h"
#include "qel_common/src/tcp/socket_factory.h"
#include "qel_common/src/tls/native_tls.h"
#include "qel_common/src/verifier/client_tls_config.h"

namespace qel_common::websocket {

constexpr std::string_view LOG_TARGET = "qel_common::websocket";

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using asio::awaitable;
using io::kAwait;
using tls::TlsType;

namespace {

struct Request {
    std::string host;         // to resolve, without brackets
    std::string server_name;  // for TLS
    uint16_t port = 0;
    std::string host_header;  // host and port as written
    std::string target;       // path and query
    bool secure = false;
};

// The opening request of a URL as the websocket client builds it.
Result<Request> request_from_url(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed)
        return Error(ErrorKind::InvalidInput,
                     fmt::format("URL error: {}", parsed.error().message()));
    const auto scheme = parsed->scheme();
    if (scheme != "ws" && scheme != "wss")
        return Error(ErrorKind::InvalidInput, "URL error: URL scheme not supported");
    if (!parsed->has_authority() || parsed->encoded_host().empty())
        return Error(ErrorKind::InvalidInput, "URL error: no host name in the URL");
    Request request;
    request.secure = scheme == "wss";
    if (parsed->host_type() == boost::urls::host_type::ipv6)
        request.host = parsed->host_ipv6_address().to_string();
    else
        request.host = std::string(parsed->encoded_host());
    request.server_name = request.host;
    request.port = request.secure ? 443 : 80;
    if (parsed->has_port() && !parsed->port().empty()) {
        const auto number = parsed->port_number();
        // port_number gives 0 for digits that do not fit 16 bits. The text tells the two cases
        // apart: `:70000` is an error, `:0` passes.
        if (number == 0 && parsed->port() != "0")
            return Error(ErrorKind::InvalidInput, "URL error: invalid port number");
        request.port = number;
    }
    // Taken from the URL and not from `port`, so a default port that was not written stays out of
    // the header.
    request.host_header = std::string(parsed->encoded_host_and_port());
    request.target = std::string(parsed->encoded_path());
    if (request.target.empty())
        request.target = "/";
    if (parsed->has_query())
        request.target += "?" + std::string(parsed->encoded_query());
    return request;
}

Error beast_error(const boost::system::error_code& ec) {
    return Error(ErrorKind::Other, ec.message());
}

// The websocket client adds no header beyond the protocol's own.
template <typename Stream>
void plain_request(Stream& stream) {
    // Has to be set before async_handshake, because the decorator runs while the upgrade request
    // is being built.
    stream.set_option(ws::stream_base::decorator(
        [](ws::request_type& request) { request.erase(beast::http::field::user_agent); }));
}

awaitable<Result<std::vector<tcp::Endpoint>>> resolve(const Request& request) {
    co_return co_await tcp::resolve_async(request.host, request.port);
}

// Tries each address in turn on a socket of the transport's own (close-on-exec, as every
// descriptor of the process is; the library's range connect would open it without). The error of
// the last address, "not found" when there is none.
awaitable<Result<void>> connect_any(tcp::Socket& socket,
                                    const std::vector<tcp::Endpoint>& addresses) {
    Result<void> last = beast_error(asio::error::not_found);
    for (const tcp::Endpoint& address : addresses) {
        auto opened = io::open_socket<tcp::Socket>(socket.get_executor(), address.protocol());
        if (!opened.ok()) {
            last = std::move(opened).error();
            continue;
        }
        socket = std::move(*opened);
        auto [ec] = co_await socket.async_connect(address, kAwait);
        if (!ec)
            co_return ok_result();
        last = beast_error(ec);
    }
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return last;
}

awaitable<Result<WebSocketConnection>> open_plain(const Request& request) {
    auto addresses = co_await resolve(request);
    if (!addresses.ok())
        co_return std::move(addresses).error();
    auto stream = std::make_unique<PlainWebSocket>(co_await asio::this_coro::executor);
    if (auto connected =
            co_await connect_any(beast::get_lowest_layer(*stream).socket(), *addresses);
        !connected.ok())
        co_return std::move(connected).error();
    plain_request(*stream);
    auto [handshake_error] =
        co_await stream->async_handshake(request.host_header, request.target, kAwait);
    if (handshake_error)
        co_return beast_error(handshake_error);
    // There is no TLS context to keep alive for a plain stream, hence the null.
    co_return WebSocketConnection{nullptr, std::move(stream)};
}

awaitable<Result<WebSocketConnection>> open_tls(const Request& request,
                                                tls::SharedTlsConfig config) {
    auto addresses = co_await resolve(request);
    if (!addresses.ok())
        co_return std::move(addresses).error();
    // The asio context takes over one reference and frees it when destroyed. Without this extra
    // reference it would release the one that the shared config still holds.
    SSL_CTX_up_ref(config->context());
    auto context = std::make_shared<asio::ssl::context>(config->context());
    auto stream = std::make_unique<TlsWebSocket>(co_await asio::this_coro::executor, *context);
    // The session must be set up before the TLS handshake, which uses these settings. Doing it
    // before connecting also means that a failure here opens no connection.
    auto configured =
        config->configure_session(stream->next_layer().native_handle(), request.server_name);
    if (!configured.ok())
        co_return std::move(configured).error();
    if (auto connected =
            co_await connect_any(beast::get_lowest_layer(*stream).socket(), *addresses);
        !connected.ok())
        co_return std::move(connected).error();
    auto [tls_error] =
        co_await stream->next_layer().async_handshake(asio::ssl::stream_base::client, kAwait);
    if (tls_error) {
        std::string text = tls_error.message();
        // The handshake error alone says little about a rejected certificate; the verify result
        // names the reason. It is added only if the config verifies, as otherwise a recorded
        // result did not cause the failure.
        const long verify = SSL_get_verify_result(stream->next_layer().native_handle());
        if (verify != X509_V_OK && config->verifies())
            text = fmt::format("{}: {}", text, X509_verify_cert_error_string(verify));
        co_return Error(ErrorKind::Other, text);
    }
    plain_request(*stream);
    auto [handshake_error] =
        co_await stream->async_handshake(request.host_header, request.target, kAwait);
    if (handshake_error)
        co_return beast_error(handshake_error);
    // The context is declared before the stream in WebSocketConnection, so the stream is destroyed
    // first.
    co_return WebSocketConnection{std::move(context), std::move(stream)};
}

// Either an error that ends the chain at once, or the outcome of connecting.
struct AttemptOutcome {
    Result<WebSocketConnection> result;
    bool final = false;
};

awaitable<AttemptOutcome> one_attempt(const ConnectAttempt& attempt) {
    using namespace asio::experimental::awaitable_operators;
    tls::count_tls_attempt();
    auto request = request_from_url(attempt.url);
    if (!request.ok())
        co_return AttemptOutcome{std::move(request).error(), true};

    tls::SharedTlsConfig config;
    const bool accept_invalid = attempt.accept_invalid.value_or(false);
    if (attempt.tls_type == TlsType::NativeTls) {
        auto native = tls::native_tls_config(accept_invalid);
        if (!native.ok())
            co_return AttemptOutcome{std::move(native).error(), true};
        config = *native;
    } else if (attempt.tls_type == TlsType::BuiltinTls) {
        // Built off the runtime: other probes' connections go on meanwhile.
        std::function<Result<tls::SharedTlsConfig>()> build = [accept_invalid] {
            return verifier::client_tls_config(accept_invalid);
        };
        auto builtin = co_await run_on_own_thread(std::move(build));
        if (builtin.ok()) {
            config = *builtin;
        } else {
            QLOG_WARN("Failed to get client config: {}, fallback to default connector",
                      builtin.error().message());
            auto fallback = tls::native_tls_config(false);
            if (!fallback.ok())
                co_return AttemptOutcome{std::move(fallback).error(), false};
            config = *fallback;
        }
    }

    asio::steady_timer timer(co_await asio::this_coro::executor,
                             io::deadline_after(attempt.timeout_ms));
    // A ws:// URL gets a plain connection, whatever the attempt's type says.
    auto open = request->secure && config ? open_tls(*request, config) : open_plain(*request);
    auto first = co_await (std::move(open) || timer.async_wait(kAwait));
    if (first.index() == 1)
        co_return AttemptOutcome{io::deadline_elapsed(), true};
    co_return AttemptOutcome{std::move(std::get<0>(first)), false};
}

}  // namespace

// With nothing cached the chain has up to four attempts: built-in verifying, built-in accepting
// invalid certificates, native-tls verifying, native-tls accepting them. A refused TCP connect
// moves it on just as a TLS error does. `!attempt.accept_invalid` asks whether the optional is
// empty, not whether it is false, so a cached value of either kind skips the step that would set
// it to true.
awaitable<Result<WebSocketConnection>> websocket_connect_attempt(ConnectAttempt attempt) {
    for (;;) {
        auto outcome = co_await one_attempt(attempt);
        if (outcome.result.ok()) {
            // Records the settings that worked and not those the chain began with, so a later
            // connect can start from them.
            tls::record_tls_choice(attempt.url, attempt.tls_type,
                                   attempt.accept_invalid.value_or(false));
            co_return std::move(outcome.result);
        }
        if (outcome.final)
            co_return std::move(outcome.result);
        const std::string error = outcome.result.error().message();
        if (attempt.tls_type == TlsType::BuiltinTls && !attempt.accept_invalid) {
            QLOG_WARN(
                "WebSocket connection with the built-in TLS client failed, try accept "
                "invalid certs: {}, {}",
                attempt.url, error);
            attempt.accept_invalid = true;
        } else if (attempt.tls_type == TlsType::BuiltinTls && !attempt.tls_type_cached) {
            QLOG_WARN(
                "WebSocket connection with the built-in TLS client failed, try native-tls: "
                "{}, {}",
                attempt.url, error);
            attempt.tls_type = TlsType::NativeTls;
            // Goes back to the value from before the built-in retry set it to true. If it was
            // empty, native-tls gets its own verifying try first and the accepting one after that.
            attempt.accept_invalid = attempt.initial_accept_invalid;
            attempt.tls_type_cached = false;
        } else if (attempt.tls_type == TlsType::NativeTls && !attempt.accept_invalid) {
            QLOG_WARN(
                "WebSocket connection with native-tls failed, try accept invalid certs: {}, {}",
                attempt.url, error);
            attempt.accept_invalid = true;
        } else {
            QLOG_ERROR("WebSocket connection failed with tls_type {}: {}, {}",
                       tls::tls_type_name(attempt.tls_type), attempt.url, error);
            co_return std::move(outcome.result);
        }
    }
}

WebSocketTransport::WebSocketTransport(WebSocketConnection connection, tcp::Endpoint address,
                                       uint64_t send_timeout_ms)
    : connection_(std::move(connection)), address_(address), send_timeout_ms_(send_timeout_ms) {}

awaitable<Result<void>> WebSocketTransport::send_ws_bytes(ByteView payload) {
    if (encryption_) {
        // A local of this coroutine, because the send below takes only a view. Awaiting the send
        // here, instead of returning its awaitable, keeps the sealed bytes alive until it ends.
        const Bytes sealed = encryption_->encrypt_frame(payload);
        co_return co_await send_ws_message_timeout(sealed);
    }
    co_return co_await send_ws_message_timeout(payload);
}

awaitable<Result<void>> WebSocketTransport::send_ws_message_timeout(ByteView payload) {
    using namespace asio::experimental::awaitable_operators;
    auto write = [&](auto& stream) -> awaitable<boost::system::error_code> {
        stream->binary(true);
        auto [ec, n] =
            co_await stream->async_write(asio::buffer(payload.data(), payload.size()), kAwait);
        co_return ec;
    };
    auto send = std::visit([&](auto& stream) { return write(stream); }, connection_.stream);
    boost::system::error_code ec;
    if (send_timeout_ms_ == 0) {
        ec = co_await std::move(send);
    } else {
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 io::deadline_after(send_timeout_ms_));
        auto first = co_await (std::move(send) || timer.async_wait(kAwait));
        if (first.index() == 1)
            co_return io::deadline_elapsed();
        ec = std::get<0>(first);
    }
    if (ec)
        co_return beast_error(ec);
    co_return ok_result();
}

// Shared by the transport and the task that reads: the read writes into `buffer` and, when it
// completes, records its outcome and cancels `done_signal`, which a waiting receive sleeps on.
// A transport that goes away first marks the read orphaned and closes the socket, which ends the
// read with "operation aborted"; the task then touches nothing but this state.

struct PendingRead {
    // The timer never expires by itself; it serves as an event, and cancelling it wakes whoever
    // waits.
    explicit PendingRead(const asio::any_io_executor& executor)
        : done_signal(executor, asio::steady_timer::time_point::max()) {}
    beast::flat_buffer buffer;
    asio::steady_timer done_signal;
    // Needed beside the signal, since a cancel with no waiter is lost: a read that completes
    // between two receives is noticed only through this flag.
    bool done = false;
    bool orphaned = false;
    boost::system::error_code error;
    bool text = false;
};

namespace {

// Runs as a coroutine of its own. Its share of `read` keeps the buffer alive if the transport goes
// away first, whereas `stream` is a bare pointer that must not be used once the read is orphaned.
template <typename Stream>
awaitable<void> read_next_message(Stream* stream, std::shared_ptr<PendingRead> read) {
    auto [ec, n] = co_await stream->async_read(read->buffer, kAwait);
    if (read->orphaned)
        co_return;
    read->error = ec;
    read->text = !ec && stream->got_text();
    // Set before the wake-up, because receive looks at this flag to tell a finished read from a
    // passed deadline.
    read->done = true;
    read->done_signal.cancel();
}

}  // namespace

// A transport that has been moved from has a null `pending_` and returns at once, before its
// emptied stream pointer could be dereferenced.
WebSocketTransport::~WebSocketTransport() {
    if (!pending_)
        return;
    // The pending read would otherwise wait on the socket for good and keep the runtime busy.
    pending_->orphaned = true;
    std::visit(
        [](auto& stream) {
            boost::system::error_code ignored;
            // Closes the TCP socket under the websocket and TLS layers directly; no close message
            // is sent.
            beast::get_lowest_layer(*stream).socket().close(ignored);
        },
        connection_.stream);
}

awaitable<tcp::NextFrame> WebSocketTransport::receive(io::Deadline deadline) {
    using namespace asio::experimental::awaitable_operators;
    using FrameOrEnd = std::optional<Frame>;
    if (ended_)
        co_return FrameOrEnd{};
    const auto executor = co_await asio::this_coro::executor;
    if (!pending_) {
        pending_ = std::make_shared<PendingRead>(executor);
        std::visit(
            [&](auto& stream) {
                asio::co_spawn(executor, read_next_message(stream.get(), pending_), asio::detached);
            },
            connection_.stream);
    }
    const std::shared_ptr<PendingRead> read = pending_;
    if (!read->done) {
        if (!deadline) {
            co_await read->done_signal.async_wait(kAwait);
        } else {
            asio::steady_timer timer(executor, *deadline);
            co_await (read->done_signal.async_wait(kAwait) || timer.async_wait(kAwait));
        }
        if (!read->done)
            co_return io::deadline_elapsed();
    }
    pending_.reset();
    if (read->error) {
        ended_ = true;
        const auto ec = read->error;
        if (ec == ws::error::closed || ec == asio::error::operation_aborted)
            co_return FrameOrEnd{};
        QLOG_ERROR("{}", ec.message());
        co_return Error(ErrorKind::Other,
                        fmt::format("WebSocket protocol error: {}", ec.message()));
    }
    const auto data = read->buffer.cdata();
    const auto* bytes = static_cast<const uint8_t*>(data.data());
    frame_.assign(bytes, bytes + data.size());
    if (!read->text && encryption_) {
        auto opened = encryption_->decrypt_frame(frame_);
        if (!opened.ok())
            co_return std::move(opened).error();
    }
    co_return FrameOrEnd{Frame(frame_)};
}

awaitable<tcp::NextFrame> WebSocketTransport::next_ws_frame() {
    co_return co_await receive(std::nullopt);
}

awaitable<tcp::NextFrame> WebSocketTransport::next_ws_frame_timeout(uint64_t milliseconds) {
    auto next = co_await receive(io::deadline_after(milliseconds));
    if (!next.ok() && io::is_deadline_elapsed(next.error()))
        co_return std::optional<Frame>{};
    co_return next;
}

awaitable<Result<WebSocketTransport>> connect_websocket(std::string url, uint64_t milliseconds) {
    const auto cached = tls::cached_tls_type(url);
    const auto accept_invalid = tls::cached_accept_invalid_cert(url);
    ConnectAttempt attempt{url,
                           milliseconds,
                           cached.value_or(TlsType::BuiltinTls),
                           accept_invalid,
                           accept_invalid,
                           cached.has_value()};
    auto connection = co_await websocket_connect_attempt(std::move(attempt));
    if (!connection.ok())
        co_return std::move(connection).error();
    boost::system::error_code ec;
    const tcp::Endpoint address = std::visit(
        [&](auto& stream) { return beast::get_lowest_layer(*stream).socket().remote_endpoint(ec); },
        connection->stream);
    if (ec)
        co_return io::error_from(ec);
    co_return WebSocketTransport(std::move(connection).value(), address, milliseconds);
}

}  // namespace qel_common::websocket
