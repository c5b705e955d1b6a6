// Key codes of layout characters once the layout's map exists, beside a plain std::unordered_map
// lookup of the same characters. Each layout lookup still asks the input-source service for the
// current source, its layout data and its ID (the cache is keyed by that ID), which is most of
// its cost; the named-key table is measured too.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

#include "movra/src/macos/input_simulator.h"
#include "osapi/src/text_input_sources/text_input_sources.h"

namespace {

namespace mac = ::movra::macos::macos_impl;
namespace tis = ::osapi::text_input_sources;

constexpr std::u32string_view kCharacters = U"qwertyuiopasdfghjklzxcvbnm;',[]`\\";

tis::ScriptedLayout us_layout() {
    tis::ScriptedLayout layout;
    for (char32_t c : kCharacters) {
        const auto code = mac::fixed_ansi_key_code(c);
        layout.keys[code] = std::u16string(1, static_cast<char16_t>(c));
    }
    return layout;
}

void BM_LayoutCharacterKeyCode(benchmark::State& state) {
    tis::reset_input_sources_for_tests();
    tis::ScriptedSource source;
    source.id = "com.example.keylayout.US";
    source.layout = us_layout();
    tis::set_current_input_source_for_tests(tis::CurrentSource::Keyboard, source);
    mac::InputSimulator simulator;
    (void)mac::char_to_mac_code(simulator, U'a');  // builds the map
    std::size_t i = 0;
    for (auto _ : state) {
        const char32_t c = kCharacters[i++ % kCharacters.size()];
        benchmark::DoNotOptimize(mac::key_to_mac_code(simulator, movra::KeyboardKey::layout(c)));
    }
    tis::reset_input_sources_for_tests();
}
BENCHMARK(BM_LayoutCharacterKeyCode);

void BM_PlainUnorderedMapLookup(benchmark::State& state) {
    std::unordered_map<char32_t, std::uint16_t> map;
    for (char32_t c : kCharacters)
        map[c] = mac::fixed_ansi_key_code(c);
    std::size_t i = 0;
    for (auto _ : state) {
        const char32_t c = kCharacters[i++ % kCharacters.size()];
        benchmark::DoNotOptimize(map.find(c)->second);
    }
}
BENCHMARK(BM_PlainUnorderedMapLookup);

void BM_NamedKeyCode(benchmark::State& state) {
    mac::InputSimulator simulator;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto key = static_cast<movra::Key>(i++ % movra::kPlainKeyCount);
        benchmark::DoNotOptimize(mac::key_to_mac_code(simulator, movra::KeyboardKey::named(key)));
    }
}
BENCHMARK(BM_NamedKeyCode);

}  // namespace

BENCHMARK_MAIN();
