// GET /images/{dir}/{id}: one screenshot of a run from logs/airtest/<dir>, or its newest JPEG for
// the id "latest.jpg".
#pragma once

#include "server_core/app_state.h"
#include "web/http.h"

#include <string>
#include <string_view>

namespace brisvane::http_server_units::image {

namespace net = boost::asio;

// `id` as in application/x-www-form-urlencoded: A-Z a-z 0-9 * - . _ kept, space to '+', every other
// byte %XX (upper-case hex).
std::string encode_id(std::string_view id);
// "image/jpeg" for jpg/jpeg, "image/png", "image/gif" (extension in any case), else
// "application/octet-stream".
std::string image_content_type(std::string_view file_name);

net::awaitable<web::Response> get_image(web::Request& req, const http_server::AppState& app);

}  // namespace brisvane::http_server_units::image
