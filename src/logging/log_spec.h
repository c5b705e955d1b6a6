#pragma once
// The log filter specification: directives separated by ",", each a bare level (the level of
// every target no other directive names) or "module=level"; a bare word that is no level names a
// module at the most verbose level. The text may end in "/" and a regular expression that a
// record's message must match. Module directives match the record's target as a prefix, the
// longest matching one deciding.
//
// Parts that cannot be read are skipped with a message each; the rest still takes effect.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel_common/src/log.h"

namespace re2 {
class RE2;
}

namespace libkorvel::logging {

using qel_common::log::Level;

struct ModuleFilter {
    std::string module;
    Level level;
};

class LogSpec {
  public:
    // Records at this level and above for targets no module directive names.
    Level default_level = Level::Off;
    std::vector<ModuleFilter> modules;
    std::shared_ptr<const re2::RE2> text_filter;

    bool enabled(Level level, std::string_view target) const;
    bool message_passes(std::string_view message) const;
    // The most verbose level any directive lets through.
    Level max_level() const;
};

// The texts of the parts that were skipped, in order, exactly as the user is shown them.
using LogSpecErrors = std::vector<std::string>;

// None when the whole text is ignored (more than one "/").
std::optional<LogSpec> parse_log_spec(std::string_view text, LogSpecErrors& errors);

// Debug for everything, warn for the HTTP-client, TLS-client and WebRTC layers.
inline constexpr std::string_view kDefaultLogSpec =
    "debug,http_client=warn,tls_client=warn,webrtc_ice=warn,webrtc_sctp=warn";

// The variable whose text, when set, replaces the default specification.
inline constexpr const char* kLogSpecVariable = "KORVEL_LOG";

// The specification in force: the variable's text when set, else the default. The messages of
// skipped parts go to the error output. A variable whose text is ignored as a whole leaves the
// default in force.
LogSpec log_spec_from_environment();

}  // namespace libkorvel::logging
