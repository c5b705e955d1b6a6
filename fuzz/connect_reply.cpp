// Feeds arbitrary bytes to the CONNECT reply reader in pieces whose sizes the input picks. The
// reader must never keep more than the header limit, must agree with a one-shot reading of the
// same bytes, and must leave every byte behind an accepted header in the input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qel_common/src/proxy/http_connect.h"

namespace {

using qel_common::ByteBuffer;
using qel_common::proxy::ConnectReplyReader;

void check(bool condition) {
    if (!condition)
        std::abort();
}

// Outcome of a reading: 0 needs more, 1 accepted, 2 + error kind.
int outcome(const ConnectReplyReader::Step& step) {
    if (std::holds_alternative<ConnectReplyReader::NeedMore>(step))
        return 0;
    if (std::holds_alternative<ConnectReplyReader::Accepted>(step))
        return 1;
    return 2 + static_cast<int>(std::get<qel_common::proxy::ProxyError>(step).kind());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const size_t chunk = size_t{data[0]} % 64 + 1;
    const qel_common::ByteView body(data + 1, size - 1);

    ConnectReplyReader whole_reader;
    ByteBuffer whole;
    whole.append(body);
    const int expected = outcome(whole_reader.feed(whole, true));
    const size_t expected_rest = whole.size();

    ConnectReplyReader reader;
    ByteBuffer input;
    size_t pos = 0;
    int got = 0;
    for (;;) {
        const size_t n = std::min(chunk, body.size() - pos);
        input.append(body.subspan(pos, n));
        pos += n;
        const auto step = reader.feed(input, pos == body.size());
        got = outcome(step);
        if (got != 0 || pos == body.size())
            break;
        // Whatever the reader has not taken is less than one line's worth of the limit.
        check(input.size() <= qel_common::proxy::kMaxReplyHeaderLength + chunk);
    }
    check(got == expected);
    if (got == 1)
        check(input.size() + (body.size() - pos) == expected_rest);
    if (got == 2 + static_cast<int>(
                       qel_common::proxy::ProxyError::Kind::MaximumResponseHeaderLengthExceeded))
        check(body.size() > qel_common::proxy::kMaxReplyHeaderLength);
    return 0;
}
