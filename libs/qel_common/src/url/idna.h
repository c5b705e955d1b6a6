#pragma once
// Domain to ASCII for names with non-ASCII characters: Unicode's IDNA compatibility processing
// (UTS #46, non-transitional, bidi and joiner checks, no hyphen, length or STD3 checks), which
// the URL Standard asks for. ICU implements it with each check switchable; libidn2 applies
// IDNA2008's stricter code point rules and its hyphen and length checks cannot be turned off.

#include <optional>
#include <string>
#include <string_view>

namespace qel_common::url {

// `domain` is well-formed UTF-8; none when the processing records an error.
std::optional<std::string> uts46_to_ascii(std::string_view domain);

}  // namespace qel_common::url
