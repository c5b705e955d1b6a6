#pragma once
// SEAM: the message type that travels one per frame on an IPC connection, with its decoding and
// encoding. Until the `Data` message set and its JSON reader and writer land in src/ipc/, a
// message is the frame's text, accepted when it is valid UTF-8 and sent as it is. When they land,
// `IpcMessage` becomes `Data`, decode_ipc_message becomes decode_data_json (a rejected frame
// giving no message) and encode_ipc_message becomes encode_data_json; nothing else in the
// connection code changes.

#include <optional>
#include <string>

#include "qel_common/src/byte_buffer.h"

namespace libkorvel::ipc {

struct IpcMessage {
    std::string text;
    friend bool operator==(const IpcMessage&, const IpcMessage&) = default;
};

// None when the frame is not a message; the frame is then dropped without a reply.
std::optional<IpcMessage> decode_ipc_message(qel_common::ByteView frame);

std::string encode_ipc_message(const IpcMessage& message);

}  // namespace libkorvel::ipc
