// Script properties per (script, device) in scripts_props: listing, save (insert or update of the
// given columns) and delete. The cores are shared by the HTTP endpoints and the MQTT commands; each
// returns its success or failure value, a JSON object with `msg` and `ret` (listing: `data`).
#pragma once

#include "http_server_units/script/script_requests.h"
#include "mysql_process/db.h"
#include "server_core/reply.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace brisvane::http_server_units::script {

namespace net = boost::asio;
using http_server::CoreReply;

// Success: {"data": {"count", "scripts"}, "msg": "查询成功", "ret": 0}. Filters are bound, never
// written into the statement.
net::awaitable<CoreReply> get_script_props_core(db::DbPool pool, std::optional<std::string> script_name,
                                                std::optional<std::string> device_id);

// Inserts the (script, device) row or updates the given columns of it; the check and the write of one
// pair run one at a time in this process, so concurrent first saves leave one row.
net::awaitable<CoreReply> save_script_props_core(db::DbPool pool, ScriptPropsRequest request);

// Without `device_id` removes the script's rows of every device. No row removed is a failure.
net::awaitable<CoreReply> delete_script_props_core(db::DbPool pool, std::string script_name,
                                                   std::optional<std::string> device_id);

// The listing entries of rows selected with "SELECT * FROM scripts_props ..." (columns by name).
nlohmann::json script_props_rows_to_json(const db::QueryResult& result);

// The stored form of a settings document: compact, object keys in byte order at every level.
// Throws nlohmann::json::exception when the document holds text that is not UTF-8.
std::string settings_text(const nlohmann::json& settings);

}  // namespace brisvane::http_server_units::script
