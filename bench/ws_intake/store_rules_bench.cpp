// The statistic store's rules on the real binary (its config.ini, its logs/run.log, its database):
//   refused  8 authorised sessions x 210 free-form statistics ("statistic") of one device and script,
//            every 7th with a serial of 80 characters (its column holds 64): 240 refused. The
//            "处理统计信息失败" lines of the service's log (target exactly 240, each the refusal of a
//            serial too long, and no other ERROR line), the key's daily rows today (target 1) and
//            their content (target: the last valid statistic of a session, index 208); the same with
//            one session (30 refused, the content that of its statistic 208); beside the same
//            8 x 210 without a refused one: the seconds from the first send until the stores settled.
//   refused_latin1  the same on a database of its own created with CHARACTER SET latin1 before the
//            service first starts, so report_statistics' text columns (it names no charset) are
//            latin1 and only its JSON content is utf8mb4: every statistic with a description, every
//            7th "中文描述" (refused with "Incorrect string value"), the others plain ASCII; the
//            "处理统计信息失败" lines each the refusal of the description, the baseline on that database.
//   refused_altered  the same descriptions on the benchmark's own database, whose
//            report_statistics.description a DBA makes latin1 (ALTER TABLE) while the service runs,
//            after the warm-up: the service started on the tables as it made them.
//   order    one session per device, 16 devices and then 64, each sending 300 income and 300
//            free-form statistics of one script alternately, never waiting for a reply, three rounds
//            of each on new devices: the daily rows whose report_income.coin and report_statistics
//            content are the session's last (300), the report_income_history rows (target 300 a
//            device), the seconds until all settled.
//   idle     GET /get_device_schedules, each with a token not looked up before (the token and the
//            device are both read from the database): IDLE_WARM (40) unmeasured, so every pool
//            connection has prepared its statements, and IDLE_WARM measured; then IDLE_SECONDS (75)
//            without a request, then 3 more: the first against the warm median (target at most
//            2x), Aborted_clients before and after the quiet spell read on this benchmark's own
//            connection (pinged every 5 s, so it stays active), and which of the service's
//            connections to its database are still open after it (target: none ended).
// Settings: REFUSED_SESSIONS (8), REFUSED_STATISTICS (210), REFUSED_EVERY (7), of both refused
// scenarios; ORDER_DEVICES ("16,64"), ORDER_STATISTICS (300 of each kind), ORDER_ROUNDS (3 of each
// device count); IDLE_SECONDS, IDLE_WARM.
#include "store_rules_bench.h"

#include "harness.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brisvane::bench {

namespace {

constexpr const char* SERIAL_TOO_LONG = "Data too long for column 'serial'";
constexpr const char* REFUSED_DESCRIPTION = "中文描述";
constexpr const char* PLAIN_DESCRIPTION = "plain description";

std::string today_of(const std::string& device_condition, const std::string& script) {
  return " WHERE " + device_condition + " AND script_name = '" + script +
         "' AND createTime >= UTC_DATE() AND createTime < UTC_DATE() + INTERVAL 1 DAY";
}

// The whole-number fields of a text.
std::vector<long long> numbers(const std::string& text) {
  std::istringstream in(text);
  std::vector<long long> out;
  long long v = 0;
  while (in >> v) out.push_back(v);
  return out;
}

// The first column of every row, joined by `separator`.
std::string column_text(MYSQL* m, const std::string& sql, const std::string& separator) {
  exec(m, sql);
  MYSQL_RES* res = mysql_store_result(m);
  std::string out;
  while (MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr) {
    if (!out.empty()) out += separator;
    out += row[0] ? row[0] : "NULL";
  }
  mysql_free_result(res);
  return out;
}

std::string free_form_content(int session, long long n) {
  return R"({"session":)" + std::to_string(session) + R"(,"n":)" + std::to_string(n) + "}";
}

const char* verdict(bool met) { return met ? "target met" : "target NOT met"; }

// --- refused statistics ----------------------------------------------------------------------------

// What makes a statistic of the refused scenario refused, and the database it runs on.
struct RefusedCase {
  std::string name;
  // Of a database of the scenario's own, created before the service first starts; empty: the
  // benchmark's database as it was created.
  std::string charset;
  bool by_description = false;  // a description its column cannot hold; otherwise a serial too long
  std::string refused_what;     // how a refused statistic differs from the others
  std::string refusal_what;     // what a refusal line names
  std::vector<std::string> refusal;  // a line holding all of these is a refusal's
  std::string alter;  // a DBA's change, made while the service runs, after the warm-up; empty: none

  bool is_refusal(const std::string& line) const {
    return std::all_of(refusal.begin(), refusal.end(),
                       [&line](const std::string& t) { return line.find(t) != std::string::npos; });
  }
  // An ERROR line neither a refusal's nor the MQTT link's (the service has no broker here).
  bool is_other_error(const std::string& line) const {
    return line.find(ERROR_LINE) != std::string::npos && line.find(MQTT_LINE) == std::string::npos &&
           !is_refusal(line);
  }
};

const std::vector<RefusedCase>& refused_cases() {
  static const std::vector<RefusedCase> cases = {
      {"refused", "", false, "a serial of 80 characters (the column holds 64)", "the refusal of a serial too long",
       {SERIAL_TOO_LONG}},
      {"refused_latin1", "latin1", true,
       std::string("the description \"") + REFUSED_DESCRIPTION + "\" (its column is latin1; the others \"" +
           PLAIN_DESCRIPTION + "\")",
       "the refusal of the description (Incorrect string value ... `description`)",
       {"Incorrect string value", "`description`"}},
      {"refused_altered", "", true,
       std::string("the description \"") + REFUSED_DESCRIPTION + "\" (its column made latin1 while the service runs; "
           "the others \"" + PLAIN_DESCRIPTION + "\")",
       "the refusal of the description (Incorrect string value ... `description`)",
       {"Incorrect string value", "`description`"},
       "ALTER TABLE report_statistics MODIFY description TEXT CHARACTER SET latin1 NULL COMMENT '统计描述'"},
  };
  return cases;
}

const RefusedCase* find_refused_case(const std::string& name) {
  for (const RefusedCase& c : refused_cases())
    if (c.name == name) return &c;
  return nullptr;
}

// A database of its own with the character set `charset`, made as an operator would make it on a
// server of that default; dropped again at the end.
class CharsetDatabase {
 public:
  CharsetDatabase(std::string name, const std::string& charset) : name_(std::move(name)) {
    MYSQL* m = connect("");
    try {
      exec(m, "CREATE DATABASE " + name_ + " CHARACTER SET " + charset);
    } catch (...) {
      mysql_close(m);
      throw;
    }
    mysql_close(m);
  }
  ~CharsetDatabase() {
    try {
      MYSQL* m = connect_within("", 30);
      try {
        exec(m, "DROP DATABASE IF EXISTS " + name_);
      } catch (const std::exception& e) {
        std::cerr << "cannot drop " << name_ << ": " << e.what() << "\n";
      }
      mysql_close(m);
    } catch (const std::exception& e) {
      std::cerr << "cannot drop " << name_ << ": " << e.what() << "\n";
    }
  }
  CharsetDatabase(const CharsetDatabase&) = delete;
  CharsetDatabase& operator=(const CharsetDatabase&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// `frame` (a JSON object's text) with the description `text`.
std::string with_description(std::string frame, const std::string& text) {
  frame.insert(frame.size() - 1, R"(,"desc":")" + text + "\"");
  return frame;
}

// Prints the character sets of report_statistics' text columns; throws unless serial, description,
// user_token and statistic_type have `charset`.
void require_column_charset(const std::string& db, const std::string& charset) {
  MYSQL* m = connect(db);
  const std::string columns = column_text(
      m,
      "SELECT CONCAT(COLUMN_NAME, ' ', COALESCE(CHARACTER_SET_NAME, '-')) FROM information_schema.COLUMNS WHERE "
      "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'report_statistics' AND COLUMN_NAME IN ('serial', 'description', "
      "'user_token', 'statistic_type', 'content') ORDER BY ORDINAL_POSITION",
      ", ");
  const long long of_charset =
      count(m, "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
               "'report_statistics' AND COLUMN_NAME IN ('serial', 'description', 'user_token', 'statistic_type') AND "
               "CHARACTER_SET_NAME = '" +
                   charset + "'");
  mysql_close(m);
  std::cout << "  database " << db << " CHARACTER SET " << charset << "; report_statistics: " << columns << "\n";
  if (of_charset != 4) throw std::runtime_error("report_statistics' text columns are not " + charset + ": " + columns);
}

// The key's report_statistics rows of today and the session and index of the content (the largest
// when there are several).
struct DailyStatistic {
  long long rows = 0, session = -1, n = -1;
};

DailyStatistic read_daily_statistic(const std::string& text) {
  const auto v = numbers(text);
  DailyStatistic d;
  if (v.size() >= 3) d = {v[0], v[1], v[2]};
  return d;
}

struct RefusedRun {
  long long sent = 0, ok = 0, other = 0;
  int failed_sessions = 0;
  bool all_returned = true;
  long long expected_refused = 0, last_valid = -1;
  long long failure_lines = 0, refusal_lines = 0, other_errors = 0;  // of this run
  DailyStatistic row;
  double answered_s = 0, stored_s = 0;
};

// `sessions` authorised sessions, each sending `per_session` free-form statistics of (device,
// "refused.air") as fast as they go, statistic n refused as `c` makes it when n % every is
// every - 1 (none when `every` is 0); then waits until the daily row and the failure lines settle.
RefusedRun refused_run(const Service& svc, const std::string& db, const RefusedCase& c, const std::string& device,
                       int sessions, long long per_session, long long every) {
  const std::string script = "refused.air";
  auto refused = [every](long long n) { return every > 0 && n % every == every - 1; };
  RefusedRun out;
  for (long long n = 0; n < per_session; ++n) {
    if (refused(n)) out.expected_refused += sessions;
    else out.last_valid = n;
  }
  auto load = std::make_shared<StatLoad>(sessions);
  load->per_session = per_session;
  load->frame = [device, script, refused, by_description = c.by_description](int i, long long n) {
    std::string serial = "F" + std::to_string(i) + "-" + std::to_string(n) + "-";
    if (by_description) {
      return with_description(statistic_frame(device, script, i, serial, "statistic", free_form_content(i, n)),
                              refused(n) ? REFUSED_DESCRIPTION : PLAIN_DESCRIPTION);
    }
    if (refused(n)) serial.resize(80, 'x');
    return statistic_frame(device, script, i, serial, "statistic", free_form_content(i, n));
  };
  auto refusal = [&c](const std::string& line) { return c.is_refusal(line); };
  auto other_error = [&c](const std::string& line) { return c.is_other_error(line); };
  const long long failures_before = svc.log_lines(STORE_FAILURE, 0);
  const long long refusals_before = svc.log_lines_if(refusal, 0);
  const long long errors_before = svc.log_lines_if(other_error, 0);
  Load threads(4);
  start_sessions(threads, svc.port, load);
  auto start = Clock::now();
  *load->go = true;
  out.all_returned = threads.join(300);
  out.answered_s = since(start);

  MYSQL* m = connect(db);
  use_utc(m);
  const std::string row_sql =
      "SELECT CONCAT_WS(' ', COUNT(*), COALESCE(MAX(CAST(JSON_VALUE(content, '$.session') AS SIGNED)), -1), "
      "COALESCE(MAX(CAST(JSON_VALUE(content, '$.n') AS SIGNED)), -1)) FROM report_statistics" +
      today_of("device_id = '" + device + "'", script);
  auto poll = [&] { return scalar(m, row_sql) + " " + std::to_string(svc.log_lines(STORE_FAILURE, 0)); };
  auto done = [&](const std::string& text) {
    const DailyStatistic d = read_daily_statistic(text);
    const auto v = numbers(text);
    return d.rows == 1 && d.n == out.last_valid && v.size() == 4 && v[3] - failures_before == out.expected_refused;
  };
  const SettledText settled = settle_text(poll, done, start, 1, 5);
  mysql_close(m);
  out.row = read_daily_statistic(settled.value);
  out.stored_s = settled.at;
  out.failure_lines = svc.log_lines(STORE_FAILURE, 0) - failures_before;
  out.refusal_lines = svc.log_lines_if(refusal, 0) - refusals_before;
  out.other_errors = svc.log_lines_if(other_error, 0) - errors_before;
  out.sent = load->sent;
  out.ok = load->ok;
  out.other = load->refused;
  out.failed_sessions = load->failed;
  return out;
}

// Prints the run's figures; whether its targets are met. `one_session`: the content must be that
// of session 0.
bool print_refused_run(const char* what, const RefusedCase& c, const RefusedRun& r, long long expected_sent,
                       bool one_session) {
  const bool lines_met =
      r.failure_lines == r.expected_refused && r.refusal_lines == r.expected_refused && r.other_errors == 0;
  const bool row_met = r.row.rows == 1 && r.row.n == r.last_valid && (!one_session || r.row.session == 0);
  const bool met = lines_met && row_met && r.sent == expected_sent && r.ok == expected_sent;
  std::cout << "  " << what << ": sent " << r.sent << " of " << expected_sent << ", ret-0 replies " << r.ok
            << " (other " << r.other << "; failed sessions " << r.failed_sessions
            << (r.all_returned ? "" : ", time limit reached") << ")\n"
            << "    \"" << STORE_FAILURE << "\" lines " << r.failure_lines << " (target " << r.expected_refused
            << "), of them " << c.refusal_what << " " << r.refusal_lines << "; other ERROR lines " << r.other_errors
            << " (target 0; the MQTT link's not counted)\n"
            << "    daily rows of the key today " << r.row.rows << " (target 1), its content: session " << r.row.session
            << ", statistic " << r.row.n << " (target: statistic " << r.last_valid << ", the last valid one"
            << (one_session ? " of session 0" : " of a session") << ")\n"
            << "    all answered after " << r.answered_s << " s, stores settled after " << r.stored_s
            << " s (the last change of the row or of the failure lines); " << verdict(met) << "\n";
  return met;
}

bool run_refused(const std::string& binary, const std::string& benchmark_db, const RefusedCase& c) {
  const int sessions = std::stoi(env("REFUSED_SESSIONS", "8"));
  const long long per_session = std::stoll(env("REFUSED_STATISTICS", "210"));
  const long long every = std::stoll(env("REFUSED_EVERY", "7"));
  // Before the service, which ends first.
  std::unique_ptr<CharsetDatabase> own;
  if (!c.charset.empty()) own = std::make_unique<CharsetDatabase>(benchmark_db + "_" + c.charset, c.charset);
  const std::string db = own ? own->name() : benchmark_db;
  Service svc(binary, db);
  create_users(db, sessions);
  std::cout << "refused statistics: " << sessions << " sessions x " << per_session
            << " free-form statistics of one device and script, every " << every << "th with " << c.refused_what
            << ", beside the same load without one\n";
  if (own) require_column_charset(db, c.charset);
  // The service's pool and the server's caches warm on another key first, so the baseline does not pay for it.
  const RefusedRun warm = refused_run(svc, db, c, "REFWARMDEV", sessions, 20, 0);
  std::cout << "  warm-up (another key, " << sessions << " x 20): " << warm.ok << " ret-0 replies, settled after "
            << warm.stored_s << " s\n";
  if (!c.alter.empty()) {
    MYSQL* m = connect(db);
    exec(m, c.alter);
    const std::string charset = column_text(
        m,
        "SELECT COALESCE(CHARACTER_SET_NAME, '-') FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
        "AND TABLE_NAME = 'report_statistics' AND COLUMN_NAME = 'description'",
        ", ");
    mysql_close(m);
    std::cout << "  while the service runs: " << c.alter << "; description now " << charset << "\n";
    if (charset != "latin1") throw std::runtime_error("report_statistics.description is not latin1: " + charset);
  }
  const long long all = sessions * per_session;
  const RefusedRun base = refused_run(svc, db, c, "REFBASEDEV", sessions, per_session, 0);
  const bool base_met = print_refused_run("baseline, none refused (REFBASEDEV)", c, base, all, false);
  const RefusedRun many = refused_run(svc, db, c, "REFDEV", sessions, per_session, every);
  const bool many_met = print_refused_run(
      ("every " + std::to_string(every) + "th refused (REFDEV)").c_str(), c, many, all, false);
  const RefusedRun one = refused_run(svc, db, c, "REFONEDEV", 1, per_session, every);
  const bool one_met = print_refused_run(
      ("one session, every " + std::to_string(every) + "th refused (REFONEDEV)").c_str(), c, one, per_session, true);
  std::cout << "  stores settled with refused statistics / without: " << many.stored_s / base.stored_s
            << " (measured only)\n";
  svc.log_lines_if([&c](const std::string& line) { return c.is_refusal(line); }, 1);
  svc.log_lines_if([&c](const std::string& line) { return c.is_other_error(line); }, 3);
  return base_met && many_met && one_met;
}

// --- the order of a row's figures ------------------------------------------------------------------

struct OrderFigures {
  long long history = 0, income_rows = 0, income_last = 0, coin_sum = 0, statistic_rows = 0, statistic_last = 0,
            n_sum = 0;
};

OrderFigures read_order_figures(const std::string& text) {
  const auto v = numbers(text);
  OrderFigures f;
  if (v.size() >= 7) f = {v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
  return f;
}

// One session per device ("ORD<devices>R<round>-DEV<i>", account i), statistic n an income one (coin
// n/2 + 1) when n is even, else a free-form one (content index n/2 + 1); whether the targets are met.
bool order_run(const Service& svc, const std::string& db, int devices, int round, long long per_kind) {
  const std::string prefix = "ORD" + std::to_string(devices) + "R" + std::to_string(round) + "-DEV";
  const std::string script = "order.air";
  auto load = std::make_shared<StatLoad>(devices);
  load->per_session = 2 * per_kind;
  load->frame = [prefix, script](int i, long long n) {
    const std::string device = prefix + std::to_string(i);
    const long long k = n / 2 + 1;
    if (n % 2 == 0) return income_frame(device, script, i, k, "", "OI");
    return statistic_frame(device, script, i, "OF" + std::to_string(i) + "-" + std::to_string(k), "statistic",
                           free_form_content(i, k));
  };
  const long long failures_before = svc.log_lines(STORE_FAILURE, 0);
  Load threads(4);
  start_sessions(threads, svc.port, load);
  auto start = Clock::now();
  *load->go = true;
  const bool all_returned = threads.join(300);
  const double answered_s = since(start);

  MYSQL* m = connect(db);
  use_utc(m);
  const std::string mine = "device_id LIKE '" + prefix + "%'";
  const std::string income_today = " FROM report_income" + today_of(mine, script);
  const std::string statistics_today = " FROM report_statistics" + today_of(mine, script);
  const std::string n_of = "CAST(JSON_VALUE(content, '$.n') AS SIGNED)";
  const std::string last = std::to_string(per_kind);
  const std::string figures_sql = "SELECT CONCAT_WS(' ', (SELECT COUNT(*) FROM report_income_history WHERE " + mine +
                                  "), (SELECT COUNT(*)" + income_today + "), (SELECT COUNT(*)" + income_today +
                                  " AND coin = " + last + "), (SELECT COALESCE(SUM(coin), 0)" + income_today +
                                  "), (SELECT COUNT(*)" + statistics_today + "), (SELECT COUNT(*)" + statistics_today +
                                  " AND " + n_of + " = " + last + "), (SELECT COALESCE(SUM(" + n_of + "), 0)" +
                                  statistics_today + "))";
  auto done = [&](const std::string& text) {
    const OrderFigures f = read_order_figures(text);
    return f.history == devices * per_kind && f.income_rows == devices && f.income_last == devices &&
           f.statistic_rows == devices && f.statistic_last == devices;
  };
  const SettledText settled = settle_text([&] { return scalar(m, figures_sql); }, done, start, 1, 5);
  const OrderFigures f = read_order_figures(settled.value);
  const std::string stale_income =
      column_text(m, "SELECT CONCAT(device_id, ' coin ', coin)" + income_today + " AND coin <> " + last + " LIMIT 5",
                  "; ");
  const std::string stale_statistics = column_text(
      m, "SELECT CONCAT(device_id, ' n ', " + n_of + ")" + statistics_today + " AND " + n_of + " <> " + last +
             " LIMIT 5",
      "; ");
  mysql_close(m);
  const long long failure_lines = svc.log_lines(STORE_FAILURE, 0) - failures_before;
  const long long expected = devices * 2 * per_kind;
  const bool met = settled.done && load->ok == expected && failure_lines == 0;
  std::cout << "  " << devices << " devices, round " << round << ": sent " << load->sent << " of " << expected
            << ", ret-0 replies " << load->ok << " (other " << load->refused << "; failed sessions " << load->failed
            << (all_returned ? "" : ", time limit reached") << "), all answered after " << answered_s << " s\n"
            << "    report_income: rows today " << f.income_rows << ", with the session's last coin (" << last << ") "
            << f.income_last << " (target " << devices << ")"
            << (stale_income.empty() ? "" : "; others: " + stale_income) << "\n"
            << "    report_statistics: rows today " << f.statistic_rows << ", with the session's last content (" << last
            << ") " << f.statistic_last << " (target " << devices << ")"
            << (stale_statistics.empty() ? "" : "; others: " + stale_statistics) << "\n"
            << "    report_income_history rows " << f.history << " (target " << devices * per_kind << "), \""
            << STORE_FAILURE << "\" lines " << failure_lines << " (target 0)\n"
            << "    stores settled after " << settled.at << " s (" << static_cast<double>(expected) / settled.at
            << " statistics/s); " << verdict(met) << "\n";
  return met;
}

bool run_order(const std::string& binary, const std::string& db) {
  const long long per_kind = std::stoll(env("ORDER_STATISTICS", "300"));
  const int rounds = std::stoi(env("ORDER_ROUNDS", "3"));
  std::vector<int> runs;
  {
    std::stringstream list(env("ORDER_DEVICES", "16,64"));
    std::string item;
    while (std::getline(list, item, ','))
      if (!item.empty()) runs.push_back(std::stoi(item));
  }
  Service svc(binary, db);
  create_users(db, *std::max_element(runs.begin(), runs.end()));
  std::cout << "order of a row's figures: one session per device, " << per_kind
            << " income and as many free-form statistics of one script alternately, as fast as it goes, coin and "
               "content counting up; "
            << rounds << " rounds of each device count (a row's last figures are overtaken now and then, not always)\n";
  bool met = true;
  for (int devices : runs) {
    for (int round = 1; round <= rounds; ++round) met = order_run(svc, db, devices, round, per_kind) && met;
  }
  return met;
}

// --- idle pool connections -------------------------------------------------------------------------

net::awaitable<TimedAnswer> get_on_new_connection(std::uint16_t port, std::string device, std::string token) {
  beast::tcp_stream stream(co_await net::this_coro::executor);
  stream.expires_after(std::chrono::seconds(10));
  co_await stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), net::use_awaitable);
  beast::flat_buffer buf;
  TimedAnswer answer = co_await get_device_schedules(stream, buf, std::move(device), std::move(token));
  co_return answer;
}

// The milliseconds of one GET /get_device_schedules on a connection of its own; throws unless it is
// answered 200 with ret 0.
double timed_get(std::uint16_t port, const std::string& device, const std::string& token) {
  net::io_context io;
  std::optional<TimedAnswer> answer;
  std::exception_ptr failure;
  net::co_spawn(io, get_on_new_connection(port, device, token), [&](std::exception_ptr e, TimedAnswer a) {
    failure = e;
    answer = a;
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!answer || !answer->ok) throw std::runtime_error("GET /get_device_schedules was not answered with ret 0");
  return answer->ms;
}

bool run_idle(const std::string& binary, const std::string& db) {
  const double quiet = std::stod(env("IDLE_SECONDS", "75"));
  const int warm_requests = std::stoi(env("IDLE_WARM", "40"));
  const int after_requests = 3;
  const std::string device = "IDLEDEV";
  Service svc(binary, db);
  create_users(db, 2 * warm_requests + after_requests);
  MYSQL* m = connect(db);
  seed_device(m, device, "idle.air");
  // Each request with a token not looked up before, so that it reaches the database for its caller too.
  auto token = [](int k) { return "bench-token-D" + std::to_string(k); };
  std::vector<double> warm;
  for (int k = 0; k < 2 * warm_requests; ++k) {
    const double ms = timed_get(svc.port, device, token(k));
    if (k >= warm_requests) warm.push_back(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<double> sorted = warm;
  const double median = percentile(sorted, 0.5), p90 = percentile(sorted, 0.9);
  const double slowest = *std::max_element(warm.begin(), warm.end());

  const std::string pool_ids = column_text(
      m, "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + db + "' AND ID <> CONNECTION_ID() ORDER BY ID",
      ", ");
  const long long pool_before = count(
      m, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + db + "' AND ID <> CONNECTION_ID()");
  const long long aborted_before = global_status(m, "Aborted_clients");
  auto quiet_start = Clock::now();
  while (since(quiet_start) < quiet) {
    std::this_thread::sleep_for(seconds_of(std::min(5.0, quiet - since(quiet_start))));
    if (mysql_ping(m) != 0) throw std::runtime_error(std::string("the benchmark's connection: ") + mysql_error(m));
  }
  const long long aborted_after = global_status(m, "Aborted_clients");
  const long long still_open =
      pool_ids.empty() ? 0
                       : count(m, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID IN (" + pool_ids + ")");
  std::vector<double> after;
  for (int k = 0; k < after_requests; ++k) after.push_back(timed_get(svc.port, device, token(2 * warm_requests + k)));
  mysql_close(m);

  const long long ended = aborted_after - aborted_before;
  const bool first_met = after[0] <= 2 * median;
  const bool met = first_met && ended == 0 && still_open == pool_before;
  std::cout << "idle pool: GET /get_device_schedules (a token not looked up before each time, a connection of its "
               "own), "
            << warm_requests << " to warm up, " << warm_requests << " warm, then " << quiet
            << " s without a request, then " << after_requests << "\n"
            << "  warm: p50 " << median << " ms, p90 " << p90 << " ms, max " << slowest << " ms\n"
            << "  after the quiet spell: first " << after[0] << " ms (" << after[0] / median
            << "x the warm p50; target at most 2x), then";
  for (std::size_t k = 1; k < after.size(); ++k) std::cout << (k > 1 ? ", " : " ") << after[k] << " ms";
  std::cout << "\n"
            << "  Aborted_clients on this benchmark's connection before the quiet spell " << aborted_before
            << ", after it " << aborted_after << ": " << ended << " connections ended by the server (target 0)\n"
            << "  the service's connections to " << db << " before the quiet spell: " << pool_before << " (ids "
            << pool_ids << "), still open after it " << still_open << " (target " << pool_before << ")\n"
            << "  \"" << STORE_FAILURE << "\" lines " << svc.log_lines(STORE_FAILURE, 0) << "; " << verdict(met)
            << "\n";
  return met;
}

}  // namespace

bool is_store_rules_scenario(const std::string& name) {
  return find_refused_case(name) != nullptr || name == "order" || name == "idle";
}

bool run_store_rules(const std::string& name, const std::string& binary, const std::string& db) {
  if (const RefusedCase* c = find_refused_case(name)) return run_refused(binary, db, *c);
  if (name == "order") return run_order(binary, db);
  if (name == "idle") return run_idle(binary, db);
  throw std::invalid_argument("unknown scenario: " + name);
}

}  // namespace brisvane::bench
