#pragma once
// FS: the file-system and file-transfer requests of the message set. The service acts on none
// of them, but every message must read and write. Each variant is a record whose fields are
// listed in declaration order (the writer's order), except SendConfirm, which carries bytes.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qel_common/src/json/record_shape.h"
#include "qel_common/src/json/tagged_shape.h"

namespace libkorvel::ipc::fs {

// A file of a NewWrite: its name and its size in bytes.
using FileEntry = std::pair<std::string, std::uint64_t>;

struct DirContent {
    std::string dir;
    bool include_hidden = false;
    friend bool operator==(const DirContent&, const DirContent&) = default;
};

struct RemoveDirContent {
    std::string path;
    std::int32_t id = 0;
    bool recursive = false;
    friend bool operator==(const RemoveDirContent&, const RemoveDirContent&) = default;
};

struct RemoveFileContent {
    std::string path;
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    friend bool operator==(const RemoveFileContent&, const RemoveFileContent&) = default;
};

struct CreateDirContent {
    std::string path;
    std::int32_t id = 0;
    friend bool operator==(const CreateDirContent&, const CreateDirContent&) = default;
};

struct NewWriteContent {
    std::string path;
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::vector<FileEntry> files;
    bool overwrite_detection = false;
    std::uint64_t total_size = 0;
    std::int32_t conn_id = 0;
    friend bool operator==(const NewWriteContent&, const NewWriteContent&) = default;
};

struct CancelWriteContent {
    std::int32_t id = 0;
    friend bool operator==(const CancelWriteContent&, const CancelWriteContent&) = default;
};

struct WriteBlockContent {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::vector<std::uint8_t> data;
    bool compressed = false;
    friend bool operator==(const WriteBlockContent&, const WriteBlockContent&) = default;
};

struct WriteDoneContent {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    friend bool operator==(const WriteDoneContent&, const WriteDoneContent&) = default;
};

struct WriteErrorContent {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::string err;
    friend bool operator==(const WriteErrorContent&, const WriteErrorContent&) = default;
};

struct WriteOffsetContent {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::uint32_t offset_blk = 0;
    friend bool operator==(const WriteOffsetContent&, const WriteOffsetContent&) = default;
};

struct CheckDigestContent {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::uint64_t file_size = 0;
    std::uint64_t last_modified = 0;
    bool is_upload = false;
    bool is_resume = false;
    friend bool operator==(const CheckDigestContent&, const CheckDigestContent&) = default;
};

struct RenameContent {
    std::int32_t id = 0;
    std::string path;
    std::string new_name;
    friend bool operator==(const RenameContent&, const RenameContent&) = default;
};

struct ReadFileContent {
    std::string path;
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool include_hidden = false;
    std::int32_t conn_id = 0;
    bool overwrite_detection = false;
    friend bool operator==(const ReadFileContent&, const ReadFileContent&) = default;
};

struct CancelReadContent {
    std::int32_t id = 0;
    std::int32_t conn_id = 0;
    friend bool operator==(const CancelReadContent&, const CancelReadContent&) = default;
};

struct SendConfirmForReadContent {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool skip = false;
    std::uint32_t offset_blk = 0;
    std::int32_t conn_id = 0;
    friend bool operator==(const SendConfirmForReadContent&,
                           const SendConfirmForReadContent&) = default;
};

struct ReadAllFilesContent {
    std::string path;
    std::int32_t id = 0;
    bool include_hidden = false;
    std::int32_t conn_id = 0;
    friend bool operator==(const ReadAllFilesContent&, const ReadAllFilesContent&) = default;
};

}  // namespace libkorvel::ipc::fs

template <>
struct qel_common::json::RecordFields<libkorvel::ipc::fs::DirContent> {
    using R = libkorvel::ipc::fs::DirContent;
    static constexpr auto fields =
        std::make_tuple(field("dir", &R::dir), field("include_hidden", &R::include_hidden));
};

template <>
struct qel_common::json::RecordFields<libkorvel::ipc::fs::RemoveDirContent> {
    using R = libkorvel::ipc::fs::RemoveDirContent;
    static constexpr auto fields = std::make_tuple(field("path", &R::path), field("id", &R::id),
                                                   field("recursive", &R::recursive));
};

template <>
struct qel_common::json::RecordFields<libkorvel::ipc::fs::RemoveFileContent> {
    using R = libkorvel::ipc::fs::RemoveFileContent;
    static constexpr auto fields = std::make_tuple(field("path", &R::path), field("id", &R::id),
                                                   field("file_num", &R::file_num));
};

template <>
struct qel_common::json::RecordFields<libkorvel::ipc::fs::CreateDirContent> {
    using R = libkorvel::ipc::fs::CreateDirContent;
    static constexpr auto fields = std::make_tuple(field("path", &R::path), field("id", &R::id));
};

template <>
struct qel_common::json::RecordFields<libkorvel::ipc::fs::NewWriteContent> {
    using R = libkorvel::ipc::fs::NewWriteContent;
    static constexpr auto fields = std::make_tuple(
        field("path", &R::path), field("id", &R::id), field("file_num", &R::file_num),
        field("files", &R::files), field("overwrite_detection", &R::overwrite_detection),
        field("total_size", &R::total_size), field("conn_id", &R::conn_id));
};

template <>
struct qel_common::json::RecordFields<libkorvel::ipc::fs::CancelWriteContent> {
    using R = libkorvel::ipc::fs::CancelWriteContent;
    static constexpr auto fields = std::make_tuple(field("id", &R::id));
};

template <>
struct qel_common::json::RecordFields<libkorvel::ipc::fs::WriteBlockContent> {
    using R = libkorvel::ipc::fs::WriteBlockContent;
    static constexpr auto fields =
        std::make_tuple(field("id", &R::id), field("file_num", &R::file_num),
                        field<TextOrBytes>("data", &R::data), field("compressed", &R::compressed));
};

template <>
struct qel_common::json::RecordFields<libkorvel::ipc::fs::WriteDoneContent> {
    using R = libkorvel::ipc::fs::WriteDoneContent;
    static constexpr auto fields =
        std::make_tuple(field("id", &R::id), field("file_num", &R::file_num));
};

template <>
struct qel_common::json::RecordFields<libkorvel::ipc::fs::WriteErrorContent> {
    using R = libkorvel::ipc::fs::WriteErrorContent;
    static constexpr auto fields = std::make_tuple(
        field("id", &R::id), field("file_num", &R::file_num), field("err", &R::err));
};

template <>
struct qel_common::json::RecordFields<libkorvel::ipc::fs::WriteOffsetContent> {
    using R = libkorvel::ipc::fs::WriteOffsetContent;
    static constexpr auto fields = std::make_tuple(
        field("id", &R::id), field("file_num", &R::file_num), field("offset_blk", &R::offset_blk));
};

template <>
struct qel_common::json::RecordFields<libkorvel::ipc::fs::CheckDigestContent> {
    using R = libkorvel::ipc::fs::CheckDigestContent;
    static constexpr auto fields = std::make_tuple(
        field("id", &R::id), field("file_num", &R::file_num), field("file_size", &R::file_size),
        field("last_modified", &R::last_modified), field("is_upload", &R::is_upload),
        field("is_resume", &R::is_resume));
};

template <>
struct qel_common::json::RecordFields<libkorvel::ipc::fs::RenameContent> {
    using R = libkorvel::ipc::fs::RenameContent;
    static constexpr auto fields = std::make_tuple(field("id", &R::id), field("path", &R::path),
                                                   field("new_name", &R::new_name));
};

template <>
struct qel_common::json::RecordFields<libkorvel::ipc::fs::ReadFileContent> {
    using R = libkorvel::ipc::fs::ReadFileContent;
    static constexpr auto fields = std::make_tuple(
        field("path", &R::path), field("id", &R::id), field("file_num", &R::file_num),
        field("include_hidden", &R::include_hidden), field("conn_id", &R::conn_id),
        field("overwrite_detection", &R::overwrite_detection));
};

template <>
struct qel_common::json::RecordFields<libkorvel::ipc::fs::CancelReadContent> {
    using R = libkorvel::ipc::fs::CancelReadContent;
    static constexpr auto fields =
        std::make_tuple(field("id", &R::id), field("conn_id", &R::conn_id));
};

template <>
struct qel_common::json::RecordFields<libkorvel::ipc::fs::SendConfirmForReadContent> {
    using R = libkorvel::ipc::fs::SendConfirmForReadContent;
    static constexpr auto fields = std::make_tuple(
        field("id", &R::id), field("file_num", &R::file_num), field("skip", &R::skip),
        field("offset_blk", &R::offset_blk), field("conn_id", &R::conn_id));
};

template <>
struct qel_common::json::RecordFields<libkorvel::ipc::fs::ReadAllFilesContent> {
    using R = libkorvel::ipc::fs::ReadAllFilesContent;
    static constexpr auto fields =
        std::make_tuple(field("path", &R::path), field("id", &R::id),
                        field("include_hidden", &R::include_hidden), field("conn_id", &R::conn_id));
};

namespace libkorvel::ipc {

namespace fs {
using namespace qel_common::json;  // shapes
using ReadEmptyDirs = Variant<"ReadEmptyDirs", Record<DirContent>>;
using ReadDir = Variant<"ReadDir", Record<DirContent>>;
using RemoveDir = Variant<"RemoveDir", Record<RemoveDirContent>>;
using RemoveFile = Variant<"RemoveFile", Record<RemoveFileContent>>;
using CreateDir = Variant<"CreateDir", Record<CreateDirContent>>;
using NewWrite = Variant<"NewWrite", Record<NewWriteContent>>;
using CancelWrite = Variant<"CancelWrite", Record<CancelWriteContent>>;
using WriteBlock = Variant<"WriteBlock", Record<WriteBlockContent>>;
using WriteDone = Variant<"WriteDone", Record<WriteDoneContent>>;
using WriteError = Variant<"WriteError", Record<WriteErrorContent>>;
using WriteOffset = Variant<"WriteOffset", Record<WriteOffsetContent>>;
using CheckDigest = Variant<"CheckDigest", Record<CheckDigestContent>>;
using SendConfirm = Variant<"SendConfirm", Bytes>;
using Rename = Variant<"Rename", Record<RenameContent>>;
using ReadFile = Variant<"ReadFile", Record<ReadFileContent>>;
using CancelRead = Variant<"CancelRead", Record<CancelReadContent>>;
using SendConfirmForRead = Variant<"SendConfirmForRead", Record<SendConfirmForReadContent>>;
using ReadAllFiles = Variant<"ReadAllFiles", Record<ReadAllFilesContent>>;
}  // namespace fs

using FS =
    std::variant<fs::ReadEmptyDirs, fs::ReadDir, fs::RemoveDir, fs::RemoveFile, fs::CreateDir,
                 fs::NewWrite, fs::CancelWrite, fs::WriteBlock, fs::WriteDone, fs::WriteError,
                 fs::WriteOffset, fs::CheckDigest, fs::SendConfirm, fs::Rename, fs::ReadFile,
                 fs::CancelRead, fs::SendConfirmForRead, fs::ReadAllFiles>;

}  // namespace libkorvel::ipc
