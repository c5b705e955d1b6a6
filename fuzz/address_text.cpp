// Feeds arbitrary text to the readers of host:port targets: the numeric socket address, the
// proxy's target conversion and the port rule. Whatever reads as an address must be written back
// to a text that reads as the same address, and no accepted target holds a control character.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.h"
#include "qel_common/src/proxy/proxy_url.h"
#include "qel_common/src/tcp/socket_factory.h"

using korvel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qel_common;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto endpoint = tcp::parse_socket_address(text)) {
        const auto again = tcp::parse_socket_address(tcp::endpoint_text(*endpoint));
        check(again && *again == *endpoint);
    }
    if (auto target = proxy::target_address_from_text(text); target.ok()) {
        check(!tcp::has_control_byte(text));
        const std::string written =
            std::holds_alternative<proxy::DomainTarget>(*target)
                ? std::get<proxy::DomainTarget>(*target).domain + ":" +
                      std::to_string(std::get<proxy::DomainTarget>(*target).port)
                : tcp::endpoint_text(std::get<tcp::Endpoint>(*target));
        const auto again = proxy::target_address_from_text(written);
        check(again.ok() && *again == *target);
    }
    if (auto port = tcp::parse_port_number(text))
        check(std::to_string(*port) == text || (text.size() > 1 && text.front() == '0'));
    return 0;
}
