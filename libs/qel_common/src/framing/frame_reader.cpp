#include "qel_common/src/framing/frame_reader.h"

namespace qel_common {

std::optional<FrameResult> FrameReader::take_buffered() {
    if (errored_) {
        errored_ = false;
        readable_ = false;
        return FrameResult(std::optional<Frame>{});
    }
    if (!readable_)
        return std::nullopt;
    auto frame = codec_.decode_frame(buffer_);
    if (!frame.ok()) {
        errored_ = true;
        return frame;
    }
    if (*frame)
        return frame;
    readable_ = false;
    if (!end_of_stream_)
        return std::nullopt;
    if (buffer_.empty())
        return FrameResult(std::optional<Frame>{});
    errored_ = true;
    return FrameResult(Error(ErrorKind::Other, "bytes remaining on stream"));
}

std::optional<FrameResult> FrameReader::take_read(Result<size_t> n) {
    if (!n.ok()) {
        // A passed time limit is no failure of the stream: what was read stays buffered.
        if (!io::is_deadline_elapsed(n.error()))
            errored_ = true;
        return FrameResult(std::move(n).error());
    }
    if (*n == 0) {
        end_of_stream_ = true;
    } else {
        end_of_stream_ = false;
        buffer_.commit(*n);
    }
    readable_ = true;
    return std::nullopt;
}

}  // namespace qel_common
