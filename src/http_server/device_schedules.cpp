#include "http_server/device_schedules.h"

#include "http_server/device_lock.h"
#include "logs/logs.h"

#include <openssl/rand.h>

#include <array>
#include <set>
#include <stdexcept>

namespace brisvane::http_server {

namespace {

using nlohmann::json;

std::shared_ptr<spdlog::logger> logger() { return logs::get("brisvane::http_server"); }

json failure(std::string msg) { return json{{"msg", std::move(msg)}, {"ret", -1}}; }
json success(std::string msg) { return json{{"msg", std::move(msg)}, {"ret", 0}}; }

bool has_id(const json& block, const std::string& id) {
  if (!block.is_object()) return false;
  auto it = block.find("schedule_id");
  return it != block.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// Saves and deletes of one device are serialised so that concurrent read-modify-write cycles from
// HTTP, MQTT and automatic scheduling never drop each other's blocks.
KeyedAsyncMutex& device_locks() {
  static KeyedAsyncMutex locks;
  return locks;
}

struct StoredRead {
  bool ok = false;
  std::optional<std::string> text;
  std::string error;
};

net::awaitable<StoredRead> read_stored(const db::DbPool& pool, const std::string& device_id) {
  StoredRead out;
  try {
    std::string sql = "SELECT props FROM phone_info WHERE deviceId = ? LIMIT 1";
    db::Params params{device_id};
    auto result = co_await pool.query(std::move(sql), std::move(params));
    out.ok = true;
    if (!result.rows.empty()) out.text = result.rows.front().raw(0);
  } catch (const db::DbError& e) {
    out.error = e.what();
  }
  co_return out;
}

}  // namespace

namespace schedules {

std::string new_schedule_id() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("RAND_bytes failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 0x0f]);
  }
  return out;
}

std::string stored_form(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::optional<json> read_list(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  json parsed = json::parse(*stored, nullptr, false);
  if (!parsed.is_array()) return std::nullopt;
  return parsed;
}

std::string combine(const std::optional<std::string>& stored, const std::optional<std::string>& schedule_id,
                    const json& props) {
  if (props.is_array()) return stored_form(props);
  json list = read_list(stored).value_or(json::array());
  json block = props;
  if (schedule_id) {
    bool replaced = false;
    for (auto& old : list) {
      if (has_id(old, *schedule_id)) {
        block["schedule_id"] = *schedule_id;
        old = std::move(block);
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      if (!schedule_id->empty()) block["schedule_id"] = *schedule_id;
      list.push_back(std::move(block));
    }
  } else {
    list.push_back(std::move(block));
  }
  return stored_form(list);
}

std::variant<std::string, Refusal> finalize(const std::string& candidate, const IdSource& ids) {
  json list = json::parse(candidate, nullptr, false);
  if (list.is_discarded()) return Refusal{"无效的JSON格式"};
  if (!list.is_array()) return Refusal{"设备属性格式无效"};
  for (auto& block : list) {
    if (!block.is_object()) return Refusal{"数组中包含非对象元素"};
    if (!block.contains("schedule_id")) block["schedule_id"] = ids();
  }
  std::set<std::string> seen_ids, seen_starts, seen_ends;
  for (const auto& block : list) {
    if (!seen_ids.insert(stored_form(block.at("schedule_id"))).second) return Refusal{"存在重复的任务ID"};
    bool planned = block.contains("max_occupied");
    if (!planned) {
      if (auto it = block.find("start_time"); it != block.end() && !seen_starts.insert(stored_form(*it)).second)
        return Refusal{"存在重复的开始时间"};
      if (auto it = block.find("end_time"); it != block.end() && !seen_ends.insert(stored_form(*it)).second)
        return Refusal{"存在重复的结束时间"};
    }
  }
  return stored_form(list);
}

}  // namespace schedules

net::awaitable<json> save_device_schedules_core(db::DbPool pool, std::string device_id,
                                                std::optional<std::string> schedule_id, json props) {
  if (!props.is_array() && !props.is_object()) co_return failure("无效的JSON格式");
  logger()->info("Saving device props as {}: {}", props.is_array() ? "array" : "object",
              logs::esc(schedules::stored_form(props)));

  auto guard = co_await device_locks().lock(device_id);
  auto stored = co_await read_stored(pool, device_id);
  if (!stored.ok) {
    logger()->error("Failed to query device props: {}", logs::esc(stored.error));
    co_return failure("查询设备属性失败: " + stored.error);
  }
  std::string candidate = schedules::combine(stored.text, schedule_id, props);
  if (stored.text && *stored.text == candidate) co_return success("设备属性未发生变化，无需更新");

  auto checked = schedules::finalize(candidate, schedules::new_schedule_id);
  if (auto* refusal = std::get_if<schedules::Refusal>(&checked)) co_return failure(refusal->msg);
  const std::string& final_text = std::get<std::string>(checked);

  std::string error;
  try {
    std::string sql =
        "INSERT INTO phone_info (deviceId, deviceSn, props) VALUES (?, ?, ?) "
        "ON DUPLICATE KEY UPDATE props = VALUES(props)";
    db::Params params{device_id, device_id, final_text};
    co_await pool.execute(std::move(sql), std::move(params));
  } catch (const db::DbError& e) {
    error = e.what();
  }
  if (!error.empty()) {
    logger()->error("Failed to save device props: {}", logs::esc(error));
    co_return failure("保存设备属性失败: " + error);
  }
  co_return success("设备属性保存成功");
}

net::awaitable<json> get_device_schedules_core(db::DbPool pool, std::optional<std::string> device_id,
                                               std::optional<std::string> schedule_id) {
  db::QueryResult result;
  std::string error;
  try {
    std::string sql = "SELECT deviceId, props FROM phone_info";
    db::Params params;
    if (device_id) {
      sql += " WHERE deviceId = ?";
      params.emplace_back(*device_id);
    }
    result = co_await pool.query(std::move(sql), std::move(params));
  } catch (const db::DbError& e) {
    error = e.what();
  }
  if (!error.empty()) {
    logger()->error("Failed to query device props: {}", logs::esc(error));
    co_return failure("查询设备属性失败: " + error);
  }
  json devices = json::array();
  for (const auto& row : result.rows) {
    // A row without deviceId cannot be addressed by any save or delete: leave it out.
    if (row.is_null(0)) continue;
    auto list = schedules::read_list(row.is_null(1) ? std::optional<std::string>("[]") : row.raw(1));
    if (!list) continue;
    if (schedule_id) {
      json kept = json::array();
      for (auto& block : *list)
        if (has_id(block, *schedule_id)) kept.push_back(std::move(block));
      *list = std::move(kept);
    }
    devices.push_back(json{{"deviceId", *row.raw(0)}, {"props", std::move(*list)}});
  }
  json reply{{"msg", "查询成功"}, {"ret", 0}};
  reply["count"] = devices.size();
  reply["devices"] = std::move(devices);
  co_return reply;
}

net::awaitable<json> delete_device_schedules_core(db::DbPool pool, std::string device_id,
                                                  std::optional<std::string> schedule_id) {
  auto guard = co_await device_locks().lock(device_id);
  auto stored = co_await read_stored(pool, device_id);
  if (!stored.ok) {
    logger()->error("Failed to query device props: {}", logs::esc(stored.error));
    co_return failure("查询设备属性失败: " + stored.error);
  }
  std::string new_text = "[]";
  if (schedule_id) {
    json list = schedules::read_list(stored.text).value_or(json::array());
    json kept = json::array();
    for (auto& block : list)
      if (!has_id(block, *schedule_id)) kept.push_back(std::move(block));
    new_text = schedules::stored_form(kept);
  }
  std::string error;
  try {
    std::string sql = "UPDATE phone_info SET props = ? WHERE deviceId = ?";
    db::Params params{new_text, device_id};
    co_await pool.execute(std::move(sql), std::move(params));
  } catch (const db::DbError& e) {
    error = e.what();
  }
  if (!error.empty()) {
    logger()->error("Failed to delete device props: {}", logs::esc(error));
    co_return failure("删除设备属性失败: " + error);
  }
  co_return success("设备属性删除成功");
}

}  // namespace brisvane::http_server
