/*
 * Parses a log specification such as "info,net=debug/time" into levels and an optional message
 * filter, and answers which records pass. The part before the slash holds directives separated by
 * commas, the part after it a regular expression. Bad directives are collected as errors and
 * skipped, while a second slash rejects the whole text. The parser sorts the modules, and
 * LogSpec::enabled relies on that order.
 */
#include "src/logging/log_spec.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace libkorvel::logging {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Gives at least one part, even for empty text, so callers may read element 0 unchecked. "a,,b"
// gives three parts, the middle one empty. The parts are views into the input and must not outlive
// it.
std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const size_t at = s.find(separator);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        s.remove_prefix(at + 1);
    }
}

// Ignores case, so "INFO" and "info" are the same level.
std::optional<Level> parse_level(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static constexpr std::pair<std::string_view, Level> kLevels[] = {
        {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
        {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
    };
    for (const auto& [name, level] : kLevels) {
        if (lower == name)
            return level;
    }
    return std::nullopt;
}

bool has_space(std::string_view module, LogSpecErrors& errors) {
    if (std::none_of(module.begin(), module.end(), is_space))
        return false;
    errors.push_back(
        fmt::format("ignoring invalid part in log spec '{}' (contains a whitespace)", module));
    return true;
}

}  // namespace

std::optional<LogSpec> parse_log_spec(std::string_view text, LogSpecErrors& errors) {
    const auto sections = split(text, '/');
    // The split is on each slash, so the regular expression cannot contain one itself.
    if (sections.size() > 2) {
        errors.push_back(fmt::format("invalid log spec '{}' (too many '/'s), ignoring it", text));
        return std::nullopt;
    }

    LogSpec spec;
    // A later directive for the same module replaces the earlier one.
    auto set_module = [&spec](std::string_view name, Level level) {
        for (auto& filter : spec.modules) {
            if (filter.module == name) {
                filter.level = level;
                return;
            }
        }
        spec.modules.push_back({std::string(name), level});
    };
    for (std::string_view part : split(sections[0], ',')) {
        part = trim(part);
        if (part.empty())
            continue;
        const auto pieces = split(part, '=');
        if (pieces.size() > 2) {
            errors.push_back(fmt::format("invalid part in log spec '{}', ignoring it", part));
            continue;
        }
        const std::string_view name = trim(pieces[0]);
        if (has_space(name, errors))
            continue;
        // A lone word is tried as a level first: "debug" sets the default, while "net" opens that
        // module up to Trace.
        if (pieces.size() == 1) {
            if (auto level = parse_level(name)) {
                spec.default_level = *level;
            } else {
                set_module(name, Level::Trace);
            }
            continue;
        }
        const std::string_view level_text = trim(pieces[1]);
        // "net=" means the same as "net" alone.
        if (level_text.empty()) {
            set_module(name, Level::Trace);
            continue;
        }
        auto level = parse_level(level_text);
        if (!level) {
            errors.push_back(fmt::format("unknown level filter: {}", level_text));
            continue;
        }
        set_module(name, *level);
    }
    // Longest module first, so the first prefix that matches is the most specific.
    std::stable_sort(spec.modules.begin(), spec.modules.end(), [](const auto& a, const auto& b) {
        // For "net=warn,net::tcp=trace" this puts net::tcp first; otherwise net would match its
        // targets and hold them to warn.
        return a.module.size() > b.module.size();
    });

    if (sections.size() == 2) {
        RE2::Options options;
        options.set_log_errors(false);
        auto regex = std::make_shared<const re2::RE2>(std::string(sections[1]), options);
        // A pattern that does not compile is reported and dropped; the levels still apply and
        // messages go unfiltered.
        if (regex->ok()) {
            spec.text_filter = std::move(regex);
        } else {
            errors.push_back(fmt::format("invalid regex filter - {}", regex->error()));
        }
    }
    return spec;
}

bool LogSpec::enabled(Level level, std::string_view target) const {
    if (level == Level::Off)
        return false;
    for (const auto& filter : modules) {
        // Compares characters, not path segments, so "net" also covers "network". A target shorter
        // than the module name cannot match.
        if (target.substr(0, filter.module.size()) == filter.module)
            return level <= filter.level;
    }
    return level <= default_level;
}

bool LogSpec::message_passes(std::string_view message) const {
    return !text_filter || RE2::PartialMatch(message, *text_filter);
}

// An upper bound over all targets: a level above it is enabled for none.
Level LogSpec::max_level() const {
    Level most = default_level;
    for (const auto& filter : modules)
        most = std::max(most, filter.level);
    return most;
}

LogSpec log_spec_from_environment() {
    LogSpecErrors errors;
    std::optional<LogSpec> spec;
    if (const char* text = std::getenv(kLogSpecVariable))
        spec = parse_log_spec(text, errors);
    // Reached when the variable is unset or its text was rejected as a whole; a text with some bad
    // directives is still used.
    if (!spec)
        spec = parse_log_spec(kDefaultLogSpec, errors);
    for (const auto& error : errors)
        std::fprintf(stderr, "%s\n", error.c_str());
    // Dereferenced without a test, so the default specification must contain at most one slash.
    return std::move(*spec);
}

}  // namespace libkorvel::logging
