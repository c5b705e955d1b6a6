#pragma once
// The rendezvous envelope: every message exchanged with a rendezvous server is one envelope, the
// payload of one frame, carrying at most one member (fields 6 to 26).

#include <cstdint>
#include <string_view>
#include <variant>

#include "qel_common/src/result.h"
#include "src/rendezvous/messages.h"

namespace libkorvel::rendezvous {

// Alternative i (1 to 21) is the member of field i + 5; 0 is no member.
using EnvelopeMember =
    std::variant<std::monostate, EnvelopeMember6, EnvelopeMember7, EnvelopeMember8, EnvelopeMember9,
                 EnvelopeMember10, EnvelopeMember11, EnvelopeMember12, EnvelopeMember13,
                 ServerListUpdate, EnvelopeMember15, EnvelopeMember16, EnvelopeMember17,
                 EnvelopeMember18, EnvelopeMember19, NatProbeRequest, NatProbeReply,
                 EnvelopeMember22, EnvelopeMember23, EnvelopeMember24, EnvelopeMember25,
                 EnvelopeMember26>;

struct MessageTable;

inline constexpr uint32_t kFirstMemberField = 6;
inline constexpr uint32_t kLastMemberField = 26;

struct RendezvousEnvelope : MessageBase {
    EnvelopeMember member;

    // The field number of the member, 0 without one.
    uint32_t member_field() const {
        return member.index() == 0 ? 0 : static_cast<uint32_t>(member.index()) + 5;
    }
    template <typename M>
    const M* member_as() const {
        return std::get_if<M>(&member);
    }

    friend bool operator==(const RendezvousEnvelope&, const RendezvousEnvelope&) = default;
};

// The wire form of the envelope, built in one buffer of its exact size.
qel_common::Result<qel_common::Bytes> write_rendezvous_message(const RendezvousEnvelope& envelope);

// A new envelope from the payload of one frame, or a failure when any member breaks the rules.
qel_common::Result<RendezvousEnvelope> merge_rendezvous_message(qel_common::ByteView payload);

// The table of the member of a field number (6 to 26), and a fresh member of that field put in
// the envelope, replacing any other; for code that walks members generically.
const MessageTable& envelope_member_table(uint32_t field);
MessageBase& emplace_envelope_member(RendezvousEnvelope& envelope, uint32_t field);

// `NatType`: what the NAT-type test found.
enum class NatType : int32_t {
    UNKNOWN_NAT = 0,
    ASYMMETRIC = 1,
    SYMMETRIC = 2,
};
std::string_view nat_type_name(NatType type);

}  // namespace libkorvel::rendezvous
