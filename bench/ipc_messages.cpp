// Decode and encode time per typical message, beside nlohmann-json parsing and dumping the same
// texts and simdjson's DOM parse of them, in one run. The peers only parse into a generic tree;
// ours produces the typed message, which is the work the service needs.

#include <benchmark/benchmark.h>

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "qel_common/src/json/writer.h"
#include "src/ipc/message/data_json.h"

namespace {

// The benchmarks take a Sample by pointer and read it when they run, so it must outlive
// registration; the static vector in samples() holds them for that long.
struct Sample {
    const char* name;
    std::string text;
};

// Builds an Options message with 50 entries whose keys join two words and the index. For i = 4 the
// words are kWords[4] and kWords[(28 + 3) % 15 = 1], which gives "keyboard-allow-4", and 4 % 3 = 1
// makes its value "N".
std::string options_message() {
    static const char* const kWords[] = {"enable",    "allow",   "direct",    "audio",   "keyboard",
                                         "clipboard", "file",    "tunnel",    "remote",  "restart",
                                         "record",    "privacy", "whitelist", "approve", "lan"};
    std::string text = R"({"t":"Options","c":{)";
    for (int i = 0; i < 50; ++i) {
        // JSON allows no trailing comma, so the separator goes before each entry but the first.
        if (i)
            text += ',';
        text += '"';
        text += kWords[i % 15];
        text += '-';
        text += kWords[(i * 7 + 3) % 15];
        text += '-';
        // The index keeps the keys distinct: the word pairs repeat after 15 entries, so i = 0 and
        // i = 15 both begin with "enable-audio-".
        text += std::to_string(i);
        text += "\":\"";
        // Over 50 entries this gives 17 "Y", 17 "N" and 16 addresses, so short and longer values
        // are mixed.
        text += (i % 3 == 0) ? "Y" : (i % 3 == 1 ? "N" : "127.0.0.1:21116");
        text += '"';
    }
    // The first brace closes the "c" object, the second the message.
    text += "}}";
    return text;
}

const std::vector<Sample>& samples() {
    static const std::vector<Sample> all = {
        {"Options50", options_message()},
        {"ConfigGet", R"({"t":"Config","c":["permanent-password",null]})"},
        {"ConfigReply", R"({"t":"Config","c":["id","1234567890"]})"},
        {"SyncConfigRequest", R"({"t":"SyncConfig"})"},
        {"SyncConfigReply",
         R"({"t":"SyncConfig","c":[{"id":"1234567890","enc_id":"00TWFjaGluZSBrZXkgc2VhbGVk","password":"",)"
         R"("salt":"wXyZ12","key_pair":[[12,200,31,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,)"
         R"(23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,)"
         R"(53,54,55,56,57,58,59,60,61,62,63,64],[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,)"
         R"(21,22,23,24,25,26,27,28,29,30,31,32]],"key_confirmed":true,"keys_confirmed":{"rs-ny":true}},)"
         R"({"rendezvous_server":"127.0.0.1:21116","nat_type":1,"serial":3,"unlock_pin":"",)"
         R"("trusted_devices":"00dHJ1c3RlZA==","socks":null,"options":{"enable-keyboard":"Y",)"
         R"("allow-websocket":"N","direct-server":"Y"}}]})"},
        {"KeyboardEvent", R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"a"}}})"},
        {"FSRequest",
         R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"/Users/me/Documents","include_hidden":false}}})"},
        {"FSRequestNonAscii",
         "{\"t\":\"FS\",\"c\":{\"t\":\"ReadDir\",\"c\":{\"dir\":\"/Users/j\xC3\xBCrgen/Dokumente/"
         "\xC3\x9C"
         "bersicht 2024/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\",\"include_hidden\":false}}}"},
        {"Login",
         R"({"t":"Login","c":{"id":17,"is_file_transfer":false,"is_view_camera":false,)"
         R"("is_terminal":false,"peer_id":"987654321","name":"office-mac","authorized":true,)"
         R"("port_forward":"","keyboard":true,"clipboard":true,"audio":true,"file":true,)"
         R"("file_transfer_enabled":true,"restart":true,"recording":false,"block_input":false,)"
         R"("from_switch":false}})"},
        {"Close", R"({"t":"Close"})"},
    };
    return all;
}

// Called after the timed loop, when iterations() is the count that ran. The rate is based on the
// sample's text, for encoding too, so the length of the encoded output does not enter it.
void set_bytes(benchmark::State& state, const Sample& s) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
    state.SetLabel(std::to_string(s.text.size()) + " B");
}

void KorvelDecode(benchmark::State& state, const Sample* s) {
    for (auto _ : state) {
        auto m = libkorvel::ipc::decode_data_message(s->text);
        if (!m)
            state.SkipWithError("rejected");
        benchmark::DoNotOptimize(m);
    }
    set_bytes(state, *s);
}

void KorvelEncode(benchmark::State& state, const Sample* s) {
    // Decoded once before the loop so that encoding alone is timed. Each sample must be a text the
    // decoder accepts, because m is dereferenced in the loop.
    auto m = libkorvel::ipc::decode_data_message(s->text);
    for (auto _ : state) {
        auto text = libkorvel::ipc::encode_data_json(*m);
        benchmark::DoNotOptimize(text);
    }
    set_bytes(state, *s);
}

void NlohmannParse(benchmark::State& state, const Sample* s) {
    for (auto _ : state) {
        // Builds a new tree each time and frees it at the end of the iteration, so both costs are
        // in the figure. Invalid text would throw here.
        auto j = nlohmann::json::parse(s->text);
        benchmark::DoNotOptimize(j);
    }
    set_bytes(state, *s);
}

void NlohmannDump(benchmark::State& state, const Sample* s) {
    // The tree is made outside the loop, so the time is that of dump() and of releasing its
    // string.
    auto j = nlohmann::json::parse(s->text);
    for (auto _ : state) {
        auto text = j.dump();
        benchmark::DoNotOptimize(text);
    }
    set_bytes(state, *s);
}

void SimdjsonDomParse(benchmark::State& state, const Sample* s) {
    // One parser serves the whole loop: it keeps its buffers between calls, so later iterations do
    // not pay for allocating them. The document refers to the parser's memory and is valid until
    // the next parse.
    simdjson::dom::parser parser;
    // simdjson reads past the end of the text and needs padding there. The padded copy is made
    // before timing starts, so its cost is not counted.
    simdjson::padded_string padded(s->text);
    for (auto _ : state) {
        auto doc = parser.parse(padded);
        if (doc.error())
            state.SkipWithError("simdjson rejected");
        benchmark::DoNotOptimize(doc);
    }
    set_bytes(state, *s);
}

// One string through the writer, beside nlohmann-json dumping the same string; the texts are
// well-formed, so this is the path that every string the service sends takes.
struct StringSample {
    const char* name;
    std::string text;
};

const std::vector<StringSample>& string_samples() {
    static const std::vector<StringSample> all = {
        {"AsciiPath", "/Users/me/Documents/Projects/korvel/notes-2024-05-06_07-08-09.txt"},
        {"LatinPath",
         "/Users/j\xC3\xBCrgen/Dokumente/\xC3\x9C"
         "bersicht/Gr\xC3\xB6\xC3\x9F"
         "e/R\xC3\xA9sum\xC3\xA9 f\xC3\xBCr K\xC3\xB6ln.txt"},
        {"CjkText",
         "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x95\xE3\x82\xA1"
         "\xE3\x82\xA4\xE3\x83\xAB\xE5\x90\x8D\xE5\x89\x8D\xE6\x96\x87\xE6\x9B\xB8"
         "\xE5\x86\x99\xE7\x9C\x9F\xE9\x9F\xB3\xE6\xA5\xBD\xE5\x8B\x95\xE7\x94\xBB"
         "\xE8\xA8\xAD\xE5\xAE\x9A"},
    };
    return all;
}

void KorvelWriteString(benchmark::State& state, const StringSample* s) {
    std::string out;
    for (auto _ : state) {
        out.clear();
        qel_common::json::JsonWriter(out).string(s->text);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s->text.size()));
    state.SetLabel(std::to_string(s->text.size()) + " B");
}

void NlohmannDumpString(benchmark::State& state, const StringSample* s) {
    const nlohmann::json j = s->text;
    for (auto _ : state) {
        auto text = j.dump();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s->text.size()));
    state.SetLabel(std::to_string(s->text.size()) + " B");
}

// The whole corpus once per iteration, for one figure per library.
template <typename F>
void Corpus(benchmark::State& state, F&& one) {
    // The size of one pass over the corpus, summed before the loop so that it costs no measured
    // time.
    std::size_t bytes = 0;
    for (const auto& s : samples())
        bytes += s.text.size();
    for (auto _ : state) {
        // An iteration is a pass over all nine samples, so the reported time is for nine messages,
        // not for one.
        for (const auto& s : samples())
            one(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void register_all() {
    for (const auto& s : samples()) {
        const std::string n = s.name;
        benchmark::RegisterBenchmark(("decode/korvel/" + n).c_str(), KorvelDecode, &s);
        benchmark::RegisterBenchmark(("decode/nlohmann/" + n).c_str(), NlohmannParse, &s);
        benchmark::RegisterBenchmark(("decode/simdjson_dom/" + n).c_str(), SimdjsonDomParse, &s);
        benchmark::RegisterBenchmark(("encode/korvel/" + n).c_str(), KorvelEncode, &s);
        benchmark::RegisterBenchmark(("encode/nlohmann_dump/" + n).c_str(), NlohmannDump, &s);
    }
    for (const auto& s : string_samples()) {
        const std::string n = s.name;
        benchmark::RegisterBenchmark(("string/korvel/" + n).c_str(), KorvelWriteString, &s);
        benchmark::RegisterBenchmark(("string/nlohmann_dump/" + n).c_str(), NlohmannDumpString, &s);
    }
    benchmark::RegisterBenchmark("corpus/decode/korvel", [](benchmark::State& st) {
        Corpus(st, [](const Sample& s) {
            auto m = libkorvel::ipc::decode_data_message(s.text);
            benchmark::DoNotOptimize(m);
        });
    });
    benchmark::RegisterBenchmark("corpus/decode/nlohmann", [](benchmark::State& st) {
        Corpus(st, [](const Sample& s) {
            auto j = nlohmann::json::parse(s.text);
            benchmark::DoNotOptimize(j);
        });
    });
    benchmark::RegisterBenchmark("corpus/decode/simdjson_dom", [](benchmark::State& st) {
        simdjson::dom::parser parser;
        std::vector<simdjson::padded_string> padded;
        for (const auto& s : samples())
            padded.emplace_back(s.text);
        std::size_t bytes = 0;
        for (const auto& s : samples())
            bytes += s.text.size();
        for (auto _ : st) {
            for (const auto& p : padded) {
                auto doc = parser.parse(p);
                benchmark::DoNotOptimize(doc);
            }
        }
        st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
    });
}

}  // namespace

// Written out in place of BENCHMARK_MAIN because the benchmarks are registered at run time, which
// has to happen before RunSpecifiedBenchmarks looks for them.
int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
