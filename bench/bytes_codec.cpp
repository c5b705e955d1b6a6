// Frame decoding over a 1 MiB stream of 200-byte frames, beside a plain memcpy of the same bytes.
// The decoder is fed the stream in 8 KiB reads into its buffer, as a socket read would, so its
// figure includes that copy; frames are handed out as views. A second run copies every frame out
// into a vector of its own, as a caller that keeps frames would.
#include <benchmark/benchmark.h>

#include <cstring>

#include "qel_common/src/framing/bytes_codec.h"

namespace {

using qel_common::ByteBuffer;
using qel_common::Bytes;
using qel_common::BytesCodec;

constexpr size_t kStreamSize = 1 << 20;
constexpr size_t kFrameSize = 200;
constexpr size_t kReadSize = 8192;

const Bytes& stream() {
    static const Bytes bytes = [] {
        BytesCodec codec;
        ByteBuffer out;
        Bytes payload(kFrameSize);
        for (size_t i = 0; out.size() + kFrameSize + 2 <= kStreamSize; ++i) {
            for (size_t j = 0; j < payload.size(); ++j)
                payload[j] = static_cast<uint8_t>(i + j);
            (void)codec.encode_frame(payload, out);
        }
        return qel_common::to_bytes(out.bytes());
    }();
    return bytes;
}

void BM_Memcpy(benchmark::State& state) {
    const Bytes& in = stream();
    Bytes out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

template <bool kCopyOut>
void decode_stream(benchmark::State& state) {
    const Bytes& in = stream();
    ByteBuffer buffer(kReadSize);
    BytesCodec codec;
    size_t frames = 0;
    for (auto _ : state) {
        for (size_t pos = 0; pos < in.size(); pos += kReadSize) {
            buffer.append(
                qel_common::ByteView(in.data() + pos, std::min(kReadSize, in.size() - pos)));
            for (;;) {
                auto frame = codec.decode_frame(buffer);
                if (!frame.ok() || !*frame)
                    break;
                ++frames;
                if constexpr (kCopyOut) {
                    Bytes owned = qel_common::to_bytes(**frame);
                    benchmark::DoNotOptimize(owned.data());
                } else {
                    benchmark::DoNotOptimize((*frame)->data());
                }
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.counters["frames"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

void BM_DecodeFrames(benchmark::State& state) {
    decode_stream<false>(state);
}
void BM_DecodeFramesCopiedOut(benchmark::State& state) {
    decode_stream<true>(state);
}

void BM_EncodeFrames(benchmark::State& state) {
    Bytes payload(kFrameSize, 0x61);
    BytesCodec codec;
    ByteBuffer out(kStreamSize + 4096);
    const size_t count = kStreamSize / (kFrameSize + 2);
    for (auto _ : state) {
        out.clear();
        for (size_t i = 0; i < count; ++i)
            (void)codec.encode_frame(payload, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(count * (kFrameSize + 2)));
}

}  // namespace

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_DecodeFrames);
BENCHMARK(BM_DecodeFramesCopiedOut);
BENCHMARK(BM_EncodeFrames);
BENCHMARK_MAIN();
