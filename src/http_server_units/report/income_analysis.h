// The income analysis: per device, script and period (UTC day, ISO week, month or year), the first
// and last cash and coin values of the period and the sums of their rises and falls between reports.
#pragma once

#include "http_server_units/report/report_queries.h"
#include "mysql_process/db.h"
#include "server_core/reply.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brisvane::http_server_units::report {

namespace net = boost::asio;

// Success {data {recordCount, records, timeType}, msg "分析成功", ret 0}; failure {data null, msg, ret -1}.
net::awaitable<http_server::CoreReply> get_report_income_analysis_core(DbPool pool, IncomeAnalysisQuery query);

enum class PeriodKind { Day, Week, Month, Year };

// "day", "week", "month" or "year", exactly.
std::optional<PeriodKind> period_kind(std::string_view time_type);

// A period of UTC calendar days: its key ("2024-03-05", "2025-W01", "2024-03", "2024") and its first
// and last second as "YYYY-MM-DD HH:MM:SS" wall-clock texts.
struct Period {
  std::string key;
  std::string start;
  std::string end;
};
Period period_of(PeriodKind kind, std::chrono::sys_days day);

template <class T>
struct Figures {
  T initial{};
  T final{};
  T increase{};
  T period_increase{};
  T period_decrease{};
};

// One item of the answer while it is being accumulated.
struct IncomeData {
  std::string device_id;
  std::string script_name;
  Period period;
  std::optional<std::string> device_name;
  std::optional<std::string> display_caption;
  Figures<double> balance;
  Figures<std::int32_t> coin;  // 32-bit arithmetic that wraps
  std::chrono::sys_time<std::chrono::microseconds> latest{};
  std::int32_t record_analyze = 0;
};

// The rows of one device and script in ascending time, each measured against the one before it
// (the first against the baseline, the pair's last report before the range).
class PairAnalysis {
 public:
  PairAnalysis(std::string device_id, std::string script_name, PeriodKind kind, double baseline_cash,
               std::int32_t baseline_coin);

  void add(double cash, std::int32_t coin, std::chrono::sys_time<std::chrono::microseconds> time,
           const std::optional<std::string>& device_name, const std::optional<std::string>& display_caption);
  std::vector<IncomeData> take() { return std::move(entries_); }

 private:
  std::string device_id_;
  std::string script_name_;
  PeriodKind kind_;
  double previous_cash_;
  std::int32_t previous_coin_;
  std::vector<IncomeData> entries_;
  std::unordered_map<std::string, std::size_t> by_period_;
};

// The answer item: keys in byte order, cash figures as floating-point numbers.
nlohmann::json income_item_json(const IncomeData& item);

// Newest period first by `period_start` (byte order), equal starts keeping their order.
void sort_items(std::vector<IncomeData>& items);

}  // namespace brisvane::http_server_units::report
