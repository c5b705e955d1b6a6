/*
 * Holds messages as plain structs whose member types fix how the field tables encode them. A plain
 * scalar, string or byte field at its default is left out when written, so zero or empty and
 * absent read alike. A std::optional marks a nested message that may be absent, a std::variant a
 * oneof with std::monostate for unset, and a vector a repeated field. Equality compares the
 * MessageBase part as well, so unknown fields count and cached_size does not.
 */
#pragma once
// The members of the rendezvous envelope. The service builds only NatProbeRequest and reads only
// NatProbeReply (with the ServerListUpdate inside it); the others are defined so that every
// envelope a server sends is held to the same decoding rules. Fields without a role here are
// named after their numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/rendezvous/wire_format.h"

namespace libkorvel::rendezvous {

// Used below inside std::optional, which lets a value of 0 differ from none: the first is written
// as a tag and a zero length, the second not at all.
struct Int64Message : MessageBase {
    int64_t value = 0;
    friend bool operator==(const Int64Message&, const Int64Message&) = default;
};

struct ServerListUpdate : MessageBase {
    int32_t serial = 0;
    // Order and duplicates are kept as received, and equality depends on the order. One entry that
    // is not valid UTF-8 fails the decode of the whole message.
    std::vector<std::string> rendezvous_servers;
    friend bool operator==(const ServerListUpdate&, const ServerListUpdate&) = default;
};

struct NatProbeRequest : MessageBase {
    int32_t serial = 0;
    friend bool operator==(const NatProbeRequest&, const NatProbeRequest&) = default;
};

struct NatProbeReply : MessageBase {
    // Decoding checks only the int32 range, so 0, -1 and 70000 all arrive here unchanged.
    int32_t port = 0;
    // Set whenever the field was present, even with an empty body. A second occurrence replaces
    // the first whole: its servers are not joined to the earlier ones.
    std::optional<ServerListUpdate> server_list_update;
    friend bool operator==(const NatProbeReply&, const NatProbeReply&) = default;
};

struct EnvelopeMember6 : MessageBase {
    std::string field_1;
    int32_t field_2 = 0;
    friend bool operator==(const EnvelopeMember6&, const EnvelopeMember6&) = default;
};

struct EnvelopeMember7 : MessageBase {
    bool field_2 = false;
    friend bool operator==(const EnvelopeMember7&, const EnvelopeMember7&) = default;
};

struct EnvelopeMember8 : MessageBase {
    std::string field_1;
    int32_t field_2 = 0;
    std::string field_3;
    int32_t field_4 = 0;
    std::string field_5;
    std::string field_6;
    int32_t field_7 = 0;
    bool field_8 = false;
    int32_t field_9 = 0;
    SharedBytes field_10;
    friend bool operator==(const EnvelopeMember8&, const EnvelopeMember8&) = default;
};

struct EnvelopeMember9 : MessageBase {
    SharedBytes field_1;
    std::string field_2;
    int32_t field_3 = 0;
    int32_t field_4 = 0;
    bool field_5 = false;
    int32_t field_6 = 0;
    SharedBytes field_7;
    std::optional<Int64Message> field_8;
    friend bool operator==(const EnvelopeMember9&, const EnvelopeMember9&) = default;
};

struct EnvelopeMember10 : MessageBase {
    SharedBytes field_1;
    std::string field_2;
    std::string field_3;
    int32_t field_4 = 0;
    std::string field_5;
    int32_t field_6 = 0;
    SharedBytes field_7;
    friend bool operator==(const EnvelopeMember10&, const EnvelopeMember10&) = default;
};

// The oneof's alternatives are picked by index, so their order in the variant must stay in step
// with the table. Setting one drops the other: field 5 as 7 followed by field 6 as 1 leaves only
// true. An int32 of 0 set there is still written, unlike a plain zero.
struct EnvelopeMember11 : MessageBase {
    SharedBytes field_1;
    SharedBytes field_2;
    int32_t field_3 = 0;
    std::string field_4;
    // Field 5 (int32) or field 6 (bool), at most one.
    std::variant<std::monostate, int32_t, bool> field_5_or_6;
    std::string field_7;
    int32_t field_8 = 0;
    bool field_9 = false;
    int32_t field_10 = 0;
    SharedBytes field_11;
    friend bool operator==(const EnvelopeMember11&, const EnvelopeMember11&) = default;
};

struct EnvelopeMember12 : MessageBase {
    SharedBytes field_1;
    std::string field_2;
    SharedBytes field_3;
    std::optional<Int64Message> field_4;
    friend bool operator==(const EnvelopeMember12&, const EnvelopeMember12&) = default;
};

struct EnvelopeMember13 : MessageBase {
    SharedBytes field_1;
    SharedBytes field_2;
    std::string field_3;
    std::string field_4;
    std::string field_5;
    SharedBytes field_6;
    friend bool operator==(const EnvelopeMember13&, const EnvelopeMember13&) = default;
};

struct EnvelopeMember15 : MessageBase {
    std::string field_1;
    SharedBytes field_2;
    SharedBytes field_3;
    std::string field_4;
    bool field_5 = false;
    friend bool operator==(const EnvelopeMember15&, const EnvelopeMember15&) = default;
};

struct EnvelopeMember16 : MessageBase {
    int32_t field_1 = 0;
    int32_t field_2 = 0;
    friend bool operator==(const EnvelopeMember16&, const EnvelopeMember16&) = default;
};

struct EnvelopeMember17 : MessageBase {
    std::string field_1;
    friend bool operator==(const EnvelopeMember17&, const EnvelopeMember17&) = default;
};

struct EnvelopeMember18 : MessageBase {
    std::string field_1;
    std::string field_2;
    SharedBytes field_3;
    std::string field_4;
    bool field_5 = false;
    std::string field_6;
    int32_t field_7 = 0;
    std::string field_8;
    std::optional<Int64Message> field_9;
    friend bool operator==(const EnvelopeMember18&, const EnvelopeMember18&) = default;
};

// The two oneof alternatives differ in decoding: field 4 must be valid UTF-8, field 5 takes any
// bytes. An empty string in field 4 is still written, as tag 34 and length 0.
struct EnvelopeMember19 : MessageBase {
    SharedBytes field_1;
    std::string field_2;
    std::string field_3;
    // Field 4 (string) or field 5 (bytes), at most one.
    std::variant<std::monostate, std::string, SharedBytes> field_4_or_5;
    std::string field_6;
    std::string field_7;
    // No member has number 8. A number without a table entry is kept in unknown_fields and written
    // back, unless it is a group.
    int32_t field_9 = 0;
    SharedBytes field_10;
    int32_t field_11 = 0;
    friend bool operator==(const EnvelopeMember19&, const EnvelopeMember19&) = default;
};

struct EnvelopeMember22 : MessageBase {
    std::string field_1;
    std::string field_2;
    std::string field_3;
    std::string field_4;
    std::string field_5;
    std::string field_6;
    std::string field_7;
    friend bool operator==(const EnvelopeMember22&, const EnvelopeMember22&) = default;
};

struct EnvelopeMember23 : MessageBase {
    std::string field_1;
    std::vector<std::string> field_2;
    friend bool operator==(const EnvelopeMember23&, const EnvelopeMember23&) = default;
};

struct EnvelopeMember24 : MessageBase {
    SharedBytes field_1;
    friend bool operator==(const EnvelopeMember24&, const EnvelopeMember24&) = default;
};

struct EnvelopeMember25 : MessageBase {
    // Empty items are kept as items. Copying the vector copies the handles, while the byte buffers
    // stay shared.
    std::vector<SharedBytes> field_1;
    friend bool operator==(const EnvelopeMember25&, const EnvelopeMember25&) = default;
};

// The form of EnvelopeMember17, a type of its own so that the envelope's alternatives differ.
struct EnvelopeMember26 : MessageBase {
    std::string field_1;
    friend bool operator==(const EnvelopeMember26&, const EnvelopeMember26&) = default;
};

}  // namespace libkorvel::rendezvous
