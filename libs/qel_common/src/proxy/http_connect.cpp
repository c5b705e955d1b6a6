#include "qel_common/src/proxy/http_connect.h"

#include <sodium.h>

#include <cstring>

#include <fmt/format.h>

#include "qel_common/src/utf8.h"

namespace qel_common::proxy {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

std::string base64(std::string_view bytes) {
    // The length from libsodium includes the terminating NUL: 3 bytes give 5, of which 4 remain
    // after the resize.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

bool is_token_char(unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// One line ending at "\r\n" or "\n" from pos; no value at the end of the text.
std::optional<std::string_view> take_line(std::string_view text, size_t& pos) {
    // The position moves only when a newline is found, so an unfinished line is not consumed. The
    // returned view points into the text.
    const size_t newline = text.find('\n', pos);
    if (newline == std::string_view::npos)
        return std::nullopt;
    std::string_view line = text.substr(pos, newline - pos);
    pos = newline + 1;
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    return line;
}

}  // namespace

std::string http_connect_request(const ProxyScheme& scheme, std::string_view host, uint16_t port) {
    const std::string target = fmt::format("{}:{}", host, port);
    std::string request = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", target, target);
    if (!std::holds_alternative<Socks5Proxy>(scheme)) {
        if (const auto& auth = proxy_auth(scheme)) {
            // User "a" with password "b" is sent as the base64 of "a:b", which is "YTpi".
            request += fmt::format("Proxy-Authorization: Basic {}\r\n",
                                   base64(fmt::format("{}:{}", auth->username, auth->password)));
        }
    }
    request += "\r\n";
    return request;
}

std::variant<std::optional<uint16_t>, std::string> parse_http_response_status(
    std::string_view text) {
    size_t pos = 0;
    std::optional<std::string_view> line;
    // Empty lines before the status line are passed over.
    while ((line = take_line(text, pos)) && line->empty()) {
    }
    if (!line)
        return std::optional<uint16_t>{};
    std::string_view status = *line;
    // The prefix takes 7 characters, so the size must be checked before the digit at index 7 is
    // read.
    if (!status.starts_with("HTTP/1.") || status.size() < 8 ||
        (status[7] != '0' && status[7] != '1'))
        return std::string("invalid HTTP version");
    status.remove_prefix(8);
    // Rejects a longer version number: "HTTP/1.10 200" leaves "0 200" here.
    if (!status.starts_with(' '))
        return std::string("invalid HTTP version");
    while (status.starts_with(' '))
        status.remove_prefix(1);
    // The code has exactly three digits, followed by a space or the end of the line: "200" passes
    // without a reason phrase, "2000" fails.
    if (status.size() < 3 || !std::isdigit(static_cast<unsigned char>(status[0])) ||
        !std::isdigit(static_cast<unsigned char>(status[1])) ||
        !std::isdigit(static_cast<unsigned char>(status[2])) ||
        (status.size() > 3 && status[3] != ' '))
        return std::string("invalid response status");
    const auto code =
        static_cast<uint16_t>((status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0'));
    for (unsigned char c : status.substr(3)) {
        if (c < 0x20 && c != '\t')
            return std::string("invalid response status");
    }
    size_t headers = 0;
    for (;;) {
        line = take_line(text, pos);
        if (!line)
            return std::optional<uint16_t>{};
        if (line->empty())
            return std::optional<uint16_t>{code};
        // Counted before the comparison: the sixteenth field passes and the seventeenth fails.
        if (++headers > kMaxReplyHeaders)
            return std::string("too many headers");
        const size_t colon = line->find(':');
        if (colon == 0 || colon == std::string_view::npos)
            return std::string("invalid header name");
        for (unsigned char c : line->substr(0, colon)) {
            if (!is_token_char(c))
                return std::string("invalid header name");
        }
        // The unsigned type matters here: bytes from 0x80 up are accepted, where a signed char
        // would make them negative and fail the test.
        for (unsigned char c : line->substr(colon + 1)) {
            if ((c < 0x20 && c != '\t') || c == 0x7f)
                return std::string("invalid header value");
        }
    }
}

ConnectReplyReader::Step ConnectReplyReader::feed(ByteBuffer& input, bool at_end) {
    for (;;) {
        const std::string_view available = as_text(input.bytes());
        const size_t newline = available.find('\n');
        // One byte more than the limit allows, which is enough to prove a reply too long. With
        // 4000 bytes held, room is 97: a line of 96 fits and one of 97 makes 4097 and fails. The
        // sum never wraps, as feed goes on only while the reply holds at most 4096 bytes.
        const size_t room = kMaxReplyHeaderLength + 1 - reply_.size();
        if (newline == std::string_view::npos) {
            if (available.size() >= room) {
                reply_.append(available.substr(0, room));
                input.consume(room);
                return ProxyError::header_too_long(reply_.size());
            }
            // The partial line stays in the input, and the next call searches it again together
            // with the new bytes.
            if (!at_end)
                return NeedMore{};
            // The stream ended inside a line: what came is the last line, then the end.
            if (!available.empty()) {
                reply_.append(available);
                input.consume(available.size());
                // line_start_ still marks the previous line, which has already passed, so a check
                // from there covers the remainder too.
                if (!is_valid_utf8(std::string_view(reply_).substr(line_start_)))
                    return ProxyError::io(
                        Error(ErrorKind::InvalidData, "stream did not contain valid UTF-8"));
            }
            return ProxyError::end_of_file();
        }
        const size_t take = newline + 1;
        if (take > room) {
            reply_.append(available.substr(0, room));
            input.consume(room);
            return ProxyError::header_too_long(reply_.size());
        }
        line_start_ = reply_.size();
        reply_.append(available.substr(0, take));
        input.consume(take);
        // Checking whole lines cannot split a character, because the newline byte never occurs
        // inside a UTF-8 sequence.
        if (!is_valid_utf8(std::string_view(reply_).substr(line_start_)))
            return ProxyError::io(
                Error(ErrorKind::InvalidData, "stream did not contain valid UTF-8"));
        if (reply_.size() > kMaxReplyHeaderLength)
            return ProxyError::header_too_long(reply_.size());
        // Only an empty line after "\r\n" ends the header here; after a bare "\n\n" the reader
        // goes on collecting.
        if (reply_.size() >= 4 && reply_.ends_with("\r\n\r\n")) {
            auto status = parse_http_response_status(reply_);
            if (auto* error = std::get_if<std::string>(&status))
                return ProxyError::http_parse(*error);
            const auto code = std::get<std::optional<uint16_t>>(status);
            // Happens when the reply consists of empty lines alone, such as "\r\n\r\n".
            if (!code)
                return ProxyError::no_http_code();
            if (*code != 200)
                return ProxyError::http_code(*code);
            return Accepted{};
        }
    }
}

awaitable<ProxyResult<std::unique_ptr<tcp::ByteStream>>> http_connect_handshake(
    std::unique_ptr<tcp::ByteStream> stream, const ProxyScheme& scheme, const TargetAddress& target,
    io::Deadline deadline) {
    const auto [host, port] = target_host_and_port(target);
    const std::string request = http_connect_request(scheme, host, port);
    auto written = co_await tcp::write_all(*stream, as_bytes(request), deadline);
    if (!written.ok())
        co_return ProxyError::io(std::move(written).error());

    ConnectReplyReader reader;
    ByteBuffer input(8192);
    bool at_end = false;
    for (;;) {
        auto step = reader.feed(input, at_end);
        if (auto* error = std::get_if<ProxyError>(&step))
            co_return *error;
        if (std::holds_alternative<ConnectReplyReader::Accepted>(step))
            break;
        input.reserve(1);
        auto n = co_await stream->read_some(input.free_space(), deadline);
        if (!n.ok())
            co_return ProxyError::io(std::move(n).error());
        if (*n == 0)
            at_end = true;
        input.commit(*n);
    }
    co_return std::unique_ptr<tcp::ByteStream>(
        std::make_unique<tcp::BufferedByteStream>(std::move(stream), std::move(input)));
}

}  // namespace qel_common::proxy
