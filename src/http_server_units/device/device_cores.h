// Device tags and display captions, the columns tags and displayCaption of phone_info rows: listing,
// save and clear. The cores are shared by the HTTP endpoints and the MQTT commands; each returns its
// success or failure value, a JSON object with `msg` and `ret` (listings: `count` and `devices`).
#pragma once

#include "mysql_process/db.h"
#include "server_core/reply.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace brisvane::http_server_units::device {

namespace net = boost::asio;
using http_server::CoreReply;

// The widest activity window written into the caption listing's statement (100 years): beyond it
// the server's DATE_SUB overflows to NULL and would match no row.
inline constexpr std::uint32_t MAX_ACTIVE_HOURS = 876'000;

// Entries {deviceId, tags}; rows whose tags are not a JSON array of texts are left out (NULL counts
// as []), and so are rows without a deviceId.
net::awaitable<CoreReply> get_device_tags_core(db::DbPool pool, std::optional<std::string> device_id);

// `tags` must be a JSON text holding an array; it is stored exactly as received.
net::awaitable<CoreReply> save_device_tags_core(db::DbPool pool, std::string device_id, std::string tags);

net::awaitable<CoreReply> delete_device_tags_core(db::DbPool pool, std::string device_id);

// Entries {deviceId, displayCaption}; `active` ("12h", "3d") keeps the rows whose modifyTime lies
// within that many hours of the server's clock. Rows without a deviceId are left out.
net::awaitable<CoreReply> get_device_display_caption_core(db::DbPool pool, std::optional<std::string> device_id,
                                                          std::optional<std::string> active);

net::awaitable<CoreReply> save_device_display_caption_core(db::DbPool pool, std::string device_id,
                                                           std::string display_caption);

// The caption listing's statement for an optional device filter and an optional window in hours
// (clamped at MAX_ACTIVE_HOURS).
std::string display_caption_sql(bool by_device, std::optional<std::uint32_t> hours);

}  // namespace brisvane::http_server_units::device
