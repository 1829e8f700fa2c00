#include "harness.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace brisvane::bench {

std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  if (v) return v;
  if (fallback) return fallback;
  throw std::runtime_error(std::string("set ") + name);
}

Clock::duration seconds_of(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

namespace {

std::string sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace

MYSQL* connect(const std::string& db) {
  MYSQL* m = mysql_init(nullptr);
  unsigned timeout = 10;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &timeout);
  unsigned port = static_cast<unsigned>(std::stoi(env("BRISVANE_TEST_MYSQL_PORT", "3306")));
  if (!mysql_real_connect(m, env("BRISVANE_TEST_MYSQL_HOST").c_str(), env("BRISVANE_TEST_MYSQL_USER").c_str(),
                          env("BRISVANE_TEST_MYSQL_PASSWORD", "").c_str(), db.empty() ? nullptr : db.c_str(), port,
                          nullptr, 0)) {
    std::string error = mysql_error(m);
    mysql_close(m);
    throw std::runtime_error("connect: " + error);
  }
  return m;
}

MYSQL* connect_within(const std::string& db, double seconds) {
  auto end = Clock::now() + seconds_of(seconds);
  for (;;) {
    try {
      return connect(db);
    } catch (const std::exception&) {
      if (Clock::now() > end) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
}

void exec(MYSQL* m, const std::string& sql) {
  if (mysql_query(m, sql.c_str()) != 0) throw std::runtime_error(sql + ": " + mysql_error(m));
}

long long count(MYSQL* m, const std::string& sql) {
  exec(m, sql);
  MYSQL_RES* res = mysql_store_result(m);
  MYSQL_ROW row = mysql_fetch_row(res);
  long long n = row && row[0] ? std::atoll(row[0]) : -1;
  mysql_free_result(res);
  return n;
}

std::string scalar(MYSQL* m, const std::string& sql) {
  exec(m, sql);
  MYSQL_RES* res = mysql_store_result(m);
  MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
  std::string out = row && row[0] ? row[0] : "";
  mysql_free_result(res);
  return out;
}

void use_utc(MYSQL* m) { exec(m, "SET time_zone = '+00:00'"); }

long long global_status(MYSQL* m, const std::string& name) {
  exec(m, "SHOW GLOBAL STATUS LIKE '" + name + "'");
  MYSQL_RES* res = mysql_store_result(m);
  MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
  long long n = row && row[1] ? std::atoll(row[1]) : -1;
  mysql_free_result(res);
  return n;
}

std::string today_rows_sql(const std::string& device, const std::string& script) {
  return "SELECT COUNT(*) FROM report_income WHERE device_id = '" + device + "' AND script_name = '" + script +
         "' AND createTime >= UTC_DATE() AND createTime < UTC_DATE() + INTERVAL 1 DAY";
}

long long settled_count(MYSQL* m, const std::string& sql, long long expected, double quiet) {
  long long n = count(m, sql), last = n;
  auto moved = Clock::now();
  while (n < expected && since(moved) < quiet) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = count(m, sql);
    if (n != last) {
      last = n;
      moved = Clock::now();
    }
  }
  return n;
}

SettledText settle_text(const std::function<std::string()>& poll, const std::function<bool(const std::string&)>& done,
                        Clock::time_point t0, double confirm, double quiet, double limit) {
  SettledText s{poll(), since(t0), false};
  auto moved = Clock::now();
  for (;;) {
    s.done = done(s.value);
    if (s.done ? since(moved) >= confirm : since(moved) >= quiet) break;
    if (since(t0) >= limit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string v = poll();
    if (v != s.value) {
      s.value = std::move(v);
      s.at = since(t0);
      moved = Clock::now();
    }
  }
  return s;
}

Settled settle_since(MYSQL* m, const std::string& sql, long long expected, Clock::time_point t0, double quiet) {
  const SettledText s = settle_text([&] { return std::to_string(count(m, sql)); },
                                    [&](const std::string& v) { return std::stoll(v) >= expected; }, t0, 0, quiet,
                                    24 * 3600);
  return {std::stoll(s.value), s.at};
}

namespace {

std::uint16_t free_port() {
  net::io_context io;
  tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

long proc_status_kib(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  return -1;
}

}  // namespace

std::string mib(long kib) {
  std::ostringstream o;
  o << std::fixed << std::setprecision(1) << static_cast<double>(kib) / 1024.0 << " MiB";
  return o.str();
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

Service::Service(const std::string& binary, const std::string& db, const std::string& extra_config) {
  static int serial = 0;
  dir = std::filesystem::temp_directory_path() /
        ("ws_intake_bench_" + std::to_string(::getpid()) + "_" + std::to_string(++serial));
  std::filesystem::create_directories(dir / "scripts");
  port = free_port();
  std::string pw = env("BRISVANE_TEST_MYSQL_PASSWORD", "");
  std::ofstream(dir / "config.ini") << "[tcp]\nhostport=" << port << "\n[mysql]\nhost="
                                    << env("BRISVANE_TEST_MYSQL_HOST") << "\nport="
                                    << env("BRISVANE_TEST_MYSQL_PORT", "3306") << "\nuser="
                                    << env("BRISVANE_TEST_MYSQL_USER") << "\npassword=\"" << pw << "\"\ndb=" << db
                                    << "\n[task]\nautostart=false\n"
                                    << extra_config;
  const pid_t parent = ::getpid();
  pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (chdir(dir.c_str()) != 0) _exit(127);
    FILE* out = std::fopen("stdout.txt", "w");
    if (out) {
      dup2(fileno(out), 1);
      dup2(fileno(out), 2);
    }
    signal(SIGPIPE, SIG_DFL);
    setenv("VORN_ENV", "dev", 1);
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 600; ++i) {
    net::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return;
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("the service did not open its port; see " + (dir / "stdout.txt").string());
}

long Service::rss_kib() const { return proc_status_kib(pid, "VmRSS"); }
long Service::hwm_kib() const { return proc_status_kib(pid, "VmHWM"); }

Service::Exit Service::signal_and_wait(int sig, double limit) {
  Exit out;
  auto t0 = Clock::now();
  kill(pid, sig);
  while (since(t0) < limit) {
    if (waitpid(pid, &out.status, WNOHANG) == pid) {
      out.ended = true;
      out.seconds = since(t0);
      pid = -1;
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  out.seconds = since(t0);
  kill(pid, SIGKILL);
  waitpid(pid, &out.status, 0);
  pid = -1;
  return out;
}

long long Service::log_lines(const std::string& text, int show, const std::vector<std::string>& except) const {
  return log_lines_if(
      [&](const std::string& line) {
        auto in_line = [&line](const std::string& e) { return line.find(e) != std::string::npos; };
        return in_line(text) && std::none_of(except.begin(), except.end(), in_line);
      },
      show);
}

long long Service::log_lines_if(const std::function<bool(const std::string&)>& pick, int show) const {
  long long n = 0;
  for (const auto& file : log_files()) {
    std::ifstream log(file);
    std::string line;
    while (std::getline(log, line)) {
      if (!pick(line)) continue;
      if (n++ < show) std::cout << "  log: " << line << "\n";
    }
  }
  return n;
}

std::vector<std::filesystem::path> Service::log_files() const {
  const std::filesystem::path logs = dir / "logs";
  std::vector<std::filesystem::path> out{logs / "run.log"};
  for (int i = 0;; ++i) {
    std::filesystem::path rolled = logs / ("run" + std::to_string(i) + ".log");
    if (!std::filesystem::exists(rolled)) break;
    out.push_back(std::move(rolled));
  }
  return out;
}

Service::~Service() {
  if (pid > 0) signal_and_wait(SIGINT, 10);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void create_users(const std::string& db, int n) {
  MYSQL* m = connect(db);
  for (int base = 0; base < n; base += 500) {
    std::string sql = "INSERT IGNORE INTO users (userNo, userName, password, token, role) VALUES ";
    for (int i = base; i < std::min(n, base + 500); ++i) {
      if (i > base) sql += ",";
      std::string no = "D" + std::to_string(i);
      sql += "('" + no + "','" + no + "','x','" + sha256_hex("bench-token-" + no) + "','0')";
    }
    exec(m, sql);
  }
  mysql_close(m);
}

bool Load::join(double limit) {
  auto end = Clock::now() + seconds_of(limit);
  bool all = true;
  for (;;) {
    bool idle = std::all_of(ios_.begin(), ios_.end(), [](auto& io) { return io->stopped(); });
    if (idle) break;
    if (Clock::now() > end) {
      all = false;
      for (auto& io : ios_) io->stop();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
  return all;
}

net::awaitable<void> wait_flag(std::shared_ptr<const std::atomic<bool>> flag) {
  net::steady_timer t(co_await net::this_coro::executor);
  while (!*flag) {
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(net::use_awaitable);
  }
}

void report_failure(const char* what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::cerr << what << ": " << x.what() << "\n";
  }
}

net::awaitable<std::shared_ptr<WsStream>> connect_authorised(int i, std::uint16_t port) {
  auto ws = std::make_shared<WsStream>(co_await net::this_coro::executor);
  beast::get_lowest_layer(*ws).expires_after(std::chrono::seconds(30));
  co_await beast::get_lowest_layer(*ws).async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                                                        net::use_awaitable);
  co_await ws->async_handshake("127.0.0.1", "/talk", net::use_awaitable);
  beast::get_lowest_layer(*ws).expires_never();
  const std::string no = "D" + std::to_string(i);
  std::string auth = R"({"type":"authorize","accountNo":")" + no + R"(","userToken":"bench-token-)" + no + "\"}";
  co_await ws->async_write(net::buffer(auth), net::use_awaitable);
  beast::flat_buffer buf;
  co_await ws->async_read(buf, net::use_awaitable);
  if (beast::buffers_to_string(buf.data()).find("\"ret\":0") == std::string::npos) throw std::runtime_error("auth");
  co_return ws;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::size_t k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

void seed_device(MYSQL* m, const std::string& device, const std::string& script) {
  exec(m, "INSERT INTO phone_info (deviceId, deviceSn, props) VALUES ('" + device + "', '" + device +
              R"(', '[{"scheduleId":"a","scriptName":")" + script + R"(","isEnabled":true}]'))");
}

net::awaitable<TimedAnswer> get_device_schedules(beast::tcp_stream& stream, beast::flat_buffer& buf, std::string device,
                                                 std::string token) {
  namespace http = beast::http;
  http::request<http::empty_body> req{http::verb::get, "/get_device_schedules?deviceId=" + device, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::authorization, token);
  req.keep_alive(true);
  auto t0 = Clock::now();
  stream.expires_after(std::chrono::seconds(10));
  co_await http::async_write(stream, req, net::use_awaitable);
  http::response<http::string_body> res;
  co_await http::async_read(stream, buf, res, net::use_awaitable);
  TimedAnswer out;
  out.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  out.ok = res.result() == http::status::ok && res.body().find("\"ret\":0") != std::string::npos;
  co_return out;
}

namespace {

// One session's counts, shared by its writer and its reader (both on the session's thread).
struct SessionCounts {
  explicit SessionCounts(const net::any_io_executor& ex) : wake(ex) {}
  long long sent = 0;
  long long replied = 0;
  bool reader_ended = false;
  net::steady_timer wake;  // cancelled by the reader at each reply
};

net::awaitable<void> stat_reader(std::shared_ptr<WsStream> ws, int i, std::shared_ptr<StatLoad> load,
                                 std::shared_ptr<SessionCounts> counts) {
  beast::flat_buffer b;
  try {
    for (;;) {
      b.consume(b.size());
      co_await ws->async_read(b, net::use_awaitable);
      if (beast::buffers_to_string(b.data()).find("\"ret\":0") != std::string::npos) {
        ++load->ok;
        ++load->ok_by_session[static_cast<std::size_t>(i)];
      } else {
        ++load->refused;
      }
      ++counts->replied;
      counts->wake.cancel();
    }
  } catch (const std::exception&) {
  }
  counts->reader_ended = true;
  counts->wake.cancel();
}

// Waits for the reader's next reply, at most `limit`.
net::awaitable<void> next_reply(std::shared_ptr<SessionCounts> counts, Clock::duration limit) {
  boost::system::error_code ec;
  counts->wake.expires_after(limit);
  co_await counts->wake.async_wait(net::redirect_error(net::use_awaitable, ec));
}

// Authorises, waits for the start, sends its frames (within the window), then waits for the
// replies of what it sent (120 s at most) and closes.
net::awaitable<void> stat_session(int i, std::uint16_t port, std::shared_ptr<StatLoad> load) {
  try {
    auto ws = co_await connect_authorised(load->account_base + i, port);
    ++load->ready;
    co_await wait_flag(load->go);
    auto ex = co_await net::this_coro::executor;
    auto counts = std::make_shared<SessionCounts>(ex);
    net::co_spawn(ex, stat_reader(ws, i, load, counts), net::detached);
    net::steady_timer pace(ex);
    auto next = Clock::now();
    for (long long n = 0; n < load->per_session && !load->stop && !counts->reader_ended; ++n) {
      while (load->window > 0 && counts->sent - counts->replied >= load->window && !counts->reader_ended)
        co_await next_reply(counts, std::chrono::seconds(1));
      if (counts->reader_ended) break;
      if (load->interval.count() > 0) {
        next += load->interval;
        pace.expires_at(next);
        co_await pace.async_wait(net::use_awaitable);
      }
      std::string frame = load->frame(i, n);
      co_await ws->async_write(net::buffer(frame), net::use_awaitable);
      ++counts->sent;
      ++load->sent;
    }
    auto end = Clock::now() + std::chrono::seconds(120);
    while (counts->replied < counts->sent && !counts->reader_ended && Clock::now() < end)
      co_await next_reply(counts, std::chrono::seconds(1));
    if (!counts->reader_ended) {
      beast::get_lowest_layer(*ws).expires_after(std::chrono::seconds(5));
      boost::system::error_code ec;
      co_await ws->async_close(websocket::close_code::normal, net::redirect_error(net::use_awaitable, ec));
    }
    while (!counts->reader_ended) co_await next_reply(counts, std::chrono::milliseconds(100));
  } catch (const std::exception& e) {
    if (++load->failed <= 3) std::cerr << "session " << i << ": " << e.what() << "\n";
  }
}

}  // namespace

void start_sessions(Load& threads, std::uint16_t port, const std::shared_ptr<StatLoad>& load) {
  for (int i = 0; i < load->sessions; ++i)
    net::co_spawn(threads.io(static_cast<std::size_t>(i)), stat_session(i, port, load), net::detached);
  threads.start();
  auto end = Clock::now() + std::chrono::seconds(60);
  while (load->ready + load->failed < load->sessions && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string statistic_frame(const std::string& device, const std::string& script, int account,
                            const std::string& serial, const std::string& type, const std::string& content) {
  return R"({"type":"statistic","deviceId":")" + device + R"(","userToken":"bench-token-D)" +
         std::to_string(account) + R"(","scriptName":")" + script + R"(","serial":")" + serial +
         R"(","statisticType":")" + type + R"(","content":)" + content + "}";
}

std::string income_frame(const std::string& device, const std::string& script, int account, long long n,
                         const std::string& extra, const std::string& serial_prefix) {
  return statistic_frame(device, script, account, serial_prefix + std::to_string(account) + "-" + std::to_string(n),
                         "income", R"({"coin":)" + std::to_string(n % 100000) + R"(,"cash":1.5)" + extra + "}");
}

std::string history_sql(const std::string& device, const std::string& script) {
  std::string sql = "SELECT COUNT(*) FROM report_income_history WHERE device_id = '" + device + "'";
  if (!script.empty()) sql += " AND script_name = '" + script + "'";
  return sql;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t k = v.size() / 2;
  return v.size() % 2 ? v[k] : (v[k - 1] + v[k]) / 2;
}

RunDatabase::RunDatabase(std::string n) : name(std::move(n)) {
  MYSQL* admin = connect("");
  exec(admin, "CREATE DATABASE " + name);
  mysql_close(admin);
}

RunDatabase::~RunDatabase() {
  try {
    MYSQL* admin = connect_within("", 30);
    exec(admin, "DROP DATABASE IF EXISTS " + name);
    mysql_close(admin);
  } catch (const std::exception& e) {
    std::cerr << "cannot drop " << name << ": " << e.what() << "\n";
  }
}

}  // namespace brisvane::bench
