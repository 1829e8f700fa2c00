// Report intake over /talk on the real binary next to its ceiling, plain Connector/C, in one run:
//   1. 200 authorised WebSocket clients send reports as fast as their replies come back (15 s);
//      reports/s, p50/p99 reply latency, then COUNT(*) of the stored rows against the ret-0 replies.
//   2. The same rows inserted by plain Connector/C from 8 threads, one connection each (10 s).
//   3. A fresh service with 2,000 idle authorised sessions: its RSS.
//   4. A statistic burst: 16 authorised clients each send 1,500 income statistics for one (device,
//      script) pair, replies read as they come, while one HTTP client reads a seeded device's
//      schedules (GET /get_device_schedules?deviceId=…) in a loop; statistics lost (history rows and
//      the daily row counted against the ret-0 replies) and the HTTP latency during the burst, next
//      to the same reader on the idle service just before.
// Usage: ws_intake_bench <path of brisvane> [seconds] [clients] [idle sessions] [burst clients]
// [statistics per burst client]; the database server comes from BRISVANE_TEST_MYSQL_*. BENCH_ONLY=burst
// runs the burst alone, BENCH_ONLY=reports scenarios 1-3.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mysql.h>
#include <openssl/evp.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string env(const char* name, const char* fallback = nullptr) {
  const char* v = std::getenv(name);
  if (v) return v;
  if (fallback) return fallback;
  throw std::runtime_error(std::string("set ") + name);
}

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

MYSQL* connect(const std::string& db) {
  MYSQL* m = mysql_init(nullptr);
  unsigned port = static_cast<unsigned>(std::stoi(env("BRISVANE_TEST_MYSQL_PORT", "3306")));
  if (!mysql_real_connect(m, env("BRISVANE_TEST_MYSQL_HOST").c_str(), env("BRISVANE_TEST_MYSQL_USER").c_str(),
                          env("BRISVANE_TEST_MYSQL_PASSWORD", "").c_str(), db.empty() ? nullptr : db.c_str(), port,
                          nullptr, 0)) {
    throw std::runtime_error(std::string("connect: ") + mysql_error(m));
  }
  return m;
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

std::uint16_t free_port() {
  net::io_context io;
  tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// The real binary in a fresh working directory with its own config.ini.
struct Service {
  pid_t pid = -1;
  std::filesystem::path dir;
  std::uint16_t port = 0;

  Service(const std::string& binary, const std::string& db) {
    dir = std::filesystem::temp_directory_path() / ("ws_intake_bench_" + std::to_string(::getpid()) + "_" + db);
    std::filesystem::create_directories(dir / "scripts");
    port = free_port();
    std::string pw = env("BRISVANE_TEST_MYSQL_PASSWORD", "");
    std::ofstream(dir / "config.ini") << "[tcp]\nhostport=" << port << "\n[mysql]\nhost="
                                      << env("BRISVANE_TEST_MYSQL_HOST") << "\nport="
                                      << env("BRISVANE_TEST_MYSQL_PORT", "3306") << "\nuser="
                                      << env("BRISVANE_TEST_MYSQL_USER") << "\npassword=\"" << pw << "\"\ndb=" << db
                                      << "\n[task]\nautostart=false\n";
    pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      FILE* out = std::fopen("stdout.txt", "w");
      if (out) {
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
      }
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
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the service did not open its port; see " + (dir / "stdout.txt").string());
  }
  long rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
  }
  ~Service() {
    if (pid > 0) {
      kill(pid, SIGINT);
      for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
          pid = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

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

struct Shared {
  std::atomic<int> ready{0};
  std::atomic<int> failed{0};
  std::atomic<bool> go{false};
  Clock::time_point end;
  std::atomic<long long> ok{0};
  std::atomic<long long> sent{0};
};

net::awaitable<void> wait_flag(const std::atomic<bool>& flag) {
  net::steady_timer t(co_await net::this_coro::executor);
  while (!flag) {
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(net::use_awaitable);
  }
}

using WsStream = websocket::stream<beast::tcp_stream>;

// Connects client `i` to /talk and authorises it as account "D<i>" with its bench token.
net::awaitable<std::shared_ptr<WsStream>> connect_authorised(int i, std::uint16_t port) {
  auto ws = std::make_shared<WsStream>(co_await net::this_coro::executor);
  co_await beast::get_lowest_layer(*ws).async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                                                        net::use_awaitable);
  co_await ws->async_handshake("127.0.0.1", "/talk", net::use_awaitable);
  const std::string no = "D" + std::to_string(i);
  std::string auth = R"({"type":"authorize","accountNo":")" + no + R"(","userToken":"bench-token-)" + no + "\"}";
  co_await ws->async_write(net::buffer(auth), net::use_awaitable);
  beast::flat_buffer buf;
  co_await ws->async_read(buf, net::use_awaitable);
  if (beast::buffers_to_string(buf.data()).find("\"ret\":0") == std::string::npos) throw std::runtime_error("auth");
  co_return ws;
}

// Authorises, then (when `latencies` is given) sends reports until the end; idle otherwise.
net::awaitable<void> client(int i, std::uint16_t port, Shared& sh, std::vector<double>* latencies,
                            std::shared_ptr<websocket::stream<beast::tcp_stream>>* keep) {
  try {
    auto ws = co_await connect_authorised(i, port);
    const std::string no = "D" + std::to_string(i);
    const std::string token = "bench-token-" + no;
    beast::flat_buffer buf;
    buf.consume(buf.size());
    ++sh.ready;
    if (!latencies) {
      *keep = ws;
      co_return;
    }
    co_await wait_flag(sh.go);
    long long n = 0;
    while (Clock::now() < sh.end) {
      ++n;
      std::string frame = R"({"type":"report","deviceId":")" + no + R"(","userToken":")" + token +
                          R"(","scriptName":"bench.air","serial":"B)" + std::to_string(i) + "-" + std::to_string(n) +
                          R"(","reportType":"task_active","content":{"reason":"bench","n":)" + std::to_string(n) + "}}";
      auto t0 = Clock::now();
      co_await ws->async_write(net::buffer(frame), net::use_awaitable);
      ++sh.sent;
      co_await ws->async_read(buf, net::use_awaitable);
      auto t1 = Clock::now();
      latencies->push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      if (beast::buffers_to_string(buf.data()).find("\"ret\":0") != std::string::npos) ++sh.ok;
      buf.consume(buf.size());
    }
    co_await ws->async_close(websocket::close_code::normal, net::use_awaitable);
  } catch (const std::exception& e) {
    if (++sh.failed <= 3) std::cerr << "client " << i << ": " << e.what() << "\n";
  }
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::size_t k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// The same INSERT as the service, prepared, from `threads` threads with a connection each.
double plain_rows_per_second(const std::string& db, int threads, double seconds, long long& rows) {
  std::atomic<long long> total{0};
  std::vector<std::thread> pool;
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      MYSQL* m = connect(db);
      MYSQL_STMT* st = mysql_stmt_init(m);
      const char* sql =
          "INSERT INTO report_records (device_id, user_token, script_name, serial, report_type, description, content) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)";
      if (mysql_stmt_prepare(st, sql, std::strlen(sql)) != 0) throw std::runtime_error(mysql_stmt_error(st));
      long long n = 0;
      while (Clock::now() < end) {
        std::string vals[7] = {"P" + std::to_string(t), "bench-token-P", "bench.air",
                               "P" + std::to_string(t) + "-" + std::to_string(n), "task_active", "",
                               R"({"n":)" + std::to_string(n) + R"(,"reason":"bench"})"};
        MYSQL_BIND b[7];
        unsigned long lens[7];
        std::memset(b, 0, sizeof b);
        for (int k = 0; k < 7; ++k) {
          lens[k] = vals[k].size();
          b[k].buffer_type = MYSQL_TYPE_STRING;
          b[k].buffer = vals[k].data();
          b[k].buffer_length = lens[k];
          b[k].length = &lens[k];
        }
        my_bool null_desc = 1;
        b[5].is_null = &null_desc;
        mysql_stmt_bind_param(st, b);
        if (mysql_stmt_execute(st) != 0) throw std::runtime_error(mysql_stmt_error(st));
        ++n;
      }
      total += n;
      mysql_stmt_close(st);
      mysql_close(m);
    });
  }
  for (auto& th : pool) th.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  rows = total;
  return static_cast<double>(total) / elapsed;
}

// Scenarios 1-3; whether their targets are met.
bool run_reports(const std::string& binary, const std::string& db, double seconds, int clients, int idle) {
  // --- 1. the service -------------------------------------------------------------------------
  long long ok = 0, stored = 0, sent = 0;
  double reports_per_s = 0, rows_per_s = 0, p50 = 0, p99 = 0;
  {
    Service svc(binary, db);
    create_users(db, std::max(clients, idle));
    Shared sh;
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
    const unsigned nthreads = 4;
    std::vector<std::unique_ptr<net::io_context>> ios;
    for (unsigned t = 0; t < nthreads; ++t) ios.push_back(std::make_unique<net::io_context>());
    for (int i = 0; i < clients; ++i) {
      net::co_spawn(*ios[static_cast<std::size_t>(i) % nthreads],
                    client(i, svc.port, sh, &lat[static_cast<std::size_t>(i)], nullptr), net::detached);
    }
    std::vector<std::thread> threads;
    for (auto& io : ios) threads.emplace_back([&io] { io->run(); });
    while (sh.ready + sh.failed < clients) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto start = Clock::now();
    sh.end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    sh.go = true;
    for (auto& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    ok = sh.ok;
    sent = sh.sent;
    reports_per_s = static_cast<double>(ok) / elapsed;
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    p50 = percentile(all, 0.50);
    p99 = percentile(all, 0.99);
    // Stores run after their replies; wait for them to settle.
    MYSQL* m = connect(db);
    long long last = -1;
    for (int i = 0; i < 600; ++i) {
      stored = count(m, "SELECT COUNT(*) FROM report_records WHERE device_id LIKE 'D%'");
      if (stored >= ok || (stored == last && i > 20)) break;
      last = stored;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    mysql_close(m);
    rows_per_s = static_cast<double>(stored) / elapsed;
    std::cout << "service: clients " << clients << ", failed clients " << sh.failed << ", " << seconds << " s\n"
              << "  reports/s (ret 0 replies) " << reports_per_s << ", rows/s " << rows_per_s << "\n"
              << "  reply latency p50 " << p50 << " ms, p99 " << p99 << " ms\n"
              << "  sent " << sent << ", ret-0 replies " << ok << ", COUNT(*) " << stored
              << (stored == ok ? " (equal)" : " (DIFFERENT)") << "\n";
  }
  // --- 2. the ceiling ---------------------------------------------------------------------------
  long long plain_rows = 0;
  double plain = plain_rows_per_second(db, 8, std::min(seconds, 10.0), plain_rows);
  std::cout << "plain Connector/C, 8 threads: rows/s " << plain << " (" << plain_rows << " rows)\n"
            << "ratio service/plain rows/s: " << rows_per_s / plain << " (target >= 0.5)\n";
  // --- 3. idle sessions ----------------------------------------------------------------------------
  {
    Service svc(binary, db);
    long rss0 = svc.rss_kib();
    Shared sh;
    net::io_context io;  // outlives the sessions it runs
    std::vector<std::shared_ptr<websocket::stream<beast::tcp_stream>>> keep(static_cast<std::size_t>(idle));
    for (int i = 0; i < idle; ++i) {
      net::co_spawn(io, client(i, svc.port, sh, nullptr, &keep[static_cast<std::size_t>(i)]), net::detached);
    }
    io.run();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long rss1 = svc.rss_kib();
    std::cout << "idle: " << sh.ready << " authorised sessions (" << sh.failed << " failed); RSS " << rss1 / 1024.0
              << " MiB (service before them " << rss0 / 1024.0 << " MiB; target < 150 MiB)\n";
  }
  return rows_per_s / plain >= 0.5 && p99 < 20 && stored == ok;
}

// --- the statistic burst ------------------------------------------------------------------------

constexpr const char* BURST_DEVICE = "BURSTDEV";

struct Burst {
  int per_client = 0;
  std::atomic<int> ready{0};
  std::atomic<int> failed{0};
  std::atomic<int> done{0};
  std::atomic<bool> go{false};
  std::atomic<long long> sent{0};
  std::atomic<long long> ok{0};
  std::atomic<long long> refused{0};
};

net::awaitable<void> burst_client(int i, std::uint16_t port, Burst& sh) {
  try {
    auto ws = co_await connect_authorised(i, port);
    const std::string no = "D" + std::to_string(i);
    const std::string token = "bench-token-" + no;
    ++sh.ready;
    co_await wait_flag(sh.go);
    // Replies are read as they come while the frames go out.
    auto replies = std::make_shared<std::atomic<bool>>(false);
    auto reader = [](std::shared_ptr<websocket::stream<beast::tcp_stream>> ws, int n, Burst& sh,
                     std::shared_ptr<std::atomic<bool>> finished) -> net::awaitable<void> {
      beast::flat_buffer b;
      try {
        for (int k = 0; k < n; ++k) {
          b.consume(b.size());
          co_await ws->async_read(b, net::use_awaitable);
          if (beast::buffers_to_string(b.data()).find("\"ret\":0") != std::string::npos) ++sh.ok;
          else ++sh.refused;
        }
      } catch (const std::exception&) {
      }
      *finished = true;
    };
    net::co_spawn(co_await net::this_coro::executor, reader(ws, sh.per_client, sh, replies), net::detached);
    for (int n = 0; n < sh.per_client; ++n) {
      std::string frame = R"({"type":"statistic","deviceId":")" + std::string(BURST_DEVICE) + R"(","userToken":")" +
                          token + R"(","scriptName":"burst.air","serial":"S)" + std::to_string(i) + "-" +
                          std::to_string(n) + R"(","statisticType":"income","content":{"coin":)" + std::to_string(n) +
                          R"(,"cash":1.5}})";
      co_await ws->async_write(net::buffer(frame), net::use_awaitable);
      ++sh.sent;
    }
    co_await wait_flag(*replies);
    co_await ws->async_close(websocket::close_code::normal, net::use_awaitable);
  } catch (const std::exception& e) {
    if (++sh.failed <= 3) std::cerr << "burst client " << i << ": " << e.what() << "\n";
  }
  ++sh.done;
}

struct Reader {
  std::atomic<bool> stop{false};
  std::atomic<bool> burst{false};  // latencies from here on belong to the burst
  std::vector<double> idle_ms, burst_ms;
  long long failures = 0;
};

// GET /get_device_schedules?deviceId=… on one kept-alive connection until told to stop.
net::awaitable<void> http_reader(std::uint16_t port, const std::string& token, Reader& r) {
  namespace http = beast::http;
  beast::tcp_stream stream(co_await net::this_coro::executor);
  co_await stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), net::use_awaitable);
  http::request<http::empty_body> req{http::verb::get, std::string("/get_device_schedules?deviceId=") + BURST_DEVICE,
                                      11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::authorization, token);
  req.keep_alive(true);
  beast::flat_buffer buf;
  while (!r.stop) {
    const bool in_burst = r.burst;
    auto t0 = Clock::now();
    co_await http::async_write(stream, req, net::use_awaitable);
    http::response<http::string_body> res;
    co_await http::async_read(stream, buf, res, net::use_awaitable);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (res.result() != http::status::ok || res.body().find("\"ret\":0") == std::string::npos) ++r.failures;
    (in_burst ? r.burst_ms : r.idle_ms).push_back(ms);
  }
}

struct BurstResult {
  long long lost = -1;
  double http_p99 = 1e9;
  long long http_failures = 0;
  bool met() const { return lost == 0 && http_failures == 0 && http_p99 < 50; }
};

BurstResult run_burst(const std::string& binary, const std::string& db, int clients, int per_client) {
  Service svc(binary, db);
  create_users(db, clients);
  {
    MYSQL* m = connect(db);
    exec(m, std::string("INSERT INTO phone_info (deviceId, deviceSn, props) VALUES ('") + BURST_DEVICE + "', '" +
                BURST_DEVICE + R"(', '[{"scheduleId":"a","scriptName":"burst.air","isEnabled":true}]'))");
    mysql_close(m);
  }
  Reader reader;
  net::io_context reader_io;
  net::co_spawn(reader_io, http_reader(svc.port, "bench-token-D0", reader), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      std::cerr << "http reader: " << x.what() << "\n";
    }
  });
  std::thread reader_thread([&] { reader_io.run(); });

  Burst sh;
  sh.per_client = per_client;
  const unsigned nthreads = 4;
  std::vector<std::unique_ptr<net::io_context>> ios;
  for (unsigned t = 0; t < nthreads; ++t) ios.push_back(std::make_unique<net::io_context>());
  for (int i = 0; i < clients; ++i) {
    net::co_spawn(*ios[static_cast<std::size_t>(i) % nthreads], burst_client(i, svc.port, sh), net::detached);
  }
  std::vector<std::thread> threads;
  for (auto& io : ios) threads.emplace_back([&io] { io->run(); });
  while (sh.ready + sh.failed < clients) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the reader alone: its idle latency
  reader.burst = true;
  auto start = Clock::now();
  sh.go = true;
  for (auto& t : threads) t.join();
  double answered_s = std::chrono::duration<double>(Clock::now() - start).count();
  // The burst lasts until its stores have settled.
  MYSQL* m = connect(db);
  const std::string history_sql =
      std::string("SELECT COUNT(*) FROM report_income_history WHERE device_id = '") + BURST_DEVICE + "'";
  long long history = 0, last = -1;
  auto settled_at = Clock::now();
  for (;;) {
    history = count(m, history_sql);
    if (history >= sh.ok) break;
    if (history != last) {
      last = history;
      settled_at = Clock::now();
    } else if (Clock::now() - settled_at > std::chrono::seconds(5)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  double stored_s = std::chrono::duration<double>(Clock::now() - start).count();
  reader.stop = true;
  reader_thread.join();
  long long daily = count(m, std::string("SELECT COUNT(*) FROM report_income WHERE device_id = '") + BURST_DEVICE + "'");
  mysql_close(m);
  long long error_lines = 0;
  {
    std::ifstream log(svc.dir / "logs" / "run.log");
    std::string line;
    while (std::getline(log, line))
      if (line.find("处理统计信息失败") != std::string::npos) ++error_lines;
  }
  BurstResult out;
  out.lost = sh.ok - history;
  out.http_p99 = percentile(reader.burst_ms, 0.99);
  double burst_max = reader.burst_ms.empty() ? 0 : *std::max_element(reader.burst_ms.begin(), reader.burst_ms.end());
  std::cout << "burst: " << clients << " clients x " << per_client << " income statistics on one key ("
            << sh.failed << " failed clients)\n"
            << "  sent " << sh.sent << ", ret-0 replies " << sh.ok << " (other " << sh.refused << "), history rows "
            << history << ", daily rows " << daily << " (target 1)\n"
            << "  statistics lost " << out.lost << " (target 0), \"处理统计信息失败\" lines " << error_lines << "\n"
            << "  all answered after " << answered_s << " s, all stored after " << stored_s << " s ("
            << static_cast<double>(history) / stored_s << " statistics/s)\n"
            << "  HTTP reader during the burst: " << reader.burst_ms.size() << " requests, " << reader.failures
            << " failed, p50 " << percentile(reader.burst_ms, 0.50) << " ms, p99 " << out.http_p99 << " ms, max "
            << burst_max << " ms (target p99 < 50 ms)\n"
            << "  HTTP reader on the idle service just before: " << reader.idle_ms.size() << " requests, p50 "
            << percentile(reader.idle_ms, 0.50) << " ms, p99 " << percentile(reader.idle_ms, 0.99) << " ms\n";
  out.http_failures = reader.failures;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: ws_intake_bench <brisvane binary> [seconds=15] [clients=200] [idle=2000] [burst clients=16] "
                 "[statistics per burst client=1500]\n";
    return 2;
  }
  const std::string binary = std::filesystem::absolute(argv[1]).string();
  const double seconds = argc > 2 ? std::atof(argv[2]) : 15.0;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 200;
  const int idle = argc > 4 ? std::atoi(argv[4]) : 2000;
  const int burst_clients = argc > 5 ? std::atoi(argv[5]) : 16;
  const int burst_per_client = argc > 6 ? std::atoi(argv[6]) : 1500;
  const std::string only = env("BENCH_ONLY", "");
  signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  const std::string db = "ws_intake_bench_" + std::to_string(::getpid());
  MYSQL* admin = connect("");
  exec(admin, "CREATE DATABASE " + db);
  int status = 0;
  try {
    bool met = true;
    if (only != "burst") met = run_reports(binary, db, seconds, clients, idle);
    if (only != "reports") met = run_burst(binary, db, burst_clients, burst_per_client).met() && met;
    status = met ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "bench failed: " << e.what() << "\n";
    status = 2;
  }
  exec(admin, "DROP DATABASE " + db);
  mysql_close(admin);
  return status;
}
