// POST /package_scripts (multipart uploads of zip archives that become script packages) and
// POST /extract (unpacking an archive of ./upload into a fresh temporary directory).
#pragma once

#include "server_core/app_state.h"
#include "web/router.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace brisvane::http_server_units::upload {

namespace net = boost::asio;

// The upload's file name without / ? < > \ : * | " and control characters (U+0000-U+001F,
// U+0080-U+009F); only dots become empty; invalid UTF-8 becomes U+FFFD; cut so that "temp_" and
// the name fit in 255 bytes, the stem shortened and a ".zip" ending kept.
std::string sanitize_upload_name(std::string_view file_name);
// The stem of the sanitised name (without its last "." and what follows; a name whose only "." is
// the first character is its own stem) followed by ".air".
std::string package_name_for(const std::string& sanitized);

net::awaitable<web::Response> handle_scripts_package_upload(web::Request& req, const http_server::AppState& app);
net::awaitable<web::Response> handle_extract_zip(web::Request& req, const http_server::AppState& app);

// Removes the /extract directories (brisvane_extract_*) under `temp_dir` last changed before
// now - lifetime; returns how many. Blocks.
std::size_t sweep_extract_dirs_blocking(const std::filesystem::path& temp_dir, std::chrono::seconds lifetime,
                                        std::filesystem::file_time_type now);

// Registers POST /package_scripts and the resource POST /extract.
void config(web::Router& router, const http_server::AppState& app);

}  // namespace brisvane::http_server_units::upload
