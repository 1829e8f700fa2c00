#include "http_server_units/device/device_cores.h"

#include "logs/logs.h"
#include "pub_func/pub_func.h"
#include "web/json.h"

#include <algorithm>
#include <utility>
#include <variant>

namespace brisvane::http_server_units::device {

namespace {

using nlohmann::json;

std::shared_ptr<spdlog::logger> logger() { return logs::get("brisvane::http_server_units::device"); }

CoreReply listing(json devices) {
  std::size_t count = devices.size();
  return CoreReply::success(json{{"count", count}, {"devices", std::move(devices)}, {"msg", "查询成功"}, {"ret", 0}});
}

// The tags text as an array of texts; nullopt when it is not JSON, not an array, or holds anything
// other than texts.
std::optional<json> tag_list(const std::string& text) {
  json parsed = json::parse(text, nullptr, false);
  if (!parsed.is_array()) return std::nullopt;
  for (const auto& item : parsed)
    if (!item.is_string()) return std::nullopt;
  return parsed;
}

json entry(const std::string& device_id, const char* key, json value) {
  json out = json::object();
  out["deviceId"] = device_id;
  out[key] = std::move(value);
  return out;
}

struct Fetched {
  db::QueryResult result;
  std::string error;  // empty: the statement completed
};

net::awaitable<Fetched> fetch(const db::DbPool& pool, std::string sql, db::Params params) {
  Fetched out;
  try {
    out.result = co_await pool.query(std::move(sql), std::move(params));
  } catch (const db::DbError& e) {
    out.error = e.what();
  }
  co_return out;
}

// Runs one UPDATE: `done` when it completed (whatever it matched); a database error is logged once
// with `log_prefix` and answered with `failure_prefix`, each followed by the error's text.
net::awaitable<CoreReply> update(const db::DbPool& pool, std::string sql, db::Params params, const char* log_prefix,
                                 std::string failure_prefix, std::string done) {
  std::string error;
  try {
    (void)co_await pool.execute(std::move(sql), std::move(params));
  } catch (const db::DbError& e) {
    error = e.what();
  }
  if (error.empty()) co_return CoreReply::success_msg(std::move(done));
  logger()->error("{}{}", log_prefix, logs::esc(error));
  co_return CoreReply::failure_msg(failure_prefix + error);
}

}  // namespace

net::awaitable<CoreReply> get_device_tags_core(db::DbPool pool, std::optional<std::string> device_id) {
  std::string sql = "SELECT deviceId, tags FROM phone_info";
  db::Params params;
  if (device_id) {
    sql += " WHERE deviceId = ?";
    params.emplace_back(std::move(*device_id));
  }
  auto fetched = co_await fetch(pool, std::move(sql), std::move(params));
  if (!fetched.error.empty()) {
    logger()->error("Failed to query device tags: {}", logs::esc(fetched.error));
    co_return CoreReply::failure_msg("查询设备标签失败: " + fetched.error);
  }
  json devices = json::array();
  devices.get_ref<json::array_t&>().reserve(fetched.result.rows.size());
  for (auto& row : fetched.result.rows) {
    // A row without deviceId cannot be addressed by any save or clear: leave it out.
    if (row.is_null(0)) continue;
    auto tags = row.is_null(1) ? std::optional<json>(json::array()) : tag_list(*row.raw(1));
    if (!tags) continue;
    devices.push_back(entry(*row.raw(0), "tags", std::move(*tags)));
  }
  co_return listing(std::move(devices));
}

net::awaitable<CoreReply> save_device_tags_core(db::DbPool pool, std::string device_id, std::string tags) {
  auto parsed = web::parse_json(tags);
  if (const auto* error = std::get_if<std::string>(&parsed)) co_return CoreReply::failure_msg("无效的JSON格式: " + *error);
  if (std::get<web::JsonDocument>(parsed).root().kind != web::JsonNode::Kind::Array)
    co_return CoreReply::failure_msg("tags必须是JSON数组格式");
  std::string sql = "UPDATE phone_info SET tags = ? WHERE deviceId = ?";
  db::Params params{std::move(tags), std::move(device_id)};
  co_return co_await update(pool, std::move(sql), std::move(params), "Failed to save device tags: ",
                            "保存设备标签失败: ", "设备标签保存成功");
}

net::awaitable<CoreReply> delete_device_tags_core(db::DbPool pool, std::string device_id) {
  std::string sql = "UPDATE phone_info SET tags = '[]' WHERE deviceId = ?";
  db::Params params{std::move(device_id)};
  co_return co_await update(pool, std::move(sql), std::move(params), "Failed to delete device tags: ",
                            "删除设备标签失败: ", "设备标签删除成功");
}

std::string display_caption_sql(bool by_device, std::optional<std::uint32_t> hours) {
  std::string sql = "SELECT deviceId, displayCaption FROM phone_info";
  if (by_device) sql += " WHERE deviceId = ?";
  if (!hours) return sql;
  // Only the parsed number reaches the statement text, clamped so a wider window never lists fewer rows.
  std::string condition =
      "modifyTime >= DATE_SUB(NOW(), INTERVAL " + std::to_string(std::min(*hours, MAX_ACTIVE_HOURS)) + " HOUR)";
  return sql + (by_device ? " AND " : " WHERE ") + condition;
}

net::awaitable<CoreReply> get_device_display_caption_core(db::DbPool pool, std::optional<std::string> device_id,
                                                          std::optional<std::string> active) {
  std::optional<std::uint32_t> hours;
  if (active) {
    auto parsed = pub_func::parse_duration_to_hours(*active);
    if (!parsed.ok()) co_return CoreReply::failure_msg("active参数格式错误，支持xxd或xxh格式");
    hours = *parsed.value;
  }
  std::string sql = display_caption_sql(device_id.has_value(), hours);
  db::Params params;
  if (device_id) params.emplace_back(std::move(*device_id));
  auto fetched = co_await fetch(pool, std::move(sql), std::move(params));
  if (!fetched.error.empty()) {
    logger()->error("Failed to query device display caption: {}", logs::esc(fetched.error));
    co_return CoreReply::failure_msg("查询设备标题失败: " + fetched.error);
  }
  json devices = json::array();
  devices.get_ref<json::array_t&>().reserve(fetched.result.rows.size());
  for (const auto& row : fetched.result.rows) {
    if (row.is_null(0)) continue;
    json caption = row.is_null(1) ? json(nullptr) : json(*row.raw(1));
    devices.push_back(entry(*row.raw(0), "displayCaption", std::move(caption)));
  }
  co_return listing(std::move(devices));
}

net::awaitable<CoreReply> save_device_display_caption_core(db::DbPool pool, std::string device_id,
                                                           std::string display_caption) {
  std::string sql = "UPDATE phone_info SET displayCaption = ? WHERE deviceId = ?";
  db::Params params{std::move(display_caption), std::move(device_id)};
  co_return co_await update(pool, std::move(sql), std::move(params), "Failed to save device display caption: ",
                            "保存设备标题失败: ", "设备标题保存成功");
}

}  // namespace brisvane::http_server_units::device
