// The messages of the /talk endpoint: the client message envelope and its five records, the request,
// report and statistic contents, their readers (pure functions, failure texts as values), debug forms,
// the reply record, and the masking of user tokens in texts that reach the log or the broker.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pub_func/ws_records.h"

namespace brisvane::websocket_server {

// A frame's JSON text (nested at most web::JSON_MAX_DEPTH deep), with the duplicate keys of the
// top-level object and of the objects directly under it noted (the readers refuse a record key given
// twice).
struct ParsedJson {
  nlohmann::json value;
  struct Duplicate {
    std::string parent;  // "" for the top-level object, else the key (or array index) it stands under
    std::string key;
  };
  std::vector<Duplicate> duplicates;
  std::size_t end = 0;  // offset just past the value
  bool has_duplicate(std::string_view parent, std::string_view key) const;
};

struct JsonRead {
  std::optional<ParsedJson> parsed;
  std::string error;  // with " at line L column C" when parsed is empty
};
// Trailing white space is allowed; anything else after the value is an error. A leading byte-order
// mark is skipped and a NUL byte ends the text.
JsonRead parse_json_text(std::string_view text);
// The same read always through the document reader, which words every fault; a text that reads
// without one is read into its value directly, which takes far less memory, and both agree.
JsonRead parse_json_text_by_document(std::string_view text);

// --- records --------------------------------------------------------------------------------------

struct WSClientReport {
  std::string client_id;                   // deviceId
  std::optional<std::string> token;        // userToken
  std::optional<std::string> script_name;  // scriptName
  std::string serial;
  std::string style_name;                  // reportType
  std::optional<std::string> desc;
  nlohmann::json content;                  // null allowed
};

struct WSActionResponse {
  std::string action;
  std::string serial;
  std::int16_t ret = 0;
  std::optional<std::string> extend_data;  // msg
};

struct WSClientStatistics {
  std::string device_id;
  std::optional<std::string> user_token;
  std::optional<std::string> script_name;
  std::string serial;
  std::string statistic_type;
  std::optional<std::string> description;  // desc
  std::optional<nlohmann::json> content;   // absent when missing or null
};

struct WsRequestStop {
  std::string stop_until;
  bool always_disable = false;
  std::string comment;
};

// Stop, or Undefined with the content's other keys.
struct WsRequestUndefined {
  nlohmann::json rest;
};
using WsEnumRequestContent = std::variant<WsRequestStop, WsRequestUndefined>;

struct WSClientRequest {
  std::string device_id;
  std::optional<std::string> user_token;
  std::optional<std::string> script_name;
  std::string serial;
  std::optional<std::string> description;  // desc
  WsEnumRequestContent content;
};

using WsClientMessage =
    std::variant<pub_func::WSAuthorizeRequest, WSClientReport, WSActionResponse, WSClientStatistics, WSClientRequest>;

struct MessageRead {
  std::optional<WsClientMessage> message;
  std::string error;
};
// Reads one frame's text as a client message.
MessageRead read_ws_client_message(std::string_view text);
// The same from an already parsed text (`text_end` is where the value ended, for positions).
MessageRead read_ws_client_message(const ParsedJson& parsed, std::string_view text);

// The request content as stored in the action log: Stop with the keys requestType, stop_until,
// always_disable, comment in this order; Undefined with requestType first, then the other keys sorted.
std::string request_content_text(const WsEnumRequestContent& content);

// --- report contents ------------------------------------------------------------------------------

struct LevelSwitchReport {
  std::optional<std::string> type;
  std::int64_t start_time = 0;
  std::int64_t end_time = 0;
  std::string reason;
};
struct Task200AdsReport {
  std::optional<std::string> type;
  std::int64_t start_time = 0;
  std::int64_t end_time = 0;
  std::int32_t ad_count = 0;
  std::vector<std::int32_t> coins;
  std::int32_t total_coins = 0;
  std::int32_t median_coins = 0;
  std::int32_t avg_coins = 0;
};
struct TaskActiveReport {
  std::optional<std::string> type;
  std::string reason;
};
struct StopReport {
  std::optional<std::string> type;
  std::int64_t start_time = 0;
  std::int64_t end_time = 0;
  std::string reason;
};
struct UndefinedReport {};
using WsEnumReportContent =
    std::variant<LevelSwitchReport, Task200AdsReport, TaskActiveReport, StopReport, UndefinedReport>;

struct ReportContentRead {
  std::optional<WsEnumReportContent> content;
  std::string error;
};
// An object is read by its "type" key; an array by position with the variant name first.
ReportContentRead read_report_content(const nlohmann::json& value);

// --- statistic contents ---------------------------------------------------------------------------

struct WsStatisticIncome {
  std::int32_t coin = 0;
  double cash = 0;
};
struct WsStatisticCash {
  std::string time;
  float change = 0;
  std::optional<float> balance;
  std::string origin;
  std::optional<std::string> desc;
};

template <class T>
struct ContentRead {
  std::optional<T> value;
  std::string error;
};
ContentRead<WsStatisticIncome> read_statistic_income(const nlohmann::json& value);
ContentRead<WsStatisticCash> read_statistic_cash(const nlohmann::json& value);

// --- reply ----------------------------------------------------------------------------------------

struct WSDefaultResponse {
  std::optional<std::string> serial;
  std::int16_t ret = 0;
  std::string msg;
  // Compact JSON with the keys msg, ret, serial (serial only when present).
  std::string to_text() const;
};

// --- debug forms (user tokens masked) --------------------------------------------------------------

std::string debug_form(const WsClientMessage& message);
std::string debug_form(const WSClientReport& report);
std::string debug_form(const WSActionResponse& action);
std::string debug_form(const WSClientStatistics& statistic);
std::string debug_form(const WSClientRequest& request);
std::string debug_form(const WsEnumRequestContent& content);
std::string debug_form(const WsEnumReportContent& content);

// --- token masking ---------------------------------------------------------------------------------

// The value with the user token of a client message masked: the top-level "userToken" of an object,
// or the third element of an array whose first element names a kind that carries one.
void mask_message_token(nlohmann::json& value);
// A frame's text for the log: a JSON text re-written with its token masked; any other text with
// every string value after a "userToken" key masked.
std::string masked_frame_text(std::string_view text, const ParsedJson* parsed);

}  // namespace brisvane::websocket_server
