#include "http_server_units/script/script_props.h"

#include "logs/logs.h"
#include "pub_func/pub_func.h"
#include "server_core/device_lock.h"

#include <array>
#include <utility>
#include <vector>

namespace brisvane::http_server_units::script {

namespace {

using nlohmann::json;

std::shared_ptr<spdlog::logger> logger() { return logs::get("brisvane::http_server_units::script"); }

// The table has no unique key on (scriptId, deviceId): the check and the write of one pair are
// serialised here so that two concurrent first saves cannot both insert.
http_server::KeyedAsyncMutex& pair_locks() {
  static http_server::KeyedAsyncMutex locks;
  return locks;
}

json optional_text(const db::Row& row, std::optional<std::size_t> at) {
  if (!at || row.is_null(*at)) return nullptr;
  return *row.raw(*at);
}

json optional_int(const db::Row& row, std::optional<std::size_t> at) {
  if (!at || row.is_null(*at)) return nullptr;
  return row.get<std::int32_t>(*at);
}

// Stored 0 is false, any other number true.
json optional_flag(const db::Row& row, std::optional<std::size_t> at) {
  if (!at || row.is_null(*at)) return nullptr;
  return row.get<std::int64_t>(*at) != 0;
}

json settings_value(const db::Row& row, std::optional<std::size_t> at) {
  if (!at || row.is_null(*at)) return nullptr;
  json parsed = json::parse(*row.raw(*at), nullptr, false);
  if (parsed.is_discarded()) return nullptr;
  return parsed;
}

struct Written {
  std::string error;  // empty: the statement completed
};

net::awaitable<Written> run(const db::DbPool& pool, std::string sql, db::Params params) {
  Written out;
  try {
    (void)co_await pool.execute(std::move(sql), std::move(params));
  } catch (const db::DbError& e) {
    out.error = e.what();
  }
  co_return out;
}

}  // namespace

std::string settings_text(const json& settings) { return settings.dump(); }

json script_props_rows_to_json(const db::QueryResult& result) {
  enum Col { ScriptId, ScriptName, ScriptIcon, ScriptPath, ScriptDesc, ScriptType, Settings, Enabled, DeviceId,
             IsTemplate, Count };
  static constexpr std::array<const char*, Count> NAMES = {"scriptId",   "scriptName", "scriptIcon", "scriptPath",
                                                           "scriptDesc", "scriptType", "settings",   "enabled",
                                                           "deviceId",   "isTemplate"};
  std::array<std::optional<std::size_t>, Count> at{};
  for (std::size_t i = 0; i < result.columns.size(); ++i)
    for (std::size_t c = 0; c < Count; ++c)
      if (result.columns[i] == NAMES[c]) at[c] = i;

  json entries = json::array();
  for (const auto& row : result.rows) {
    // Rows not written by the save may lack scriptId, scriptPath or settings: listed with null.
    entries.push_back(json{{"deviceId", optional_text(row, at[DeviceId])},
                           {"enabled", optional_flag(row, at[Enabled])},
                           {"isTemplate", optional_flag(row, at[IsTemplate])},
                           {"scriptDesc", optional_text(row, at[ScriptDesc])},
                           {"scriptIcon", optional_text(row, at[ScriptIcon])},
                           {"scriptId", optional_text(row, at[ScriptId])},
                           {"scriptName", optional_text(row, at[ScriptName])},
                           {"scriptPath", optional_text(row, at[ScriptPath])},
                           {"scriptType", optional_int(row, at[ScriptType])},
                           {"settings", settings_value(row, at[Settings])}});
  }
  return entries;
}

net::awaitable<CoreReply> get_script_props_core(db::DbPool pool, std::optional<std::string> script_name,
                                                std::optional<std::string> device_id) {
  std::string sql = "SELECT * FROM scripts_props WHERE 1=1";
  db::Params params;
  if (script_name) {
    sql += " AND scriptName = ?";
    params.emplace_back(std::move(*script_name));
  }
  if (device_id) {
    sql += " AND deviceId = ?";
    params.emplace_back(std::move(*device_id));
  }
  json scripts;
  std::string error;
  try {
    auto result = co_await pool.query(std::move(sql), std::move(params));
    scripts = script_props_rows_to_json(result);
  } catch (const db::DbError& e) {
    error = e.what();
  }
  if (!error.empty()) {
    logger()->error("Failed to query script props: {}", logs::esc(error));
    co_return CoreReply::failure_msg("查询脚本属性失败: " + error);
  }
  std::size_t count = scripts.size();
  co_return CoreReply::success(
      json{{"data", json{{"count", count}, {"scripts", std::move(scripts)}}}, {"msg", "查询成功"}, {"ret", 0}});
}

net::awaitable<CoreReply> save_script_props_core(db::DbPool pool, ScriptPropsRequest request) {
  const std::string script_id = pub_func::generate_script_id(request.script_name);
  const std::string device_id = request.device_id.value_or("");

  std::string settings;
  std::string serialize_error;
  try {
    if (request.settings.is_discarded()) throw std::invalid_argument("settings is not a JSON value");
    settings = settings_text(request.settings);
  } catch (const std::exception& e) {
    serialize_error = e.what();
  }
  if (!serialize_error.empty()) {
    logger()->error("Failed to serialize settings: {}", logs::esc(serialize_error));
    co_return CoreReply::failure_msg("序列化设置失败: " + serialize_error);
  }

  // The optional columns in their fixed order, each with its bound value when given.
  std::vector<std::pair<const char*, db::Param>> given;
  if (request.script_icon) given.emplace_back("scriptIcon", std::move(*request.script_icon));
  if (request.script_desc) given.emplace_back("scriptDesc", std::move(*request.script_desc));
  if (request.script_type) given.emplace_back("scriptType", std::int64_t{*request.script_type});
  if (request.enabled) given.emplace_back("enabled", std::int64_t{*request.enabled ? 1 : 0});
  if (request.is_template) given.emplace_back("isTemplate", std::int64_t{*request.is_template ? 1 : 0});

  auto guard = co_await pair_locks().lock(script_id + device_id);

  std::int64_t count = 0;
  std::string error;
  try {
    std::string sql = "SELECT COUNT(*) as count FROM scripts_props WHERE scriptId = ? AND deviceId = ?";
    db::Params params{script_id, device_id};
    auto result = co_await pool.query(std::move(sql), std::move(params));
    if (!result.rows.empty()) count = result.rows.front().get<std::int64_t>(0);
  } catch (const db::DbError& e) {
    error = e.what();
  }
  if (!error.empty()) {
    logger()->error("Failed to check for existing script props: {}", logs::esc(error));
    co_return CoreReply::failure_msg("检查脚本属性失败: " + error);
  }

  if (count > 0) {
    std::string sql = "UPDATE scripts_props SET scriptPath = ?, settings = ?";
    db::Params params{std::move(request.script_path), std::move(settings)};
    for (auto& [column, value] : given) {
      sql += std::string(", ") + column + " = ?";
      params.push_back(std::move(value));
    }
    sql += " WHERE scriptId = ? AND deviceId = ?";
    params.emplace_back(script_id);
    params.emplace_back(device_id);
    auto written = co_await run(pool, std::move(sql), std::move(params));
    if (!written.error.empty()) {
      logger()->error("Failed to update script props: {}", logs::esc(written.error));
      co_return CoreReply::failure_msg("更新脚本属性失败: " + written.error);
    }
    co_return CoreReply::success_msg("脚本属性更新成功");
  }

  std::string columns = "scriptId, scriptName, scriptPath, deviceId, settings";
  std::string marks = "?, ?, ?, ?, ?";
  db::Params params{script_id, std::move(request.script_name), std::move(request.script_path), device_id,
                    std::move(settings)};
  for (auto& [column, value] : given) {
    columns += std::string(", ") + column;
    marks += ", ?";
    params.push_back(std::move(value));
  }
  std::string sql = "INSERT INTO scripts_props (" + columns + ") VALUES (" + marks + ")";
  auto written = co_await run(pool, std::move(sql), std::move(params));
  if (!written.error.empty()) {
    logger()->error("Failed to save script props: {}", logs::esc(written.error));
    co_return CoreReply::failure_msg("保存脚本属性失败: " + written.error);
  }
  co_return CoreReply::success_msg("脚本属性保存成功");
}

net::awaitable<CoreReply> delete_script_props_core(db::DbPool pool, std::string script_name,
                                                   std::optional<std::string> device_id) {
  std::string sql = "DELETE FROM scripts_props WHERE scriptId = ?";
  db::Params params{pub_func::generate_script_id(script_name)};
  if (device_id) {
    sql += " AND deviceId = ?";
    params.emplace_back(std::move(*device_id));
  }
  std::uint64_t deleted = 0;
  std::string error;
  try {
    deleted = co_await pool.execute(std::move(sql), std::move(params));
  } catch (const db::DbError& e) {
    error = e.what();
  }
  if (!error.empty()) {
    logger()->error("Failed to delete script props: {}", logs::esc(error));
    co_return CoreReply::failure_msg("删除脚本属性失败: " + error);
  }
  if (deleted == 0) co_return CoreReply::failure_msg("未找到指定的脚本属性");
  co_return CoreReply::success_msg("脚本属性删除成功");
}

}  // namespace brisvane::http_server_units::script
