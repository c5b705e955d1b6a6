#pragma once
// The configuration records as message content (SyncConfig, Socks, SocksWs). They are read
// leniently, as their files are: a field missing or of the wrong kind takes its default, in
// object or array form; only the shape of the whole, a field given twice, too many values and
// the proxy settings of Config2 are strict. Written as the store holds them, fields in order,
// Config's id left out while it is empty.

#include <map>
#include <string>

#include "qel_common/src/config/config_types.h"
#include "qel_common/src/json/lenient_shape.h"
#include "qel_common/src/json/record_shape.h"

template <>
struct qel_common::json::RecordFields<qel_common::config::Socks5Server> {
    using R = qel_common::config::Socks5Server;
    static constexpr auto fields = std::make_tuple(field<Lenient<Text>>("proxy", &R::proxy),
                                                   field<Lenient<Text>>("username", &R::username),
                                                   field<Lenient<Text>>("password", &R::password));
};

namespace libkorvel::ipc {

namespace json = qel_common::json;

using Socks5ServerShape = json::Record<qel_common::config::Socks5Server, json::kDefaultedRecord>;

}  // namespace libkorvel::ipc

template <>
struct qel_common::json::RecordFields<qel_common::config::Config> {
    using R = qel_common::config::Config;
    static constexpr auto fields = std::make_tuple(
        field_omitted_when_empty<Lenient<Text>>("id", &R::id),
        field<Lenient<Text>>("enc_id", &R::enc_id), field<Lenient<Text>>("password", &R::password),
        field<Lenient<Text>>("salt", &R::salt),
        field<Lenient<Tuple<Bytes, Bytes>>>("key_pair", &R::key_pair),
        field<Lenient<Bool>>("key_confirmed", &R::key_confirmed),
        field<Lenient<Map<std::map<std::string, bool>, Bool>>>("keys_confirmed",
                                                               &R::keys_confirmed));
};

template <>
struct qel_common::json::RecordFields<qel_common::config::Config2> {
    using R = qel_common::config::Config2;
    static constexpr auto fields = std::make_tuple(
        field<Lenient<Text>>("rendezvous_server", &R::rendezvous_server),
        field<Lenient<I32>>("nat_type", &R::nat_type), field<Lenient<I32>>("serial", &R::serial),
        field<Lenient<Text>>("unlock_pin", &R::unlock_pin),
        field<Lenient<Text>>("trusted_devices", &R::trusted_devices),
        // Not lenient: proxy settings of a wrong kind reject the message.
        field<Optional<libkorvel::ipc::Socks5ServerShape>>("socks", &R::socks),
        field<Lenient<Map<qel_common::config::OptionMap, Text>>>("options", &R::options));
};

namespace libkorvel::ipc {

using ConfigShape = json::Record<qel_common::config::Config, json::kDefaultedRecord>;
using Config2Shape = json::Record<qel_common::config::Config2, json::kDefaultedRecord>;

}  // namespace libkorvel::ipc
