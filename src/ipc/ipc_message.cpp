/*
 * Takes a whole frame as the text of one message and gives it back unchanged, refusing a frame
 * that is not valid UTF-8.
 */
#include "src/ipc/ipc_message.h"

#include "qel_common/src/utf8.h"

namespace libkorvel::ipc {

std::optional<IpcMessage> decode_ipc_message(qel_common::ByteView frame) {
    const std::string_view text = qel_common::as_text(frame);
    if (!qel_common::is_valid_utf8(text))
        return std::nullopt;
    return IpcMessage{std::string(text)};
}

std::string encode_ipc_message(const IpcMessage& message) {
    return message.text;
}

}  // namespace libkorvel::ipc
