// Feeds arbitrary datagrams to the STUN answer reader, once as the answer to the transaction
// the datagram itself names (so the reader gets past the header) and once to another one, which
// must always be ignored.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_check.h"
#include "src/probes/stun_client.h"

using korvel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace libkorvel::common;
    const qel_common::ByteView datagram(data, size);
    StunTransactionId id{};
    if (size >= 20)
        std::memcpy(id.data(), data + 8, id.size());
    auto answer = read_stun_binding_answer(datagram, id);
    if (answer && answer->ok()) {
        const auto& address = answer->value().address();
        check(address.is_v4() || address.is_v6());
    }
    StunTransactionId other = id;
    other[0] ^= 1;
    check(!read_stun_binding_answer(datagram, other).has_value());
    return 0;
}
