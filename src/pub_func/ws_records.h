// The WebSocket action and authorisation records, message serials, and the delivery of a message
// (such as the stop notice) to the live WebSocket sessions of a device's account.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mysql_process/db.h"
#include "pub_func/session_registry.h"

namespace brisvane::pub_func {

namespace net = boost::asio;

// An action for a device's script, server to device.
struct WSActionRequest {
  std::optional<std::string> type;
  std::string action;
  std::int64_t action_type = 0;
  std::int64_t delay_seconds = 0;  // JSON key "delaySeconds"
  std::string serial;
  std::optional<std::string> extend_data;  // JSON key "extendData"

  // Compact JSON with the keys in the order type, action, action_type, delaySeconds, serial,
  // extendData; the optional keys only when present.
  nlohmann::ordered_json to_json() const;
  std::string to_text() const;
};

// The authorisation message of a WebSocket client.
struct WSAuthorizeRequest {
  std::string account_no;  // "accountNo"
  std::string user_token;  // "userToken"
  std::optional<std::string> type;

  // Debug form; the token appears masked.
  std::string debug() const;
};

struct WSAuthorizeRead {
  std::optional<WSAuthorizeRequest> value;
  std::string error;  // the read error when value is empty
};
// Reads the record from a JSON value (other keys ignored; a null `type` counts as absent).
WSAuthorizeRead read_ws_authorize_request(const nlohmann::json& value);
// Parses the text first.
WSAuthorizeRead read_ws_authorize_request(std::string_view text);

// What forward_data_to_ws_client delivers: an action, any JSON value (compact), or a text as is.
using ForwardUserJsonData = std::variant<WSActionRequest, nlohmann::json, std::string>;
std::string forward_text(const ForwardUserJsonData& data);

// "SERIAL_{unix seconds}_{counter}" (seconds 0 before 1970).
std::string format_serial(std::chrono::system_clock::time_point now, std::uint64_t counter);
// Takes the next value of SERIAL_COUNTER, then reads the clock.
std::string next_serial();

// The tokens (digests) of the accounts whose userNo is the device id; empty without a pool.
// Throws db::DbError.
net::awaitable<std::vector<std::string>> fetch_forward_device_tokens_by_id(db::DbPool pool, std::string device_id);

// Offers the text of `data` to every live session of the device's account; true when one accepted.
// A session that refuses loses its registry entry. Never throws for database errors. When no session
// accepted (none registered, no account or token, a failed lookup), logs the Warn
// "没有找到对应的WebSocket客户端可以转发当前记录！".
net::awaitable<bool> forward_data_to_ws_client(std::string device_id, ForwardUserJsonData data, db::DbPool pool,
                                               websocket_server::WsSessionRegistry& sessions);

// The stop notice: asks the script on the device to end the run with process id `pid`.
net::awaitable<bool> inform_device_shutdown(std::string device_id, std::uint32_t pid, db::DbPool pool,
                                            websocket_server::WsSessionRegistry& sessions);

}  // namespace brisvane::pub_func
