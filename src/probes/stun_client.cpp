#include "src/probes/stun_client.h"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel_common/src/io/socket_io.h"

namespace libkorvel::common {

namespace asio = boost::asio;
using asio::ip::udp;
using qel_common::Bytes;
using qel_common::ByteView;
using qel_common::Error;
using qel_common::ErrorKind;
using qel_common::Result;
using qel_common::io::error_from;
using qel_common::io::kAwait;

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint16_t kSoftware = 0x8022;
constexpr size_t kHeaderSize = 20;
// The RFC bounds SOFTWARE at 763 bytes.
constexpr size_t kMaxSoftware = 763;

uint16_t read16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t read32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void put16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v >> 16));
    put16(out, static_cast<uint16_t>(v));
}

Error unreadable(std::string_view why) {
    return Error(ErrorKind::InvalidData,
                 std::string("unreadable STUN answer: ") + std::string(why));
}

// An address attribute's value; `xored` undoes the XOR with the cookie and transaction ID.
Result<udp::endpoint> read_address(ByteView value, bool xored, const StunTransactionId& id) {
    if (value.size() < 4)
        return unreadable("address attribute too short");
    const uint8_t family = value[1];
    uint16_t port = read16(value.data() + 2);
    std::array<uint8_t, 16> mask{};
    for (int i = 0; i < 4; ++i)
        mask[i] = static_cast<uint8_t>(kStunMagicCookie >> (24 - 8 * i));
    std::copy(id.begin(), id.end(), mask.begin() + 4);
    if (xored)
        port ^= static_cast<uint16_t>(kStunMagicCookie >> 16);
    if (family == 0x01) {
        if (value.size() != 8)
            return unreadable("IPv4 address of the wrong length");
        asio::ip::address_v4::bytes_type bytes;
        for (size_t i = 0; i < 4; ++i)
            bytes[i] = static_cast<uint8_t>(value[4 + i] ^ (xored ? mask[i] : 0));
        return udp::endpoint(asio::ip::address_v4(bytes), port);
    }
    if (family == 0x02) {
        if (value.size() != 20)
            return unreadable("IPv6 address of the wrong length");
        asio::ip::address_v6::bytes_type bytes;
        for (size_t i = 0; i < 16; ++i)
            bytes[i] = static_cast<uint8_t>(value[4 + i] ^ (xored ? mask[i] : 0));
        return udp::endpoint(asio::ip::address_v6(bytes), port);
    }
    return unreadable("unknown address family");
}

}  // namespace

Bytes stun_binding_request(const StunTransactionId& id, std::string_view software) {
    software = software.substr(0, kMaxSoftware);
    const size_t padded = (software.size() + 3) & ~size_t{3};
    Bytes out;
    out.reserve(kHeaderSize + 4 + padded);
    put16(out, kBindingRequest);
    put16(out, static_cast<uint16_t>(software.empty() ? 0 : 4 + padded));
    put32(out, kStunMagicCookie);
    out.insert(out.end(), id.begin(), id.end());
    if (!software.empty()) {
        put16(out, kSoftware);
        put16(out, static_cast<uint16_t>(software.size()));
        out.insert(out.end(), software.begin(), software.end());
        out.resize(kHeaderSize + 4 + padded, 0);
    }
    return out;
}

std::optional<Result<udp::endpoint>> read_stun_binding_answer(ByteView datagram,
                                                              const StunTransactionId& id) {
    if (datagram.size() < kHeaderSize)
        return std::nullopt;
    const uint8_t* p = datagram.data();
    const size_t length = read16(p + 2);
    if (read16(p) != kBindingSuccess || read32(p + 4) != kStunMagicCookie ||
        !std::equal(id.begin(), id.end(), p + 8) || length != datagram.size() - kHeaderSize ||
        length % 4 != 0)
        return std::nullopt;

    std::optional<ByteView> mapped;
    std::optional<ByteView> xor_mapped;
    size_t at = kHeaderSize;
    while (at < datagram.size()) {
        if (datagram.size() - at < 4)
            return Result<udp::endpoint>(unreadable("attribute header cut short"));
        const uint16_t type = read16(p + at);
        const size_t size = read16(p + at + 2);
        const size_t padded = (size + 3) & ~size_t{3};
        if (datagram.size() - at - 4 < padded)
            return Result<udp::endpoint>(unreadable("attribute cut short"));
        const ByteView value = datagram.subspan(at + 4, size);
        // The first occurrence of each counts; the RFC tells receivers to ignore repeats.
        if (type == kXorMappedAddress && !xor_mapped)
            xor_mapped = value;
        else if (type == kMappedAddress && !mapped)
            mapped = value;
        at += 4 + padded;
    }
    if (xor_mapped)
        return read_address(*xor_mapped, true, id);
    if (mapped)
        return read_address(*mapped, false, id);
    return Result<udp::endpoint>(unreadable("no mapped address"));
}

asio::awaitable<Result<udp::endpoint>> stun_binding_query(udp::socket& socket, udp::endpoint server,
                                                          StunQuerySettings settings) {
    using namespace asio::experimental::awaitable_operators;

    boost::system::error_code ec;
    socket.connect(server, ec);
    if (ec)
        co_return error_from(ec);

    StunTransactionId id;
    randombytes_buf(id.data(), id.size());
    const Bytes request = stun_binding_request(id, settings.software);
    const auto deadline = std::chrono::steady_clock::now() + settings.time_limit;
    auto next_send = std::chrono::steady_clock::now();
    std::array<uint8_t, 1500> datagram;
    asio::steady_timer timer(socket.get_executor());

    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            co_return Error(ErrorKind::TimedOut, "STUN request timed out");
        if (now >= next_send) {
            auto [send_error, sent] = co_await socket.async_send(asio::buffer(request), kAwait);
            if (send_error)
                co_return error_from(send_error);
            next_send = now + settings.repeat_interval;
        }
        // Waiting for readiness consumes nothing, so losing the race against the timer loses
        // no datagram.
        timer.expires_at(std::min(next_send, deadline));
        auto first = co_await (socket.async_wait(udp::socket::wait_read, kAwait) ||
                               timer.async_wait(kAwait));
        if (first.index() == 1)
            continue;
        if (auto [wait_error] = std::get<0>(first); wait_error)
            co_return error_from(wait_error);
        for (;;) {
            const size_t n = socket.receive(asio::buffer(datagram), 0, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again)
                break;
            if (ec)
                co_return error_from(ec);
            if (auto answer = read_stun_binding_answer(ByteView(datagram.data(), n), id))
                co_return std::move(*answer);
        }
    }
}

}  // namespace libkorvel::common
