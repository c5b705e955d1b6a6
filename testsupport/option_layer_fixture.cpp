#include "testsupport/option_layer_fixture.h"

#include <mutex>

#include "qel_common/src/config/config_paths.h"

namespace korvel::testing {

namespace config = qel_common::config;

std::vector<config::OptionLayer*> all_option_layers() {
    return {&config::default_settings_map(), &config::override_settings_map(),
            &config::default_display_map(),  &config::override_display_map(),
            &config::default_local_map(),    &config::override_local_map(),
            &config::fixed_settings_map(),   &config::preset_values_map()};
}

void reset_option_layers() {
    for (config::OptionLayer* layer : all_option_layers())
        set_layer(*layer, {});
    config::SharedName& name = config::app_name_lock();
    std::unique_lock lock(name.mutex);
    name.value = "korvel";
}

void set_layer(config::OptionLayer& layer, config::OptionMap entries) {
    std::unique_lock lock(layer.mutex);
    layer.map = std::move(entries);
}

}  // namespace korvel::testing
