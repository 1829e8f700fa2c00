#include "websocket_server/ws_intake.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "logs/logs.h"
#include "pub_func/pub_func.h"
#include "pub_vars/runtime.h"
#include "task_scheduler/task_scheduler.h"

namespace brisvane::websocket_server {

namespace {

using nlohmann::json;

// Looked up once: the lookup takes the registry's lock, which every worker would share per line.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logs::get("brisvane::websocket_server");
  return logger;
}

db::Param opt_param(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return *v;
}

std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Serialises the check-then-write of one daily row across all workers of the process: waiters queue
// per key and are woken in turn on their own executors.
class KeyedLocks {
 public:
  using Channel = net::experimental::concurrent_channel<void(boost::system::error_code)>;

  class Guard {
   public:
    Guard(KeyedLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->release(key_);
    }

   private:
    KeyedLocks* owner_;
    std::string key_;
  };

  net::awaitable<Guard> lock(std::string key) {
    auto ex = co_await net::this_coro::executor;
    std::shared_ptr<Channel> wake;
    {
      std::lock_guard lock(mutex_);
      Entry& e = entries_[key];
      if (!e.held) {
        e.held = true;
      } else {
        wake = std::make_shared<Channel>(ex, 1);
        e.waiters.push_back(wake);
      }
    }
    if (wake) co_await wake->async_receive(net::use_awaitable);
    co_return Guard(this, std::move(key));
  }

 private:
  struct Entry {
    bool held = false;
    std::deque<std::shared_ptr<Channel>> waiters;
  };

  void release(const std::string& key) {
    std::shared_ptr<Channel> next;
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(key);
      if (it == entries_.end()) return;
      if (it->second.waiters.empty()) {
        entries_.erase(it);
        return;
      }
      next = std::move(it->second.waiters.front());
      it->second.waiters.pop_front();
    }
    // The lock passes to the next waiter as it is.
    next->try_send(boost::system::error_code{});
  }

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

KeyedLocks& daily_row_locks() {
  static KeyedLocks locks;
  return locks;
}

std::string daily_key(std::string_view table, const WSClientStatistics& s) {
  return fmt::format("{}\x1f{}\x1f{}", table, s.device_id, s.script_name.value_or(""));
}

// A statement that never reached the server (no free connection in time) is tried again, so a row
// answered as received is not dropped while the database is merely busy; a database out of reach
// for this many acquire timeouts in a row ends the store.
constexpr int STORE_ATTEMPTS = 5;

// Awaits `attempt()` (a statement through the pool, or an acquire) again while it fails for want of
// a free connection, at most STORE_ATTEMPTS times in all; other errors and the last timeout propagate.
template <class T, class Attempt>
net::awaitable<T> while_pool_busy(Attempt attempt, const char* what) {
  for (int n = 1;; ++n) {
    std::optional<T> result;
    try {
      T value = co_await attempt();
      result.emplace(std::move(value));
    } catch (const db::DbError& e) {
      if (!e.is_acquire_timeout() || n >= STORE_ATTEMPTS) throw;
    }
    if (result) co_return std::move(*result);
    log()->warn("{}等待数据库连接超时，第{}次重试", what, n);
  }
}

constexpr const char* STATISTIC_STORE = "保存统计信息";

std::string report_insert_sql(std::size_t rows) {
  std::string sql =
      "INSERT INTO report_records (device_id, user_token, script_name, serial, report_type, description, content) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)";
  for (std::size_t i = 1; i < rows; ++i) sql += ", (?, ?, ?, ?, ?, ?, ?)";
  return sql;
}

// Inserts the rows in one statement. A statement the server refused is tried again row by row, so
// each refusal is logged with its own text and the other rows are stored.
net::awaitable<void> insert_reports(db::DbPool pool, std::vector<ReportRow> rows) {
  std::optional<std::string> failure;
  bool row_by_row = false;
  try {
    db::Params params;
    params.reserve(rows.size() * 7);
    for (const auto& r : rows) {
      params.insert(params.end(), {r.device_id, opt_param(r.user_token), opt_param(r.script_name), r.serial,
                                   r.report_type, opt_param(r.description), r.content});
    }
    const std::string sql = report_insert_sql(rows.size());
    auto statement = [&] { return pool.execute(sql, params); };
    (void)co_await while_pool_busy<std::uint64_t>(statement, "保存报告记录");
  } catch (const db::DbError& e) {
    failure = e.what();
    row_by_row = rows.size() > 1 && e.kind() == db::DbErrorKind::Database;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure) {
    for (const auto& r : rows) {
      log()->info("成功保存报告记录: device_id={}, serial={}", logs::esc(r.device_id), logs::esc(r.serial));
    }
    co_return;
  }
  if (row_by_row) {
    for (auto& r : rows) {
      std::vector<ReportRow> one{std::move(r)};
      co_await insert_reports(pool, std::move(one));
    }
    co_return;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) log()->error("保存报告记录失败: {}", logs::esc(*failure));
}

net::awaitable<void> store_request(db::DbPool pool, std::string device_id, std::optional<std::string> script_name,
                                   std::string content, std::optional<std::string> comments,
                                   std::shared_ptr<StoreSlots> slots, TaskTicket) {
  StoreSlots::Slot slot;
  if (slots) slot = co_await slots->take();
  std::optional<std::string> failure;
  try {
    db::Params params{device_id, opt_param(script_name), content, opt_param(comments)};
    std::string sql =
        "INSERT INTO device_action_logs (device_id, script_name, content, comments, invoker) VALUES (?, ?, ?, ?, 0)";
    auto statement = [&] { return pool.execute(sql, params); };
    (void)co_await while_pool_busy<std::uint64_t>(statement, "保存客户端请求行为日志");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) log()->error("保存客户端请求行为日志失败: {}", logs::esc(*failure));
  else log()->info("成功保存客户端请求行为日志");
}

std::string db_text(const std::exception& e) { return e.what(); }

// The row of one device, script and day in `table` (a fixed name): its figures replaced when it
// exists, else inserted. The check and the write are one step for the whole process.
struct DailyRow {
  std::string_view table;
  std::string_view set_clause;
  db::Params set_values;
  std::string insert_sql;
  db::Params insert_values;
  std::string_view check_failure, update_failure, insert_failure;
};

// The key's lock comes first, then the connection: a statistic waiting for another one of its key
// holds none. Without a script name the look-up matches no row, so there is nothing to serialise.
net::awaitable<std::optional<std::string>> write_daily_row(const db::DbPool& pool, const WSClientStatistics& s,
                                                           const std::string& day, DailyRow row) {
  const std::string where = " WHERE device_id = ? AND DATE(createTime) = ? AND script_name = ?";
  std::optional<KeyedLocks::Guard> guard;
  if (s.script_name) {
    auto held = co_await daily_row_locks().lock(daily_key(row.table, s));
    guard.emplace(std::move(held));
  }
  db::Lease lease;
  std::optional<std::string> failure;
  try {
    auto acquire = [&] { return pool.acquire(); };
    lease = co_await while_pool_busy<db::Lease>(acquire, STATISTIC_STORE);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    log()->error("Failed to acquire DB connection: {}", logs::esc(*failure));
    co_return failure;
  }
  std::int64_t count = 0;
  try {
    std::string sql = fmt::format("SELECT COUNT(*) FROM {}{}", row.table, where);
    db::Params params{s.device_id, day, opt_param(s.script_name)};
    auto result = co_await lease.query(std::move(sql), std::move(params));
    if (!result.rows.empty()) count = result.rows[0].get<std::int64_t>(0);
  } catch (const std::exception& e) {
    failure = std::string(row.check_failure) + db_text(e);
  }
  if (failure) co_return failure;
  const bool update = count > 0;
  try {
    if (update) {
      std::string sql = fmt::format("UPDATE {} SET {}{}", row.table, row.set_clause, where);
      db::Params params = std::move(row.set_values);
      params.insert(params.end(), {s.device_id, day, opt_param(s.script_name)});
      co_await lease.execute(std::move(sql), std::move(params));
    } else {
      co_await lease.execute(std::move(row.insert_sql), std::move(row.insert_values));
    }
  } catch (const std::exception& e) {
    failure = std::string(update ? row.update_failure : row.insert_failure) + db_text(e);
  }
  co_return failure;
}

net::awaitable<std::optional<std::string>> store_income(const db::DbPool& pool, const WSClientStatistics& s) {
  if (!s.content) {
    std::string text = "Income statistic type requires content";
    log()->error("{}", text);
    co_return text;
  }
  auto income = read_statistic_income(*s.content);
  if (!income.value) {
    std::string text = "Failed to parse income content: " + income.error;
    log()->error("{}", logs::esc(text));
    co_return text;
  }
  const std::string day = statistic_day(std::chrono::system_clock::now());
  const auto coin = static_cast<std::int64_t>(income.value->coin);
  const double cash = income.value->cash;
  std::optional<std::string> failure;
  try {
    std::string sql =
        "INSERT INTO report_income_history (device_id, script_name, coin, cash, serial, description, createTime) "
        "VALUES (?, ?, ?, ?, ?, ?, NOW())";
    db::Params params{s.device_id, opt_param(s.script_name), coin, cash, s.serial, opt_param(s.description)};
    auto statement = [&] { return pool.execute(sql, params); };
    (void)co_await while_pool_busy<std::uint64_t>(statement, STATISTIC_STORE);
  } catch (const std::exception& e) {
    failure = "Failed to insert income history: " + db_text(e);
  }
  if (failure) co_return failure;

  DailyRow row{"report_income", "coin = ?, cash = ?", {coin, cash},
               "INSERT INTO report_income (device_id, script_name, coin, cash, createTime) VALUES (?, ?, ?, ?, NOW())",
               {s.device_id, opt_param(s.script_name), coin, cash},
               "Failed to check existing income record: ", "Failed to update income record: ",
               "Failed to insert income record: "};
  co_return co_await write_daily_row(pool, s, day, std::move(row));
}

net::awaitable<std::optional<std::string>> store_cash(const db::DbPool& pool, const WSClientStatistics& s) {
  if (!s.content) {
    std::string text = "Cash statistic type requires content";
    log()->error("{}", text);
    co_return text;
  }
  auto cash = read_statistic_cash(*s.content);
  if (!cash.value) {
    std::string text = "Failed to parse cash content: " + cash.error;
    log()->error("{}", logs::esc(text));
    co_return text;
  }
  const WsStatisticCash& c = *cash.value;
  std::optional<std::string> failure;
  try {
    // Single precision as read: the DOUBLE columns receive the 32-bit value.
    db::Param balance = nullptr;
    if (c.balance) balance = static_cast<double>(*c.balance);
    std::string sql =
        "INSERT INTO report_cash_history (device_id, script_name, `time`, `change`, balance, origin, description, "
        "createTime) VALUES (?, ?, ?, ?, ?, ?, ?, NOW())";
    db::Params params{s.device_id, opt_param(s.script_name), c.time, static_cast<double>(c.change), balance, c.origin,
                      opt_param(c.desc)};
    auto statement = [&] { return pool.execute(sql, params); };
    (void)co_await while_pool_busy<std::uint64_t>(statement, STATISTIC_STORE);
  } catch (const std::exception& e) {
    failure = "Failed to insert cash history: " + db_text(e);
  }
  co_return failure;
}

net::awaitable<std::optional<std::string>> store_free_form(const db::DbPool& pool, const WSClientStatistics& s) {
  if (!s.content) {
    std::string text = "Statistic type requires content";
    log()->error("{}", text);
    co_return text;
  }
  const std::string content = compact(*s.content);
  const std::string day = statistic_day(std::chrono::system_clock::now());
  DailyRow row{"report_statistics", "user_token = ?, serial = ?, statistic_type = ?, description = ?, content = ?",
               {opt_param(s.user_token), s.serial, s.statistic_type, opt_param(s.description), content},
               "INSERT INTO report_statistics (device_id, user_token, script_name, serial, statistic_type, description, "
               "content) VALUES (?, ?, ?, ?, ?, ?, ?)",
               {s.device_id, opt_param(s.user_token), opt_param(s.script_name), s.serial, s.statistic_type,
                opt_param(s.description), content},
               "Failed to check existing record: ", "Failed to update statistics: ", "Failed to insert statistics: "};
  co_return co_await write_daily_row(pool, s, day, std::move(row));
}

}  // namespace

struct StoreSlots::Waiter {
  explicit Waiter(const net::any_io_executor& ex) : wake(ex, 1) {}
  KeyedLocks::Channel wake;
};

StoreSlots::Slot& StoreSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

StoreSlots::Slot::~Slot() {
  if (owner_) owner_->release();
}

net::awaitable<StoreSlots::Slot> StoreSlots::take() {
  auto ex = co_await net::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (held_ < LIMIT) {
      ++held_;
    } else {
      waiter = std::make_shared<Waiter>(ex);
      waiters_.push_back(waiter);
    }
  }
  if (waiter) co_await waiter->wake.async_receive(net::use_awaitable);
  co_return Slot(shared_from_this());
}

void StoreSlots::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      --held_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // The slot passes to the next waiter as it is.
  next->wake.try_send(boost::system::error_code{});
}

std::string registry_key(std::string_view user_token) { return pub_func::token_digest(user_token); }

net::awaitable<void> handle_ws_auth(std::string account_no, std::string user_token, db::DbPool pool,
                                    task_manager::SharedTaskManager tm, std::shared_ptr<AuthorisingSession> session) {
  const std::string key = registry_key(user_token);
  std::optional<std::string> error;
  std::optional<std::pair<std::int32_t, std::string>> user;
  try {
    if (!pool) throw std::runtime_error("数据库连接池未配置");
    std::string sql = "SELECT id, userName FROM users WHERE userNo = ? AND token = ?";
    db::Params params{account_no, key};
    auto result = co_await pool.query(std::move(sql), std::move(params));
    if (!result.rows.empty()) user.emplace(result.rows[0].get<std::int32_t>(0), result.rows[0].get<std::string>(1));
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error) {
    log()->error("Error executing query: DbError({})", logs::esc(*error));
    WSDefaultResponse reply{std::nullopt, -1, *error};
    (void)session->try_send(reply.to_text());
    co_return;
  }
  if (!user) {
    log()->info("未查询到登录信息！");
    WSDefaultResponse reply{std::nullopt, -1, "未查询到登录信息！"};
    (void)session->try_send(reply.to_text());
    co_return;
  }
  log()->debug("{} - {} 请求WebSocket的授权成功。", user->first, logs::esc(user->second));
  std::size_t count = 0;
  {
    std::shared_lock lock(tm->rw_lock);
    tm->ws_sessions.insert(key, session);
    count = tm->ws_sessions.size();
  }
  session->note_registered(key);
  log()->info("Current valid WebSocket connection count: {}", count);
  WSDefaultResponse reply{std::nullopt, 0, "登录成功！"};
  if (auto refused = session->try_send(reply.to_text())) {
    log()->error("send message error: {}", logs::esc(*refused));
  } else {
    log()->info("send message success!");
  }
}

ReportWriter::ReportWriter(db::DbPool pool, net::any_io_executor ex) : pool_(std::move(pool)), ex_(std::move(ex)) {}

void ReportWriter::add(ReportRow row, TaskTicket ticket) {
  queue_.push_back({std::move(row), std::move(ticket)});
  if (running_) return;
  running_ = true;
  spawn(ex_, "store_reports", drain(shared_from_this()));
}

net::awaitable<void> ReportWriter::drain(std::shared_ptr<ReportWriter>) {  // keeps the writer alive
  while (!queue_.empty()) {
    std::vector<ReportRow> rows;
    std::vector<TaskTicket> tickets;
    while (!queue_.empty() && rows.size() < MAX_ROWS_PER_STATEMENT) {
      rows.push_back(std::move(queue_.front().first));
      tickets.push_back(std::move(queue_.front().second));
      queue_.pop_front();
    }
    co_await insert_reports(pool_, std::move(rows));
  }
  running_ = false;
}

std::optional<std::string> handle_report_content(const WSClientReport& report, db::DbPool pool,
                                                 net::any_io_executor ex, TaskTicket ticket, ReportWriter* writer) {
  std::string text = compact(report.content);
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return "解析 content 失败: invalid JSON";
  if (value.is_object()) value["type"] = report.style_name;
  auto read = read_report_content(value);
  if (!read.content) {
    log()->warn("转换为 WsReportContent 失败: {}", logs::esc(read.error));
    read.content = UndefinedReport{};
  }

  ReportRow row{report.client_id, report.token,      report.script_name, report.serial,
                report.style_name, report.desc, std::move(text)};
  if (writer) {
    writer->add(std::move(row), std::move(ticket));
  } else {
    auto store = [](db::DbPool pool, std::vector<ReportRow> rows, TaskTicket) -> net::awaitable<void> {
      co_await insert_reports(std::move(pool), std::move(rows));
    };
    std::vector<ReportRow> rows{std::move(row)};
    spawn(ex, "store_report", store(std::move(pool), std::move(rows), std::move(ticket)));
  }

  static constexpr std::array<std::string_view, 4> PREFIXES = {"处理等级切换报告: ", "处理200广告任务报告: ",
                                                               "处理账号活跃报告: ", "处理停止报告: "};
  if (read.content->index() < PREFIXES.size()) {
    log()->info("{}{}", PREFIXES[read.content->index()], logs::esc(debug_form(*read.content)));
  }
  return std::nullopt;
}

std::string statistic_day(std::chrono::system_clock::time_point now) {
  auto day = std::chrono::floor<std::chrono::days>(now);
  std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

net::awaitable<std::optional<std::string>> handle_report_statistic(db::DbPool pool, WSClientStatistics statistic) {
  std::optional<std::string> failure;
  if (!pool) {
    failure = "数据库连接池未配置";
    log()->error("Failed to acquire DB connection: {}", *failure);
    co_return failure;
  }
  const std::string& type = statistic.statistic_type;
  if (type == "income") {
    failure = co_await store_income(pool, statistic);
  } else if (type == "cash") {
    failure = co_await store_cash(pool, statistic);
  } else if (type == "statistic" || type == "performance") {
    failure = co_await store_free_form(pool, statistic);
  } else {
    log()->warn("Unknown statistic type: {}", logs::esc(type));
    log()->warn("收到未定义的统计类型");
  }
  co_return failure;
}

void append_capped(std::vector<task_scheduler::DeviceCommandBlock>& list, task_scheduler::DeviceCommandBlock block) {
  using task_scheduler::CommandStatus;
  while (list.size() >= COMMAND_LIST_LIMIT) {
    auto done = std::find_if(list.begin(), list.end(), [](const auto& b) {
      return b.status == CommandStatus::Cancelled || b.status == CommandStatus::Finished;
    });
    list.erase(done != list.end() ? done : list.begin());
  }
  list.push_back(std::move(block));
}

task_scheduler::DeviceCommandBlock stop_command_block(const WsRequestStop& stop,
                                                      const std::optional<std::string>& script_name,
                                                      task_scheduler::UtcTime now) {
  task_scheduler::DeviceCommandBlock block;
  block.command = "stop_schedule";
  block.script_name = script_name;
  block.registered_time = now;
  if (auto end = pub_func::convert_str_to_utctime(stop.stop_until)) {
    block.end_time = task_scheduler::to_utc_time(*end);
  }
  block.status = block.end_time && *block.end_time > now ? task_scheduler::CommandStatus::Running
                                                          : task_scheduler::CommandStatus::Cancelled;
  return block;
}

void handle_client_request(const WSClientRequest& request, db::DbPool pool, const task_manager::SharedTaskManager& tm,
                           net::any_io_executor ex, TaskTicket ticket, std::shared_ptr<StoreSlots> slots) {
  std::string content = request_content_text(request.content);
  if (const auto* stop = std::get_if<WsRequestStop>(&request.content)) {
    if (!request.script_name) {
      log()->warn("停止调度请求缺少scriptName: device_id={}, serial={}", logs::esc(request.device_id),
                  logs::esc(request.serial));
    }
    std::shared_ptr<task_scheduler::TaskScheduler> scheduler;
    {
      std::shared_lock lock(tm->rw_lock);
      scheduler = tm->task_scheduler;
    }
    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    auto block = stop_command_block(*stop, request.script_name, now);
    if (scheduler) {
      scheduler->commands->with_entry(
          request.device_id,
          [&](std::vector<task_scheduler::DeviceCommandBlock>* list)
              -> std::optional<std::vector<task_scheduler::DeviceCommandBlock>> {
            if (list) {
              append_capped(*list, std::move(block));
              return std::nullopt;
            }
            return std::vector<task_scheduler::DeviceCommandBlock>{std::move(block)};
          });
    }
  } else {
    log()->warn("未知的请求类型:{}", logs::esc(debug_form(request.content)));
  }
  spawn(ex, "store_request",
        store_request(std::move(pool), request.device_id, request.script_name, std::move(content), request.description,
                      std::move(slots), std::move(ticket)));
}

}  // namespace brisvane::websocket_server
