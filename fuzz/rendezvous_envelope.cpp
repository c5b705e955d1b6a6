// Feeds arbitrary bytes to the rendezvous envelope decoder. What decodes must encode into exactly
// the size the first pass computed, and that encoding must decode again and write back the same
// bytes: the decoder and encoder agree on every rule they share.
#include <cstdint>
#include <cstdlib>

#include "fuzz_check.h"
#include "src/rendezvous/envelope.h"

using korvel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace libkorvel::rendezvous;
    auto decoded = merge_rendezvous_message(qel_common::ByteView(data, size));
    if (!decoded.ok())
        return 0;
    auto written = write_rendezvous_message(decoded.value());
    check(written.ok());
    check(written.value().size() == decoded.value().cached_size);
    // Nothing the encoder writes is longer than what it read: groups are dropped, repeated
    // singular fields collapse, nothing grows.
    check(written.value().size() <= size);
    auto again = merge_rendezvous_message(written.value());
    check(again.ok());
    check(again.value().member_field() == decoded.value().member_field());
    auto rewritten = write_rendezvous_message(again.value());
    check(rewritten.ok() && rewritten.value() == written.value());
    return 0;
}
