#include "server_core/device_schedules.h"

#include "logs/logs.h"
#include "server_core/device_lock.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>
#include <vector>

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

namespace {

// Writes the stored form of a JSON text without building a value, for a plain subset: no white
// space, strings of printable ASCII with only the two-character escapes, integers of at most 18
// digits without leading zeros (no -0), object keys without escapes and without duplicates.
// Members are written in ascending key order. Anything else is left to the parser.
class StoredFormWriter {
 public:
  explicit StoredFormWriter(std::string_view text) : t_(text) {}

  std::optional<std::string> array_text() {
    std::string out;
    out.reserve(t_.size());
    if (peek() != '[' || !value(0, out) || i_ != t_.size()) return std::nullopt;
    return out;
  }

 private:
  static constexpr int MAX_DEPTH = 32;

  struct Member {
    std::string_view key;
    std::string value;
  };

  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }

  // Scalars are copied as they are: in the subset their text is their stored form.
  bool copy(std::size_t start, std::string& out) {
    out.append(t_.substr(start, i_ - start));
    return true;
  }

  bool literal(std::string_view word, std::string& out) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    out.append(word);
    return true;
  }

  bool string(bool key, std::string_view& content) {
    if (peek() != '"') return false;
    const std::size_t start = ++i_;
    while (i_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        content = t_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c < 0x20 || c > 0x7e) return false;
      if (c == '\\') {
        if (key || i_ + 1 >= t_.size()) return false;
        const char e = t_[i_ + 1];
        if (e != '"' && e != '\\' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') return false;
        i_ += 2;
        continue;
      }
      ++i_;
    }
    return false;
  }

  bool number(std::string& out) {
    const std::size_t start = i_;
    if (peek() == '-') ++i_;
    const std::size_t first = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    const std::size_t digits = i_ - first;
    if (digits == 0 || digits > 18) return false;
    if (t_[first] == '0' && (digits > 1 || first != start)) return false;
    const char next = peek();
    return next != '.' && next != 'e' && next != 'E' && copy(start, out);
  }

  bool value(int depth, std::string& out) {
    const std::size_t start = i_;
    std::string_view content;
    switch (peek()) {
      case '"':
        return string(false, content) && copy(start, out);
      case 't':
        return literal("true", out);
      case 'f':
        return literal("false", out);
      case 'n':
        return literal("null", out);
      case '[':
        return depth < MAX_DEPTH && array(depth + 1, out);
      case '{':
        return depth < MAX_DEPTH && object(depth + 1, out);
      default:
        return number(out);
    }
  }

  bool array(int depth, std::string& out) {
    ++i_;
    out += '[';
    if (peek() == ']') {
      ++i_;
      out += ']';
      return true;
    }
    for (;;) {
      if (!value(depth, out)) return false;
      const char c = peek();
      ++i_;
      out += c;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool object(int depth, std::string& out) {
    ++i_;
    std::vector<Member> members;
    if (peek() == '}') {
      ++i_;
    } else {
      for (;;) {
        Member& m = members.emplace_back();
        if (!string(true, m.key)) return false;
        if (peek() != ':') return false;
        ++i_;
        if (!value(depth, m.value)) return false;
        const char c = peek();
        ++i_;
        if (c == '}') break;
        if (c != ',') return false;
      }
    }
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    out += '{';
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (k != 0) {
        if (members[k - 1].key == members[k].key) return false;  // the parser keeps only one of them
        out += ',';
      }
      out += '"';
      out.append(members[k].key);
      out += "\":";
      out += members[k].value;
    }
    out += '}';
    return true;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<std::string> stored_form_text(std::string_view text) { return StoredFormWriter(text).array_text(); }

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

namespace {

struct ListedRows {
  bool ok = false;
  db::QueryResult result;
  std::string error;
};

net::awaitable<ListedRows> read_lists(const db::DbPool& pool, const std::optional<std::string>& device_id) {
  ListedRows out;
  try {
    if (device_id) {
      db::Params params{*device_id};
      out.result = co_await pool.query("SELECT deviceId, props FROM phone_info WHERE deviceId = ?", std::move(params));
    } else {
      out.result = co_await pool.query("SELECT deviceId, props FROM phone_info");
    }
    out.ok = true;
  } catch (const db::DbError& e) {
    out.error = e.what();
  }
  if (!out.ok) logger()->error("Failed to query device props: {}", logs::esc(out.error));
  co_return out;
}

json read_failure(const std::string& error) { return failure("查询设备属性失败: " + error); }

// The listed blocks of one row: nullopt when the row is left out (no deviceId, a text that is not
// a JSON array).
std::optional<json> row_list(const db::Row& row, const std::optional<std::string>& schedule_id) {
  // A row without deviceId cannot be addressed by any save or delete: leave it out.
  if (row.is_null(0)) return std::nullopt;
  auto list = schedules::read_list(row.is_null(1) ? std::optional<std::string>("[]") : row.raw(1));
  if (!list) return std::nullopt;
  if (schedule_id) {
    json kept = json::array();
    for (auto& block : *list)
      if (has_id(block, *schedule_id)) kept.push_back(std::move(block));
    *list = std::move(kept);
  }
  return list;
}

json listing_head(std::size_t count) {
  json reply{{"msg", "查询成功"}, {"ret", 0}};
  reply["count"] = count;
  return reply;
}

}  // namespace

net::awaitable<json> get_device_schedules_core(db::DbPool pool, std::optional<std::string> device_id,
                                               std::optional<std::string> schedule_id) {
  auto read = co_await read_lists(pool, device_id);
  if (!read.ok) co_return read_failure(read.error);
  json devices = json::array();
  for (const auto& row : read.result.rows) {
    auto list = row_list(row, schedule_id);
    if (list) devices.push_back(json{{"deviceId", *row.raw(0)}, {"props", std::move(*list)}});
  }
  json reply = listing_head(devices.size());
  reply["devices"] = std::move(devices);
  co_return reply;
}

net::awaitable<SchedulesText> get_device_schedules_text(db::DbPool pool, std::optional<std::string> device_id,
                                                        std::optional<std::string> schedule_id) {
  auto read = co_await read_lists(pool, device_id);
  if (!read.ok) co_return SchedulesText{false, schedules::stored_form(read_failure(read.error))};
  std::string items;
  std::size_t count = 0;
  for (const auto& row : read.result.rows) {
    std::string item;
    std::optional<std::string> written;
    if (!row.is_null(0) && !schedule_id)
      written = schedules::stored_form_text(row.is_null(1) ? std::string_view("[]") : std::string_view(*row.raw(1)));
    if (written) {
      item = "{\"deviceId\":" + schedules::stored_form(json(*row.raw(0))) + ",\"props\":";
      item += *written;
      item += '}';
    } else {
      auto list = row_list(row, schedule_id);
      if (!list) continue;
      item = schedules::stored_form(json{{"deviceId", *row.raw(0)}, {"props", std::move(*list)}});
    }
    if (count++ != 0) items += ',';
    items += item;
  }
  json head = listing_head(count);
  head["devices"] = json::array();
  std::string text = schedules::stored_form(head);
  static constexpr std::string_view EMPTY_DEVICES = "\"devices\":[]";
  text.insert(text.find(EMPTY_DEVICES) + EMPTY_DEVICES.size() - 1, items);
  co_return SchedulesText{true, std::move(text)};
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
