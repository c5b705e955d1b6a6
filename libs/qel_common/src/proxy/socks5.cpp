#include "qel_common/src/proxy/socks5.h"

#include <array>

#include <fmt/format.h>

namespace qel_common::proxy {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr uint8_t kVersion = 0x05;
constexpr uint8_t kNoAuth = 0x00;
constexpr uint8_t kPassword = 0x02;
constexpr uint8_t kNoAcceptable = 0xFF;

Error socks_error(std::string text) {
    return Error(ErrorKind::Other, std::move(text));
}

std::string reply_text(uint8_t code) {
    switch (code) {
        case 1:
            return "general SOCKS server failure";
        case 2:
            return "connection not allowed by ruleset";
        case 3:
            return "network unreachable";
        case 4:
            return "host unreachable";
        case 5:
            return "connection refused";
        case 6:
            return "TTL expired";
        case 7:
            return "command not supported";
        case 8:
            return "address type not supported";
        default:
            return fmt::format("unknown SOCKS reply {}", code);
    }
}

}  // namespace

// The second byte counts the methods that follow. With credentials both methods are offered and
// the server picks one.
Bytes socks5_greeting(bool with_password) {
    if (with_password)
        return {kVersion, 0x02, kNoAuth, kPassword};
    return {kVersion, 0x01, kNoAuth};
}

Result<uint8_t> socks5_method_reply(ByteView reply, bool with_password) {
    if (reply.size() != 2 || reply[0] != kVersion)
        return socks_error("invalid response version");
    if (reply[1] == kNoAcceptable)
        return socks_error("no acceptable auth methods");
    // The server may choose only what the greeting offered: a choice of 0x02 without credentials
    // is an error, as there would be no password request to send.
    if (reply[1] != kNoAuth && !(with_password && reply[1] == kPassword))
        return socks_error(fmt::format("unknown auth method {}", reply[1]));
    return reply[1];
}

Result<Bytes> socks5_password_request(const ProxyAuth& auth) {
    // Each length travels as one byte, hence the limit of 255; empty fields are refused too. User
    // "u" with password "pw" gives 01 01 75 02 70 77.
    if (auth.username.empty() || auth.username.size() > 255)
        return Error(ErrorKind::InvalidInput, "username length should between 1 to 255");
    if (auth.password.empty() || auth.password.size() > 255)
        return Error(ErrorKind::InvalidInput, "password length should between 1 to 255");
    Bytes request{0x01, static_cast<uint8_t>(auth.username.size())};
    request.insert(request.end(), auth.username.begin(), auth.username.end());
    request.push_back(static_cast<uint8_t>(auth.password.size()));
    request.insert(request.end(), auth.password.begin(), auth.password.end());
    return request;
}

Result<void> socks5_password_reply(ByteView reply) {
    // The password exchange has its own version number, 0x01, separate from kVersion.
    if (reply.size() != 2 || reply[0] != 0x01)
        return socks_error("invalid auth version");
    if (reply[1] != 0x00)
        return socks_error("password authentication failed");
    return ok_result();
}

// A domain is sent as a name, which leaves its resolution to the proxy; an IP target is sent as
// raw address bytes.
Bytes socks5_connect_request(const TargetAddress& target) {
    Bytes request{kVersion, 0x01, 0x00};
    uint16_t port = 0;
    if (auto* domain = std::get_if<DomainTarget>(&target)) {
        request.push_back(0x03);
        // The length has a single byte, so the domain must not exceed 255 bytes;
        // target_address_from_text refuses longer ones.
        request.push_back(static_cast<uint8_t>(domain->domain.size()));
        request.insert(request.end(), domain->domain.begin(), domain->domain.end());
        port = domain->port;
    } else {
        const auto& endpoint = std::get<tcp::Endpoint>(target);
        if (endpoint.address().is_v4()) {
            request.push_back(0x01);
            const auto bytes = endpoint.address().to_v4().to_bytes();
            request.insert(request.end(), bytes.begin(), bytes.end());
        } else {
            request.push_back(0x04);
            const auto bytes = endpoint.address().to_v6().to_bytes();
            request.insert(request.end(), bytes.begin(), bytes.end());
        }
        port = endpoint.port();
    }
    // The port goes high byte first: 443 is sent as 0x01 0xBB.
    request.push_back(static_cast<uint8_t>(port >> 8));
    request.push_back(static_cast<uint8_t>(port & 0xFF));
    return request;
}

// Works on the bytes received so far. When they are too few it returns the total length needed,
// counted from the start of the reply, not the number still missing.
std::variant<Socks5ReplyNeed, Socks5Bound, Error> parse_socks5_reply(ByteView bytes) {
    // VER REP RSV ATYP, then the address (4, 16, or 1 + n bytes), then the port.
    if (bytes.size() < 5)
        return Socks5ReplyNeed{5};
    if (bytes[0] != kVersion)
        return socks_error("invalid response version");
    // Checked before the length, so a refusal is reported from the first five bytes without
    // waiting for the address.
    if (bytes[1] != 0x00)
        return socks_error(reply_text(bytes[1]));
    if (bytes[2] != 0x00)
        return socks_error("invalid reserved byte");
    size_t total = 0;
    switch (bytes[3]) {
        case 0x01:
            total = 4 + 4 + 2;
            break;
        case 0x04:
            total = 4 + 16 + 2;
            break;
        case 0x03:
            // Here the fifth byte is the domain's length, which is why five bytes are required
            // before the total is known: a length of 9 gives 4 + 1 + 9 + 2 = 16.
            total = 4 + 1 + size_t{bytes[4]} + 2;
            break;
        default:
            return socks_error("unknown address type");
    }
    if (bytes.size() < total)
        return Socks5ReplyNeed{total};
    // The port is the last two bytes for each address type: 0x1F 0x90 gives 8080.
    const uint16_t port = static_cast<uint16_t>(bytes[total - 2] << 8 | bytes[total - 1]);
    if (bytes[3] == 0x01) {
        boost::asio::ip::address_v4::bytes_type address;
        std::copy_n(bytes.begin() + 4, 4, address.begin());
        return Socks5Bound{total, tcp::Endpoint(boost::asio::ip::address_v4(address), port)};
    }
    if (bytes[3] == 0x04) {
        boost::asio::ip::address_v6::bytes_type address;
        std::copy_n(bytes.begin() + 4, 16, address.begin());
        return Socks5Bound{total, tcp::Endpoint(boost::asio::ip::address_v6(address), port)};
    }
    const std::string domain(reinterpret_cast<const char*>(bytes.data()) + 5, bytes[4]);
    return Socks5Bound{total, DomainTarget{domain, port}};
}

awaitable<Result<void>> socks5_connect(tcp::ByteStream& stream, const TargetAddress& target,
                                       const std::optional<ProxyAuth>& auth,
                                       io::Deadline deadline) {
    const bool with_password = auth.has_value();
    // Check the credentials before anything goes on the wire.
    std::optional<Bytes> password_request;
    if (auth) {
        auto request = socks5_password_request(*auth);
        if (!request.ok())
            co_return std::move(request).error();
        password_request = std::move(request).value();
    }
    auto sent = co_await tcp::write_all(stream, socks5_greeting(with_password), deadline);
    if (!sent.ok())
        co_return sent;
    std::array<uint8_t, 2> two{};
    auto got = co_await tcp::read_exact(stream, two, deadline);
    if (!got.ok())
        co_return got;
    auto method = socks5_method_reply(two, with_password);
    if (!method.ok())
        co_return std::move(method).error();
    if (*method == kPassword) {
        sent = co_await tcp::write_all(stream, *password_request, deadline);
        if (!sent.ok())
            co_return sent;
        got = co_await tcp::read_exact(stream, two, deadline);
        if (!got.ok())
            co_return got;
        auto accepted = socks5_password_reply(two);
        if (!accepted.ok())
            co_return accepted;
    }
    sent = co_await tcp::write_all(stream, socks5_connect_request(target), deadline);
    if (!sent.ok())
        co_return sent;
    // Read exactly the reply, so that nothing of the tunnel is taken with it.
    Bytes reply;
    size_t want = 5;
    for (;;) {
        const size_t have = reply.size();
        reply.resize(want);
        got = co_await tcp::read_exact(stream, std::span(reply).subspan(have), deadline);
        if (!got.ok())
            co_return got;
        auto parsed = parse_socks5_reply(reply);
        if (auto* error = std::get_if<Error>(&parsed))
            co_return *error;
        if (std::holds_alternative<Socks5Bound>(parsed))
            co_return ok_result();
        want = std::get<Socks5ReplyNeed>(parsed).total;
    }
}

}  // namespace qel_common::proxy
