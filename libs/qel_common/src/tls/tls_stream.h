#pragma once
// A TLS session over a non-blocking TCP byte stream, driven by readiness like the other byte
// streams, so a deadline that passes while waiting loses nothing. Used for the connection to an
// HTTPS proxy, with either TLS implementation's configuration.

#include <openssl/ssl.h>

#include <memory>
#include <string_view>

#include "qel_common/src/tcp/byte_stream.h"
#include "qel_common/src/tls/tls_config.h"

namespace qel_common::tls {

class TlsByteStream final : public tcp::ByteStream {
  public:
    ~TlsByteStream() override;
    // Runs the handshake for the server name within the deadline; the error carries OpenSSL's
    // text (a certificate that does not verify says so).
    static boost::asio::awaitable<Result<std::unique_ptr<TlsByteStream>>> handshake(
        std::unique_ptr<tcp::ByteStream> inner, SharedTlsConfig config,
        std::string_view server_name, io::Deadline deadline);

    boost::asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> into,
                                                     io::Deadline deadline) override;
    boost::asio::awaitable<Result<size_t>> write_some(ByteView from,
                                                      io::Deadline deadline) override;
    tcp::Socket& socket() override { return inner_->socket(); }

  private:
    TlsByteStream(std::unique_ptr<tcp::ByteStream> inner, SharedTlsConfig config, SSL* ssl)
        : inner_(std::move(inner)), config_(std::move(config)), ssl_(ssl) {}
    // Waits for what OpenSSL asked for; an error for anything else.
    boost::asio::awaitable<Result<void>> wait_for(int ssl_error, io::Deadline deadline,
                                                  std::string_view what);

    std::unique_ptr<tcp::ByteStream> inner_;
    SharedTlsConfig config_;
    SSL* ssl_;
};

}  // namespace qel_common::tls
