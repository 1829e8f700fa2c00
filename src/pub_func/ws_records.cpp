#include "pub_func/ws_records.h"

#include <fmt/format.h>

#include "logs/logs.h"
#include "pub_vars/run_params.h"

namespace brisvane::pub_func {

namespace {

constexpr std::string_view RECORD = "struct WSAuthorizeRequest";

std::string json_quoted(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

}  // namespace

nlohmann::ordered_json WSActionRequest::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (type) j["type"] = *type;
  j["action"] = action;
  j["action_type"] = action_type;
  j["delaySeconds"] = delay_seconds;
  j["serial"] = serial;
  if (extend_data) j["extendData"] = *extend_data;
  return j;
}

std::string WSActionRequest::to_text() const {
  return to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string WSAuthorizeRequest::debug() const {
  return fmt::format("WSAuthorizeRequest {{ account_no: {}, user_token: {}, type: {} }}", json_quoted(account_no),
                     json_quoted(logs::mask(user_token)), type ? fmt::format("Some({})", json_quoted(*type)) : "None");
}

WSAuthorizeRead read_ws_authorize_request(const nlohmann::json& value) {
  if (!value.is_object()) {
    return {std::nullopt, fmt::format("invalid type: {}, expected {}", value.type_name(), RECORD)};
  }
  auto text_field = [&](const char* key, std::string& into) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end()) return fmt::format("missing field `{}` in {}", key, RECORD);
    if (!it->is_string()) {
      return fmt::format("invalid type for field `{}` in {}: {}, expected a string", key, RECORD, it->type_name());
    }
    into = it->get<std::string>();
    return std::nullopt;
  };
  WSAuthorizeRequest r;
  if (auto e = text_field("accountNo", r.account_no)) return {std::nullopt, *e};
  if (auto e = text_field("userToken", r.user_token)) return {std::nullopt, *e};
  if (auto it = value.find("type"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) {
      return {std::nullopt,
              fmt::format("invalid type for field `type` in {}: {}, expected a string", RECORD, it->type_name())};
    }
    r.type = it->get<std::string>();
  }
  return {std::move(r), {}};
}

WSAuthorizeRead read_ws_authorize_request(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return {std::nullopt, fmt::format("invalid JSON, expected {}", RECORD)};
  return read_ws_authorize_request(j);
}

std::string forward_text(const ForwardUserJsonData& data) {
  struct Visitor {
    std::string operator()(const WSActionRequest& a) const { return a.to_text(); }
    std::string operator()(const nlohmann::json& j) const {
      return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{}, data);
}

std::string format_serial(std::chrono::system_clock::time_point now, std::uint64_t counter) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return fmt::format("SERIAL_{}_{}", secs < 0 ? 0 : secs, counter);
}

std::string next_serial() {
  std::uint64_t counter = SERIAL_COUNTER.fetch_add(1);
  return format_serial(std::chrono::system_clock::now(), counter);
}

net::awaitable<std::vector<std::string>> fetch_forward_device_tokens_by_id(db::DbPool pool, std::string device_id) {
  std::vector<std::string> tokens;
  if (!pool) co_return tokens;
  auto log = logs::get("brisvane::pub_func");
  std::string sql = "SELECT token FROM users WHERE userNo = ?";
  db::Params params{device_id};
  auto result = co_await pool.query(std::move(sql), std::move(params));
  for (const auto& row : result.rows) {
    auto token = row.opt<std::string>(0);
    if (!token) continue;
    log->debug("Device {} has Token {}", logs::esc(device_id), logs::mask(*token));
    tokens.push_back(std::move(*token));
  }
  co_return tokens;
}

namespace {

net::awaitable<bool> offer_to_sessions(std::string device_id, ForwardUserJsonData data, db::DbPool pool,
                                       websocket_server::WsSessionRegistry& sessions) {
  auto log = logs::get("brisvane::pub_func");
  if (sessions.size() == 0) {
    log->warn("没有有效的用户ws会话，无法转发数据！");
    co_return false;
  }
  std::vector<std::string> tokens;
  std::optional<std::string> failure;
  try {
    tokens = co_await fetch_forward_device_tokens_by_id(pool, device_id);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    log->error("获取订阅列表失败，错误信息是：{}", logs::esc(*failure));
    co_return false;
  }
  const std::string text = forward_text(data);
  bool delivered = false;
  for (const auto& token : tokens) {
    auto session = sessions.find(token);
    if (!session) {
      log->debug("用户{}没有存活的的WebSocket连接可用于转发", logs::mask(token));
      continue;
    }
    log->debug("addr: {}", logs::esc(session->debug()));
    if (auto refused = session->try_send(text)) {
      log->error("WebSocket客户端发送消息失败，错误信息是：{}", logs::esc(*refused));
      // Only this session's entry goes: a newer session under the same token stays.
      sessions.remove_if_same(token, session.get());
      continue;
    }
    delivered = true;
    log->debug("用户{}的WebSocket连接可用于转发", logs::mask(token));
  }
  co_return delivered;
}

}  // namespace

net::awaitable<bool> forward_data_to_ws_client(std::string device_id, ForwardUserJsonData data, db::DbPool pool,
                                               websocket_server::WsSessionRegistry& sessions) {
  bool delivered = co_await offer_to_sessions(std::move(device_id), std::move(data), std::move(pool), sessions);
  // Whatever the reason (no session at all, no account or token, a failed lookup, every session
  // refusing), the operator sees that the record reached nobody.
  if (!delivered) logs::get("brisvane::pub_func")->warn("没有找到对应的WebSocket客户端可以转发当前记录！");
  co_return delivered;
}

net::awaitable<bool> inform_device_shutdown(std::string device_id, std::uint32_t pid, db::DbPool pool,
                                            websocket_server::WsSessionRegistry& sessions) {
  WSActionRequest notice;
  notice.type = "action";
  notice.action = "stop";
  notice.action_type = 0;
  notice.delay_seconds = 0;
  notice.serial = next_serial();
  notice.extend_data = std::to_string(pid);
  logs::get("brisvane::pub_func")->info("正在向设备{}发送停止命令", logs::esc(device_id));
  co_return co_await forward_data_to_ws_client(std::move(device_id), ForwardUserJsonData{std::move(notice)},
                                               std::move(pool), sessions);
}

}  // namespace brisvane::pub_func
