#include "qel_common/src/tls/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <mutex>

namespace qel_common::tls {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// A socket BIO that writes with MSG_NOSIGNAL: a peer that has gone away must give an error, not
// a SIGPIPE that ends the process.
int bio_write(BIO* bio, const char* data, int length) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int length) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(fd, data, static_cast<size_t>(length), 0);
    // The retry flag is what makes SSL_get_error answer SSL_ERROR_WANT_READ. A result of 0, the
    // peer's close, sets no flag and so is not waited on.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

long bio_ctrl(BIO*, int command, long, void*) {
    // This BIO buffers nothing, so a flush has already succeeded. OpenSSL flushes during the
    // handshake and would take 0 as a failure.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* bio) {
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* socket_method() {
    // Built once per process and kept, since each call of BIO_get_new_index uses up a type number.
    // No destroy callback is set, so freeing the BIO leaves the socket open for the inner stream
    // to close.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nosignal socket");
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        return m;
    }();
    return method;
}

}  // namespace

TlsByteStream::~TlsByteStream() {
    // This also frees the BIO. It runs before the members are destroyed, so the inner stream still
    // exists at this point.
    SSL_free(ssl_);
}

awaitable<Result<void>> TlsByteStream::wait_for(int ssl_error, io::Deadline deadline,
                                                std::string_view what) {
    if (ssl_error == SSL_ERROR_WANT_READ)
        co_return co_await io::wait_ready(socket(), tcp::Socket::wait_read, deadline);
    if (ssl_error == SSL_ERROR_WANT_WRITE)
        co_return co_await io::wait_ready(socket(), tcp::Socket::wait_write, deadline);
    if (ssl_error == SSL_ERROR_SYSCALL && errno != 0) {
        Error error = Error::last_os_error();
        ERR_clear_error();
        co_return error;
    }
    co_return Error(ErrorKind::Other, openssl_error_text(ssl_, what));
}

awaitable<Result<std::unique_ptr<TlsByteStream>>> TlsByteStream::handshake(
    std::unique_ptr<tcp::ByteStream> inner, SharedTlsConfig config, std::string_view server_name,
    io::Deadline deadline) {
    ERR_clear_error();
    SSL* ssl = SSL_new(config->context());
    if (!ssl)
        co_return Error(ErrorKind::Other,
                        openssl_error_text(nullptr, "cannot create a TLS session"));
    std::unique_ptr<TlsByteStream> stream(new TlsByteStream(std::move(inner), config, ssl));
    auto configured = config->configure_session(ssl, server_name);
    if (!configured.ok())
        co_return std::move(configured).error();
    BIO* bio = BIO_new(socket_method());
    BIO_set_data(bio,
                 reinterpret_cast<void*>(static_cast<intptr_t>(stream->socket().native_handle())));
    SSL_set_bio(ssl, bio, bio);
    SSL_set_connect_state(ssl);
    for (;;) {
        errno = 0;
        const int rc = SSL_do_handshake(ssl);
        if (rc == 1)
            break;
        const int error = SSL_get_error(ssl, rc);
        if (error == SSL_ERROR_SYSCALL && errno == 0)
            co_return Error(
                ErrorKind::UnexpectedEof,
                openssl_error_text(ssl, "unexpected end of file during the TLS handshake"));
        auto waited = co_await stream->wait_for(error, deadline, "TLS handshake failed");
        if (!waited.ok())
            co_return std::move(waited).error();
    }
    co_return stream;
}

awaitable<Result<size_t>> TlsByteStream::read_some(std::span<uint8_t> into, io::Deadline deadline) {
    for (;;) {
        ERR_clear_error();
        errno = 0;
        size_t n = 0;
        const int rc = SSL_read_ex(ssl_, into.data(), into.size(), &n);
        if (rc == 1)
            co_return n;
        const int error = SSL_get_error(ssl_, rc);
        if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == 0))
            co_return size_t{0};
        auto waited = co_await wait_for(error, deadline, "TLS read failed");
        if (!waited.ok())
            co_return std::move(waited).error();
    }
}

awaitable<Result<size_t>> TlsByteStream::write_some(ByteView from, io::Deadline deadline) {
    for (;;) {
        ERR_clear_error();
        errno = 0;
        size_t n = 0;
        const int rc = SSL_write_ex(ssl_, from.data(), from.size(), &n);
        if (rc == 1)
            co_return n;
        const int error = SSL_get_error(ssl_, rc);
        if (error == SSL_ERROR_ZERO_RETURN)
            co_return size_t{0};
        auto waited = co_await wait_for(error, deadline, "TLS write failed");
        if (!waited.ok())
            co_return std::move(waited).error();
    }
}

}  // namespace qel_common::tls
