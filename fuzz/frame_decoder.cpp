// Feeds arbitrary bytes to the frame decoder in pieces whose sizes the input picks, and checks the
// frames against a one-shot reading of the same bytes by a plain independent parser. Frames that
// come out are re-encoded and must decode to themselves; sealed copies must open again.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qel_common/src/framing/bytes_codec.h"

namespace {

using qel_common::ByteBuffer;
using qel_common::Bytes;
using qel_common::BytesCodec;

void check(bool condition) {
    if (!condition)
        std::abort();
}

// Frames of the whole stream read at once, and how many bytes are left over.
std::vector<Bytes> reference_frames(const uint8_t* data, size_t size, size_t limit, bool& refused) {
    std::vector<Bytes> frames;
    size_t pos = 0;
    refused = false;
    while (pos < size) {
        const size_t k = (data[pos] & 3u) + 1;
        if (size - pos < k)
            break;
        uint64_t header = 0;
        for (size_t i = 0; i < k; ++i)
            header |= uint64_t{data[pos + i]} << (8 * i);
        const uint64_t n = header >> 2;
        if (n > limit) {
            refused = true;
            break;
        }
        if (size - pos - k < n)
            break;
        frames.emplace_back(data + pos + k, data + pos + k + n);
        pos += k + n;
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const size_t piece = size_t{data[0]} % 64 + 1;
    const size_t limit = data[1] < 16 ? size_t{data[1]} * 8 : BytesCodec::kNoLimit;
    data += 2;
    size -= 2;

    bool refused = false;
    const auto expected = reference_frames(data, size, limit, refused);

    BytesCodec codec;
    codec.set_max_packet_length(limit);
    ByteBuffer in(8);
    std::vector<Bytes> got;
    bool failed = false;
    size_t most_held = 0;
    for (size_t pos = 0; pos < size && !failed; pos += piece) {
        in.append(qel_common::ByteView(data + pos, std::min(piece, size - pos)));
        most_held = std::max(most_held, in.size());
        for (;;) {
            auto frame = codec.decode_frame(in);
            if (!frame.ok()) {
                check(frame.error().message() == "Too big packet");
                failed = true;
                break;
            }
            if (!*frame)
                break;
            got.push_back(qel_common::to_bytes(**frame));
        }
        // Memory follows the bytes that arrived, never a length that a header announces.
        check(in.capacity() <= 2 * most_held + 64);
    }
    check(failed == refused);
    check(got == expected);

    qel_common::FrameEncryption::Key key{};
    key[0] = 7;
    qel_common::FrameEncryption sender(key);
    qel_common::FrameEncryption receiver(key);
    for (const auto& frame : got) {
        ByteBuffer wire;
        check(codec.encode_frame(frame, wire).ok());
        BytesCodec reader;
        auto again = reader.decode_frame(wire);
        check(again.ok() && *again && qel_common::to_bytes(**again) == frame && wire.empty());

        Bytes sealed = sender.encrypt_frame(frame);
        check(sealed.size() == frame.size() + 16);
        check(receiver.decrypt_frame(sealed).ok() && sealed == frame);
    }
    return 0;
}
