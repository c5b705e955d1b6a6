/*
 * Writes payloads as length-prefixed frames and seals or opens frame contents with libsodium's
 * secretbox. A frame's length and the size of its header share one little-endian number. Nonces
 * come from frame counters and are not sent, so frames must be opened in the order in which they
 * were sealed.
 */
#include "qel_common/src/framing/bytes_codec.h"

#include <sodium.h>

#include <cstdlib>

namespace qel_common {

namespace {

void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        std::abort();  // libsodium cannot run without its random source
}

using Nonce = std::array<uint8_t, crypto_secretbox_NONCEBYTES>;

// The counter fills the first eight bytes, lowest first, and the rest stay zero: 258 gives 2, 1, 0
// and so on.
Nonce nonce_for(uint64_t counter) {
    Nonce nonce{};
    for (size_t i = 0; i < 8; ++i)
        nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
    return nonce;
}

}  // namespace

Result<void> BytesCodec::encode_frame(ByteView payload, ByteBuffer& out) const {
    const size_t n = payload.size();
    if (raw_) {
        out.append(payload);
        return ok_result();
    }
    if (n > kMaxFramePayload)
        return io_error_with_message(ErrorKind::InvalidInput, "Overflow");

    const uint32_t shifted = static_cast<uint32_t>(n) << 2;
    size_t header_length;
    if (n <= 0x3F) {
        header_length = 1;
    } else if (n <= 0x3FFF) {
        header_length = 2;
    } else if (n <= 0x3FFFFF) {
        header_length = 3;
    } else {
        header_length = 4;
    }
    // The low two bits hold the header's size minus one. For 100 bytes, 400 | 1 = 401 takes two
    // bytes, written as 0x91 0x01.
    const uint32_t header = shifted | static_cast<uint32_t>(header_length - 1);
    // Room for header and payload at once, so the append below does not have to move the buffer
    // again.
    out.reserve(header_length + n);
    auto space = out.free_space();
    for (size_t i = 0; i < header_length; ++i)
        space[i] = static_cast<uint8_t>(header >> (8 * i));
    out.commit(header_length);
    out.append(payload);
    return ok_result();
}

FrameResult BytesCodec::too_big_packet() {
    return io_error_with_message(ErrorKind::InvalidData, "Too big packet");
}

FrameEncryption::FrameEncryption(const Key& key) : key_(key) {
    ensure_sodium();
}

FrameEncryption::~FrameEncryption() {
    // Unlike a plain memset, this is not optimised away although the key is about to die.
    sodium_memzero(key_.data(), key_.size());
}

Bytes FrameEncryption::encrypt_frame(ByteView plaintext) {
    // Counted before use: the first frame takes 1, and the receiving side counts the same way.
    ++send_counter_;
    const Nonce nonce = nonce_for(send_counter_);
    Bytes sealed(plaintext.size() + kTagSize);
    crypto_secretbox_easy(sealed.data(), plaintext.data(), plaintext.size(), nonce.data(),
                          key_.data());
    return sealed;
}

Result<void> FrameEncryption::decrypt_frame(Bytes& frame) {
    if (frame.size() <= 1)
        return ok_result();
    ++receive_counter_;
    // The frame has been counted by now, so one that fails still uses up its number.
    if (frame.size() < kTagSize) {
        return io_error_with_message(ErrorKind::Other, "decryption error");
    }
    const Nonce nonce = nonce_for(receive_counter_);
    // The tag is checked before anything is written, so a frame that fails stays as it was;
    // libsodium handles the overlap of an in-place open.
    if (crypto_secretbox_open_easy(frame.data(), frame.data(), frame.size(), nonce.data(),
                                   key_.data()) != 0) {
        return io_error_with_message(ErrorKind::Other, "decryption error");
    }
    frame.resize(frame.size() - kTagSize);
    return ok_result();
}

}  // namespace qel_common
