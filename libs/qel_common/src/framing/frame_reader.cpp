#include "qel_common/src/framing/frame_reader.h"

namespace qel_common {

void FrameReader::received(size_t n) {
    if (n == 0) {
        end_of_stream_ = true;
    } else {
        end_of_stream_ = false;
        buffer_.commit(n);
    }
    readable_ = true;
}

FrameResult FrameReader::failed(Error error) {
    // A passed time limit is no failure of the stream: what was read stays buffered.
    if (!io::is_deadline_elapsed(error))
        errored_ = true;
    return error;
}

}  // namespace qel_common
