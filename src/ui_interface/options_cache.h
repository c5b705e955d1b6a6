#pragma once
// The options as the service saw them first: filled once, on first use, from the effective
// options and never refreshed, so a later store does not change what is read here.

#include <string>

namespace libkorvel::ui_interface {

// The cached value of the option, the empty text when the cache lacks it.
std::string cached_option(const std::string& key);

}  // namespace libkorvel::ui_interface
