// Feeds arbitrary text to the URL parser. A parsed URL is written in ASCII without tab or newline,
// and written again it reads as the same URL; a domain holds no character a domain may not hold.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.h"
#include "qel_common/src/url/url.h"

using korvel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qel_common::url;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = parse(text);
    if (const auto* url = std::get_if<Url>(&parsed)) {
        const std::string href = url->href();
        for (char c : href) {
            const auto byte = static_cast<unsigned char>(c);
            check(byte >= 0x20 && byte < 0x7F);
        }
        const auto again = parse(href);
        check(std::holds_alternative<Url>(again) && std::get<Url>(again).href() == href);
        if (url->host && url->host->kind == HostKind::Domain)
            check(url->host->text.find_first_of(" #%/:<>?@[\\]^|") == std::string::npos);
    }
    for (bool opaque : {false, true}) {
        const auto host = parse_host(text, opaque);
        if (const auto* parsed_host = std::get_if<Host>(&host)) {
            const auto again = parse_host(parsed_host->text, opaque);
            check(std::holds_alternative<Host>(again) &&
                  std::get<Host>(again).text == parsed_host->text);
        }
    }
    return 0;
}
