// Reads arbitrary bytes as a SOCKS5 CONNECT reply, growing the prefix the way the client reads
// it. The reader must ask only for more bytes than it has, agree with itself on the whole input,
// and a reply it accepts must fit in what it was given.
#include <cstdint>
#include <cstdlib>

#include "fuzz_check.h"
#include "qel_common/src/proxy/socks5.h"

using korvel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qel_common::proxy;
    const qel_common::ByteView input(data, size);
    (void)socks5_method_reply(input.subspan(0, std::min<size_t>(2, size)), size > 2 && data[2] & 1);
    (void)socks5_password_reply(input.subspan(0, std::min<size_t>(2, size)));

    size_t want = 5;
    for (;;) {
        if (want > size)
            return 0;
        const auto parsed = parse_socks5_reply(input.subspan(0, want));
        if (std::holds_alternative<qel_common::Error>(parsed))
            return 0;
        if (const auto* bound = std::get_if<Socks5Bound>(&parsed)) {
            check(bound->length == want);
            // The whole input reads the same reply.
            const auto again = parse_socks5_reply(input);
            check(std::holds_alternative<Socks5Bound>(again) &&
                  std::get<Socks5Bound>(again).length == want);
            return 0;
        }
        const size_t next = std::get<Socks5ReplyNeed>(parsed).total;
        check(next > want && next <= 4 + 1 + 255 + 2);
        want = next;
    }
}
