/*
 * Defines the contents of the login, chat, permission and file-transfer result messages as plain
 * structs, each paired with a RecordFields specialization further down that names its JSON
 * members. Reading and writing go by that list, so a struct member left out of it keeps its
 * default after a read. Two of the records embed a TransferResult, whose Ok or Err alternative
 * gets its JSON form from TransferResultShape. The tags of the messages themselves are not set
 * here.
 */
#pragma once
// The record contents of the local message set: each struct with its fields in declaration
// order, which is the order the writer puts them in, and its one field description.

#include <cstdint>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "qel_common/src/json/externally_tagged_shape.h"
#include "qel_common/src/json/record_shape.h"

namespace libkorvel::ipc {

namespace json = qel_common::json;

// The flags are independent members that start as false, so a record built in code grants nothing
// until its maker sets them. No rule here keeps two mode flags, such as is_file_transfer and
// is_terminal, from being true together.
struct LoginRecord {
    std::int32_t id = 0;
    bool is_file_transfer = false;
    bool is_view_camera = false;
    bool is_terminal = false;
    std::string peer_id;
    std::string name;
    bool authorized = false;
    std::string port_forward;
    bool keyboard = false;
    bool clipboard = false;
    bool audio = false;
    bool file = false;
    bool file_transfer_enabled = false;
    bool restart = false;
    bool recording = false;
    bool block_input = false;
    bool from_switch = false;
    friend bool operator==(const LoginRecord&, const LoginRecord&) = default;
};

struct ChatMessageRecord {
    std::string text;
    friend bool operator==(const ChatMessageRecord&, const ChatMessageRecord&) = default;
};

struct SwitchPermissionRecord {
    std::string name;
    bool enabled = false;
    friend bool operator==(const SwitchPermissionRecord&, const SwitchPermissionRecord&) = default;
};

// The outcome of a file-transfer step: {"Ok": bytes} or {"Err": text}.
using TransferOk = json::Variant<"Ok", json::Bytes>;
using TransferErr = json::Variant<"Err", json::Text>;
using TransferResult = std::variant<TransferOk, TransferErr>;
using TransferResultShape = json::ExternallyTagged<TransferResult>;

struct ReadJobInitResultRecord {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool include_hidden = false;
    std::int32_t conn_id = 0;
    // A default-constructed variant holds its first alternative, so an untouched record says Ok; a
    // failure has to be assigned as a TransferErr.
    TransferResult result;
    friend bool operator==(const ReadJobInitResultRecord&,
                           const ReadJobInitResultRecord&) = default;
};

// Equality includes data although the JSON does not: a record with data {1, 2, 3} reads back with
// data empty and compares unequal to the one that was written.
struct FileBlockFromCMRecord {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    // The block itself travels outside the JSON form: never written, empty when read.
    std::vector<std::uint8_t> data;
    bool compressed = false;
    std::int32_t conn_id = 0;
    friend bool operator==(const FileBlockFromCMRecord&, const FileBlockFromCMRecord&) = default;
};

struct FileReadDoneRecord {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::int32_t conn_id = 0;
    friend bool operator==(const FileReadDoneRecord&, const FileReadDoneRecord&) = default;
};

struct FileReadErrorRecord {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::string err;
    std::int32_t conn_id = 0;
    friend bool operator==(const FileReadErrorRecord&, const FileReadErrorRecord&) = default;
};

// last_modified comes before file_size here, the reverse of CheckDigestContent in the fs requests.
// Both are 64-bit unsigned, so a positional initializer with the two in the wrong order still
// compiles.
struct FileDigestFromCMRecord {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::uint64_t last_modified = 0;
    std::uint64_t file_size = 0;
    bool is_resume = false;
    std::int32_t conn_id = 0;
    friend bool operator==(const FileDigestFromCMRecord&, const FileDigestFromCMRecord&) = default;
};

// id, conn_id and path sit outside the result, so a receiver can match a failure to its request
// without taking the Err text apart.
struct AllFilesResultRecord {
    std::int32_t id = 0;
    std::int32_t conn_id = 0;
    std::string path;
    TransferResult result;
    friend bool operator==(const AllFilesResultRecord&, const AllFilesResultRecord&) = default;
};

}  // namespace libkorvel::ipc

namespace qel_common::json {

template <>
struct RecordFields<libkorvel::ipc::LoginRecord> {
    using R = libkorvel::ipc::LoginRecord;
    // Many neighbours here are bools, so a name paired with the wrong member pointer would compile
    // and exchange two permissions unnoticed. Check each pair by eye when adding or moving one.
    static constexpr auto fields = std::make_tuple(
        field("id", &R::id), field("is_file_transfer", &R::is_file_transfer),
        field("is_view_camera", &R::is_view_camera), field("is_terminal", &R::is_terminal),
        field("peer_id", &R::peer_id), field("name", &R::name), field("authorized", &R::authorized),
        field("port_forward", &R::port_forward), field("keyboard", &R::keyboard),
        field("clipboard", &R::clipboard), field("audio", &R::audio), field("file", &R::file),
        field("file_transfer_enabled", &R::file_transfer_enabled), field("restart", &R::restart),
        field("recording", &R::recording), field("block_input", &R::block_input),
        field("from_switch", &R::from_switch));
};

template <>
struct RecordFields<libkorvel::ipc::ChatMessageRecord> {
    using R = libkorvel::ipc::ChatMessageRecord;
    static constexpr auto fields = std::make_tuple(field("text", &R::text));
};

template <>
struct RecordFields<libkorvel::ipc::SwitchPermissionRecord> {
    using R = libkorvel::ipc::SwitchPermissionRecord;
    static constexpr auto fields =
        std::make_tuple(field("name", &R::name), field("enabled", &R::enabled));
};

template <>
struct RecordFields<libkorvel::ipc::ReadJobInitResultRecord> {
    using R = libkorvel::ipc::ReadJobInitResultRecord;
    // The shape of result is named so that the outcome is written as an object keyed by Ok or Err;
    // a failure gives "result":{"Err":"denied"}.
    static constexpr auto fields =
        std::make_tuple(field("id", &R::id), field("file_num", &R::file_num),
                        field("include_hidden", &R::include_hidden), field("conn_id", &R::conn_id),
                        field<libkorvel::ipc::TransferResultShape>("result", &R::result));
};

template <>
struct RecordFields<libkorvel::ipc::FileBlockFromCMRecord> {
    using R = libkorvel::ipc::FileBlockFromCMRecord;
    // Only four of the five members are listed; adding data here would put the whole block into
    // the JSON.
    static constexpr auto fields =
        std::make_tuple(field("id", &R::id), field("file_num", &R::file_num),
                        field("compressed", &R::compressed), field("conn_id", &R::conn_id));
};

template <>
struct RecordFields<libkorvel::ipc::FileReadDoneRecord> {
    using R = libkorvel::ipc::FileReadDoneRecord;
    static constexpr auto fields = std::make_tuple(
        field("id", &R::id), field("file_num", &R::file_num), field("conn_id", &R::conn_id));
};

template <>
struct RecordFields<libkorvel::ipc::FileReadErrorRecord> {
    using R = libkorvel::ipc::FileReadErrorRecord;
    static constexpr auto fields =
        std::make_tuple(field("id", &R::id), field("file_num", &R::file_num), field("err", &R::err),
                        field("conn_id", &R::conn_id));
};

template <>
struct RecordFields<libkorvel::ipc::FileDigestFromCMRecord> {
    using R = libkorvel::ipc::FileDigestFromCMRecord;
    static constexpr auto fields = std::make_tuple(
        field("id", &R::id), field("file_num", &R::file_num),
        field("last_modified", &R::last_modified), field("file_size", &R::file_size),
        field("is_resume", &R::is_resume), field("conn_id", &R::conn_id));
};

template <>
struct RecordFields<libkorvel::ipc::AllFilesResultRecord> {
    using R = libkorvel::ipc::AllFilesResultRecord;
    // Uses the same named shape as ReadJobInitResultRecord, so a receiver can handle both results
    // alike; change the form in TransferResultShape, not here.
    static constexpr auto fields =
        std::make_tuple(field("id", &R::id), field("conn_id", &R::conn_id), field("path", &R::path),
                        field<libkorvel::ipc::TransferResultShape>("result", &R::result));
};

}  // namespace qel_common::json
