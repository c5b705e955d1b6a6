#pragma once
// Fills and empties the process-wide option layers for a test. The layers are meant to be filled
// once at start-up; a test that fills them empties them again, so cases also hold when a whole
// test binary runs in one process.

#include <map>
#include <string>
#include <vector>

#include "qel_common/src/config/option_layers.h"

namespace korvel::testing {

// The eight layers.
std::vector<qel_common::config::OptionLayer*> all_option_layers();

// Empties all eight layers and restores the built-in application name.
void reset_option_layers();

// Replaces one layer's content under its write lock.
void set_layer(qel_common::config::OptionLayer& layer, qel_common::config::OptionMap entries);

// Resets the layers on construction and destruction.
class OptionLayerScope {
  public:
    OptionLayerScope() { reset_option_layers(); }
    ~OptionLayerScope() { reset_option_layers(); }
    OptionLayerScope(const OptionLayerScope&) = delete;
    OptionLayerScope& operator=(const OptionLayerScope&) = delete;
};

}  // namespace korvel::testing
