// What the /talk benchmarks share: the benchmark's own connections to the database server, the real
// binary in a fresh working directory, the bench users and their authorised sessions, statistic loads
// of many sessions, and the polls that wait until the stores have settled.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mysql.h>

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brisvane::bench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// What the service's log says: a statistic that failed, an error line, and the MQTT link's lines (the
// service has no broker here, so its errors are not the store's).
inline constexpr const char* STORE_FAILURE = "处理统计信息失败";
inline constexpr const char* ERROR_LINE = " - ERROR: ";
inline constexpr const char* MQTT_LINE = "MQTT";

// The variable's value, else `fallback`; throws when neither is there.
std::string env(const char* name, const char* fallback = nullptr);
Clock::duration seconds_of(double s);
double since(Clock::time_point t0);

// A connection to the server of BRISVANE_TEST_MYSQL_* (`db` empty: no default database). Throws.
MYSQL* connect(const std::string& db);
// A connection once the server answers again (after a restart), within `seconds`.
MYSQL* connect_within(const std::string& db, double seconds);
void exec(MYSQL* m, const std::string& sql);
long long count(MYSQL* m, const std::string& sql);
// Text of the first column of the first row; empty when there is none.
std::string scalar(MYSQL* m, const std::string& sql);
// A counter of SHOW GLOBAL STATUS; -1 when the server has none of that name.
long long global_status(MYSQL* m, const std::string& name);

// The service's sessions read and write createTime in UTC (their day is the UTC date); so does
// this connection, so UTC_DATE() bounds the service's "today".
void use_utc(MYSQL* m);
// COUNT(*) of the key's report_income rows of today.
std::string today_rows_sql(const std::string& device, const std::string& script);
std::string history_sql(const std::string& device, const std::string& script = "");

// Polls COUNT(*) until it reaches `expected` or stays put for `quiet` seconds (stores run after
// their replies).
long long settled_count(MYSQL* m, const std::string& sql, long long expected, double quiet = 5);

struct Settled {
  long long rows = 0;
  double at = 0;  // seconds from `t0` to the poll that first saw the final count
};
// As settled_count, polled every 10 ms, with the time the count reached its final value.
Settled settle_since(MYSQL* m, const std::string& sql, long long expected, Clock::time_point t0, double quiet = 5);

// What `poll` reads, every 10 ms, until `done` takes it and it stays so for `confirm` seconds, or it
// stays put for `quiet` seconds, or `limit` seconds have passed since `t0`.
struct SettledText {
  std::string value;
  double at = 0;  // seconds from `t0` to the poll that first read the final value
  bool done = false;
};
SettledText settle_text(const std::function<std::string()>& poll, const std::function<bool(const std::string&)>& done,
                        Clock::time_point t0, double confirm, double quiet, double limit = 300);

std::string mib(long kib);

// The median of `v` (0 when empty).
double median(std::vector<double> v);

// A database created for one run and dropped after it (after the run's service has ended).
struct RunDatabase {
  std::string name;
  explicit RunDatabase(std::string n);
  ~RunDatabase();
  RunDatabase(const RunDatabase&) = delete;
  RunDatabase& operator=(const RunDatabase&) = delete;
};
std::string describe_status(int status);

// The real binary in a fresh working directory with its own config.ini; its console goes to
// stdout.txt there and it logs to logs/run.log; `extra_config` is appended to config.ini. The child
// dies with this process (PDEATHSIG), so a crash of the benchmark leaves no service behind.
struct Service {
  pid_t pid = -1;
  std::filesystem::path dir;
  std::uint16_t port = 0;

  Service(const std::string& binary, const std::string& db, const std::string& extra_config = "");
  ~Service();
  long rss_kib() const;
  long hwm_kib() const;

  struct Exit {
    bool ended = false;  // within the limit; otherwise it was killed
    int status = 0;
    double seconds = 0;
  };
  // Sends `sig` and waits at most `limit` seconds for the exit; SIGKILL after that.
  Exit signal_and_wait(int sig, double limit);
  // Counts the log lines holding `text` and none of `except`; the first `show` of them go to
  // standard output, so a figure that misses its target says why.
  long long log_lines(const std::string& text, int show = 3, const std::vector<std::string>& except = {}) const;
  // As log_lines, for the lines `pick` takes.
  long long log_lines_if(const std::function<bool(const std::string&)>& pick, int show = 3) const;
  // Its log files: logs/run.log and those it rolled over into (run0.log, run1.log, ...).
  std::vector<std::filesystem::path> log_files() const;
};

// Users "D0" .. "D<n-1>" with the tokens "bench-token-D<i>".
void create_users(const std::string& db, int n);

// The io_contexts of one load, one thread each, ended at `limit` whatever their coroutines do.
class Load {
 public:
  explicit Load(unsigned threads) {
    for (unsigned t = 0; t < threads; ++t) ios_.push_back(std::make_unique<net::io_context>());
  }
  net::io_context& io(std::size_t i) { return *ios_[i % ios_.size()]; }
  void start() {
    for (auto& io : ios_) threads_.emplace_back([&io] { io->run(); });
  }
  // Waits until every coroutine has returned or `limit` seconds have passed; true when they all did.
  bool join(double limit);
  ~Load() {
    for (auto& io : ios_) io->stop();
    for (auto& t : threads_) t.join();
  }

 private:
  std::vector<std::unique_ptr<net::io_context>> ios_;
  std::vector<std::thread> threads_;
};

net::awaitable<void> wait_flag(std::shared_ptr<const std::atomic<bool>> flag);
void report_failure(const char* what, std::exception_ptr e);

using WsStream = websocket::stream<beast::tcp_stream>;

// Connects client `i` to /talk and authorises it as account "D<i>" with its bench token.
net::awaitable<std::shared_ptr<WsStream>> connect_authorised(int i, std::uint16_t port);

double percentile(std::vector<double>& v, double p);

// A phone_info row of `device` with one enabled schedule of `script`.
void seed_device(MYSQL* m, const std::string& device, const std::string& script);

struct TimedAnswer {
  double ms = 0;  // from writing the request to the whole answer
  bool ok = false;  // 200 with ret 0
};
// GET /get_device_schedules of `device` on `stream` (kept alive; the request and its answer within
// 10 s) with `token` as the Authorization.
net::awaitable<TimedAnswer> get_device_schedules(beast::tcp_stream& stream, beast::flat_buffer& buf, std::string device,
                                                 std::string token);

// What every session of a statistic load shares; counters are summed over the sessions.
struct StatLoad {
  int sessions = 0;
  long long per_session = 0;              // frames each session sends
  long long window = 0;                   // unanswered frames a session may have; 0: no bound
  std::chrono::microseconds interval{0};  // pause between frames; 0: none
  std::function<std::string(int, long long)> frame;
  std::shared_ptr<std::atomic<bool>> go = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> stop{false};  // sessions send no further frames
  std::atomic<int> ready{0};
  std::atomic<int> failed{0};
  std::atomic<long long> sent{0};
  std::atomic<long long> ok{0};
  std::atomic<long long> refused{0};
  int account_base = 0;  // session i authorises as account "D<account_base + i>"
  std::vector<std::atomic<long long>> ok_by_session;
  explicit StatLoad(int n) : sessions(n), ok_by_session(static_cast<std::size_t>(n)) {}
};

// Starts the sessions of `load` on `threads` threads and waits until they are authorised. Each
// authorises, waits for the start, sends its frames (within the window), then waits for the replies
// of what it sent (120 s at most) and closes.
void start_sessions(Load& threads, std::uint16_t port, const std::shared_ptr<StatLoad>& load);

// A statistic of account "D<account>"; `content` is a JSON text.
std::string statistic_frame(const std::string& device, const std::string& script, int account,
                            const std::string& serial, const std::string& type, const std::string& content);
// An income statistic of account "D<account>" with the serial "<prefix><account>-<n>".
std::string income_frame(const std::string& device, const std::string& script, int account, long long n,
                         const std::string& extra = "", const std::string& serial_prefix = "S");

}  // namespace brisvane::bench
