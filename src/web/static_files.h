// A static-file service for a mount point: index files, directory listings, content types by
// extension, ETag / Last-Modified with 304, single byte ranges, and a fallback for missing paths.
// Paths are checked before any file access: NUL, '\' or ".." segments are treated as missing, and
// nothing outside the root (after resolving symlinks) is ever served.
#pragma once

#include "web/http.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane::web {

struct StaticOptions {
  std::string mount;  // "/web": the request path below it names the file
  std::filesystem::path root;
  std::string index_file = "index.html";
  bool listing = true;  // a directory without index file gets an HTML listing of its entries
  Handler not_found;    // for paths where nothing can be served; a bare 404 when empty
};

// Answers GET and HEAD; other methods get 405 with Allow "GET, HEAD".
Handler static_files(StaticOptions options);

// Bodies from this size on are streamed from the file by the connection; shorter ones are read at
// once and go out in one write with the head.
inline constexpr std::uint64_t STREAM_FROM = 256 * 1024;

// Makes `length` bytes of the open file `fd` from `offset` on the body of `res`: read now (on the
// calling thread) when shorter than STREAM_FROM, otherwise left to the connection to stream; for HEAD
// nothing is read. Takes over `fd`. False when the read failed.
bool set_file_body(Response& res, int fd, std::uint64_t offset, std::uint64_t length, bool is_head);

// The response for one regular file with the conditional and range rules applied; nullopt when it
// cannot be opened or is not a regular file. Large bodies and HEAD answers carry the open file
// (Response::file) instead of its bytes.
std::optional<Response> file_response(const Request& req, const std::filesystem::path& file);

// The Content-Type for a file name by its extension (ASCII case-insensitive); text types carry
// "; charset=utf-8"; application/octet-stream when unknown.
std::string content_type_for(std::string_view file_name);

// Text with & < > " ' replaced by their HTML entities.
std::string html_escape(std::string_view text);

// The file below `root` that the decoded relative path `rel` names, resolved through symlinks;
// nullopt when `rel` holds NUL, '\' or a ".." segment, when nothing exists there, or when the
// resolved path lies outside `root` (which must be canonical).
std::optional<std::filesystem::path> resolve_below(const std::filesystem::path& canonical_root, std::string_view rel);

}  // namespace brisvane::web
