#include "websocket_server/ws_intake.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "http_server_units/report/report_store.h"
#include "logs/logs.h"
#include "pub_func/pub_func.h"
#include "pub_vars/runtime.h"
#include "task_scheduler/task_scheduler.h"

namespace brisvane::websocket_server {

namespace report = http_server_units::report;

namespace {

using nlohmann::json;

// Looked up once: the lookup takes the registry's lock, which every worker would share per line.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logs::get("brisvane::websocket_server");
  return logger;
}

std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

net::awaitable<void> store_request(db::DbPool pool, std::string device_id, std::optional<std::string> script_name,
                                   std::string serial, std::string content, std::optional<std::string> comments,
                                   std::shared_ptr<StoreSlots> slots, TaskTicket) {
  StoreSlots::Slot slot;
  if (slots) slot = co_await slots->take();
  db::Params params{device_id, report::text_or_null(script_name), std::move(content), report::text_or_null(comments)};
  report::RowIdentity identity{{"device_id", "script_name", "comments", "invoker"},
                               {device_id, report::text_or_null(script_name), report::text_or_null(comments),
                                std::int64_t{0}}};
  report::StoreDeadline deadline = report::StoreDeadline::for_pool(pool);
  auto failure = co_await report::insert_once_reported(
      pool, "device_action_logs",
      "INSERT INTO device_action_logs (device_id, script_name, content, comments, invoker) VALUES (?, ?, ?, ?, 0)",
      std::move(params), std::move(identity), "保存客户端请求行为日志", "",
      report::store_identity_text(device_id, script_name, serial), deadline);
  if (failure) log()->error("保存客户端请求行为日志失败: {}", logs::esc(*failure));
  else log()->info("成功保存客户端请求行为日志");
}

report::StatisticKey statistic_key(const WSClientStatistics& s) {
  return {s.device_id, s.user_token, s.script_name, s.serial, s.statistic_type, s.description};
}

// The stores read what they need of the content and free it before they wait for the database: a
// large content's parsed form takes several times its text, for as long as the store runs.
net::awaitable<std::optional<std::string>> store_income(const db::DbPool& pool, WSClientStatistics& s,
                                                        report::Arrival arrival) {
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
  s.content.reset();
  co_return co_await report::store_income(pool, statistic_key(s), static_cast<std::int64_t>(income.value->coin),
                                          income.value->cash, arrival);
}

net::awaitable<std::optional<std::string>> store_cash(const db::DbPool& pool, WSClientStatistics& s) {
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
  // Single precision as read: the DOUBLE columns receive the 32-bit value.
  report::CashEntry entry{c.time, static_cast<double>(c.change), std::nullopt, c.origin, c.desc};
  if (c.balance) entry.balance = static_cast<double>(*c.balance);
  s.content.reset();
  co_return co_await report::store_cash(pool, statistic_key(s), std::move(entry));
}

net::awaitable<std::optional<std::string>> store_free_form(const db::DbPool& pool, WSClientStatistics& s,
                                                           report::Arrival arrival) {
  if (!s.content) {
    std::string text = "Statistic type requires content";
    log()->error("{}", text);
    co_return text;
  }
  std::string content = compact(*s.content);
  s.content.reset();
  co_return co_await report::store_statistic(pool, statistic_key(s), std::move(content), arrival);
}

std::atomic<std::size_t> ANSWERED_TASKS{0};
std::atomic<std::size_t> ANSWERED_BYTES{0};
std::atomic<std::size_t> ANSWERED_FINISHED{0};

struct TicketLinks {
  TicketLinks* prev = this;  // under the registry's lock
  TicketLinks* next = this;
};

// One live ticket, in the registry's list from its creation to its release.
struct TicketNode : TicketLinks {
  TicketNode(AnsweredWork w, std::size_t b, std::function<void()> r)
      : what(std::move(w)), bytes(b), on_release(std::move(r)) {}
  TicketNode(const TicketNode&) = delete;
  TicketNode& operator=(const TicketNode&) = delete;
  ~TicketNode();

  AnsweredWork what;
  std::size_t bytes;
  std::function<void()> on_release;
};

// The live answered tickets, oldest first (a circular list through `head`).
struct TicketRegistry {
  std::mutex mutex;
  TicketLinks head;
  std::size_t count = 0;

  void add(TicketLinks& n) {
    std::lock_guard lock(mutex);
    n.prev = head.prev;
    n.next = &head;
    head.prev->next = &n;
    head.prev = &n;
    ++count;
  }
  void remove(TicketLinks& n) {
    std::lock_guard lock(mutex);
    n.prev->next = n.next;
    n.next->prev = n.prev;
    --count;
  }
};

TicketRegistry& tickets() {
  static auto* registry = new TicketRegistry;  // tickets may be released during static destruction
  return *registry;
}

TicketNode::~TicketNode() {
  tickets().remove(*this);
  ANSWERED_BYTES.fetch_sub(bytes);
  ANSWERED_TASKS.fetch_sub(1);
  ANSWERED_FINISHED.fetch_add(1);
  if (on_release) on_release();
  serve_share_queue();
}

// The readers waiting for room in the share, oldest first, and those whose turn has come and who
// have not read yet. A reader is in `places` from the moment it queues until it reads or leaves; its
// destructor makes it leave, so an address in it always names a live reader.
class ShareQueue {
 public:
  // See take_share_turn.
  bool take_turn(const std::shared_ptr<ShareReader>& reader, const net::any_io_executor& ex, std::size_t expected) {
    const ShareReader* key = reader.get();
    std::vector<Waiter> served;
    bool mine = false;
    {
      std::lock_guard lock(mutex_);
      if (auto it = places_.find(key); it != places_.end()) {
        if (!it->second.served) return false;  // keeps its place
        places_.erase(it);
        return true;
      }
      queue_.push_back(Waiter{key, reader, ex, std::max<std::size_t>(1, expected)});
      places_.emplace(key, Place{std::prev(queue_.end()), false});
      length_.store(queue_.size());
      // Served after it is queued: a release that found nobody waiting is not missed.
      served = serve_locked();
      if (auto it = places_.find(key); it != places_.end() && it->second.served) {
        places_.erase(it);
        mine = true;
      }
    }
    notify(served, key);
    return mine;
  }

  void leave(const ShareReader* key) {
    bool had_turn = false;
    {
      std::lock_guard lock(mutex_);
      auto it = places_.find(key);
      if (it == places_.end()) return;
      had_turn = it->second.served;
      if (!had_turn) queue_.erase(it->second.at);
      places_.erase(it);
      length_.store(queue_.size());
    }
    // A turn it will not use goes on to the next ones.
    if (had_turn) serve();
  }

  void serve() {
    if (length_.load() == 0) return;
    std::vector<Waiter> served;
    {
      std::lock_guard lock(mutex_);
      served = serve_locked();
    }
    notify(served, nullptr);
  }

  std::size_t length() const { return length_.load(); }

 private:
  struct Waiter {
    const ShareReader* key;
    std::weak_ptr<ShareReader> reader;
    net::any_io_executor ex;
    std::size_t expected;
  };
  struct Place {
    std::list<Waiter>::iterator at;  // while not served
    bool served;
  };

  // From the front while the room left covers each one's expected frame; the oldest whenever there
  // is any room.
  std::vector<Waiter> serve_locked() {
    std::vector<Waiter> out;
    const std::size_t held = answered_bytes_held();
    if (held >= ANSWERED_BYTES_LIMIT) return out;
    std::size_t room = ANSWERED_BYTES_LIMIT - held;
    while (!queue_.empty() && room > 0) {
      Waiter& front = queue_.front();
      if (!out.empty() && front.expected > room) break;
      room -= std::min(room, front.expected);
      places_[front.key].served = true;
      out.push_back(std::move(front));
      queue_.pop_front();
    }
    length_.store(queue_.size());
    return out;
  }

  static void notify(const std::vector<Waiter>& served, const ShareReader* skip) {
    for (const auto& w : served) {
      if (w.key == skip) continue;
      net::post(w.ex, [reader = w.reader] {
        if (auto r = reader.lock()) r->on_share_turn();
      });
    }
  }

  std::mutex mutex_;
  std::list<Waiter> queue_;
  std::unordered_map<const ShareReader*, Place> places_;
  std::atomic<std::size_t> length_{0};
};

ShareQueue& share_queue() {
  static auto* queue = new ShareQueue;  // readers and tickets may outlive static destruction
  return *queue;
}

}  // namespace

std::string_view kind_name(AnsweredWork::Kind kind) {
  switch (kind) {
    case AnsweredWork::Kind::report: return "report";
    case AnsweredWork::Kind::statistic: return "statistic";
    case AnsweredWork::Kind::request: return "request";
    case AnsweredWork::Kind::authorisation: return "authorisation";
  }
  return "unknown";
}

TaskTicket answered_work_ticket(AnsweredWork what, std::size_t bytes, std::function<void()> on_release) {
  auto node = std::make_shared<TicketNode>(std::move(what), bytes, std::move(on_release));
  ANSWERED_TASKS.fetch_add(1);
  ANSWERED_BYTES.fetch_add(bytes);
  tickets().add(*node);
  return node;
}

std::size_t answered_tasks_in_flight() { return ANSWERED_TASKS.load(); }
std::size_t answered_bytes_held() { return ANSWERED_BYTES.load(); }
std::size_t answered_tasks_finished() { return ANSWERED_FINISHED.load(); }

UnfinishedWork unfinished_answered_work(std::size_t limit) {
  UnfinishedWork out;
  TicketRegistry& r = tickets();
  std::lock_guard lock(r.mutex);
  out.count = r.count;
  out.first.reserve(std::min(limit, r.count));
  for (TicketLinks* n = r.head.next; n != &r.head && out.first.size() < limit; n = n->next) {
    out.first.push_back(static_cast<TicketNode*>(n)->what);
  }
  return out;
}

ShareReader::~ShareReader() { share_queue().leave(this); }

bool take_share_turn(const std::shared_ptr<ShareReader>& reader, const net::any_io_executor& ex,
                     std::size_t expected_bytes) {
  // Nobody waits and there is room: no lock taken (the common case, once per frame).
  if (!reader->has_place_ && share_queue().length() == 0 && answered_bytes_held() < ANSWERED_BYTES_LIMIT) return true;
  const bool turn = share_queue().take_turn(reader, ex, expected_bytes);
  reader->has_place_ = !turn;
  return turn;
}

void leave_share_queue(ShareReader& reader) {
  if (!reader.has_place_) return;
  reader.has_place_ = false;
  share_queue().leave(&reader);
}

void serve_share_queue() { share_queue().serve(); }
std::size_t share_queue_length() { return share_queue().length(); }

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
    co_await report::insert_reports(pool_, std::move(rows));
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
      co_await report::insert_reports(std::move(pool), std::move(rows));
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

net::awaitable<std::optional<std::string>> handle_report_statistic(db::DbPool pool, WSClientStatistics statistic,
                                                                   report::Arrival arrival) {
  std::optional<std::string> failure;
  if (!pool) {
    failure = "数据库连接池未配置";
    log()->error("Failed to acquire DB connection: {}", *failure);
    co_return failure;
  }
  const std::string& type = statistic.statistic_type;
  if (type == "income") {
    failure = co_await store_income(pool, statistic, arrival);
  } else if (type == "cash") {
    failure = co_await store_cash(pool, statistic);
  } else if (type == "statistic" || type == "performance") {
    failure = co_await store_free_form(pool, statistic, arrival);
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
        store_request(std::move(pool), request.device_id, request.script_name, request.serial, std::move(content),
                      request.description, std::move(slots), std::move(ticket)));
}

}  // namespace brisvane::websocket_server
