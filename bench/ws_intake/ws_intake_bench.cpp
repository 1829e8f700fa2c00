// Report and statistic intake over /talk on the real binary (its config.ini, its logs/run.log in a
// fresh working directory, its database), each scenario with what it is set against:
//   reports   1. 200 authorised WebSocket clients send reports as fast as their replies come back
//                (15 s): reports/s, p50/p99 reply latency, COUNT(*) of the stored rows against the
//                ret-0 replies;
//             2. the same rows inserted by plain Connector/C from 8 threads, one connection each;
//             3. a fresh service with 2,000 idle authorised sessions: its RSS.
//   burst     16 authorised clients each send 1,500 income statistics for one (device, script)
//             pair, replies read as they come, while one HTTP client reads a seeded device's
//             schedules in a loop; statistics lost and the HTTP latency, next to the same reader on
//             the idle service just before.
//   burst_pair  the burst with the binary of BENCH_BASELINE and with the binary under test in turns,
//             PAIRS (3) pairs (baseline first in odd pairs, the binary under test in even ones), each
//             run a fresh service on a fresh database: per run the seconds until all are stored and
//             whether every statistic was (none lost, one daily row); the median of each binary and
//             the ratio under test / baseline.
//   large     16 authorised sessions each send 300 income statistics of about 58 KB (their content
//             carries an array of 29,000 numbers beside coin and cash), at most LARGE_WINDOW (4)
//             unanswered per session: the service's RSS before, at its peak (VmHWM) and after,
//             ret-0 replies against the history rows stored.
//   db_restart  4 sessions, each its own script, one income statistic every 10 ms for
//             RESTART_SECONDS (10); half-way the file BENCH_RESTART_SIGNAL is created and whoever
//             watches it (scripts/bench.sh) kills MariaDB and starts it again, then creates
//             "<file>.done". ret-0 replies against history rows, per session.
//   db_restart2  two services on the one database (own ports, [misc] my_id, working dirs), 4
//             sessions each; session i of both writes for the same key (device, script i), one
//             income statistic every 10 ms for RESTART_SECONDS; the restart as in db_restart.
//             ret-0 replies per service against history rows, serials stored twice, daily rows
//             per key for today, Com_kill right before the restart and at the end.
//   stop      16 authorised sessions each send 1,500 income statistics for one (device, script);
//             SIGTERM once half of them are answered: ret-0 replies, rows stored, exit status and
//             the seconds from the signal to the exit; then the same with SIGINT.
//   history   8 authorised sessions x 500 income statistics on one key, first for a device without
//             history, then (same service) for a device whose report_income holds 3 scripts x
//             1,095 daily rows, beside 20 other devices with the same: ret-0 replies, history rows,
//             the seconds from the first send until all answered are stored, the key's daily rows
//             for today, and the ratio of the two times.
// Usage: ws_intake_bench <path of brisvane> [seconds] [clients] [idle sessions] [burst clients]
// [statistics per burst client]; the database server comes from BRISVANE_TEST_MYSQL_*.
//   refused, refused_latin1, refused_altered, order, idle  the statistic store's rules (store_rules_bench.cpp).
//   packet    statistics with 60,000-byte descriptions on one daily row under max_allowed_packet 1 and
//             4 MiB, beside BENCH_BASELINE when it is set (packet_bench.cpp).
// BENCH_ONLY=<scenario>[,<scenario>...] picks scenarios (default reports,burst).
// Every wait is bounded; a service started here is killed by the kernel when this program dies.
// Exit status 0 when every scenario ran (targets met or not; 1 when refused, order or idle missed
// one, or burst_pair or packet lost a statistic of the binary under test), 2 when one could not run.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <mysql.h>

#include <signal.h>
#include <sys/resource.h>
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
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"
#include "packet_bench.h"
#include "store_rules_bench.h"

namespace brisvane::bench {
namespace {

// --- reports ---------------------------------------------------------------------------------------

struct Shared {
  std::atomic<int> ready{0};
  std::atomic<int> failed{0};
  std::shared_ptr<std::atomic<bool>> go = std::make_shared<std::atomic<bool>>(false);
  Clock::time_point end;
  std::atomic<long long> ok{0};
  std::atomic<long long> sent{0};
};

// Authorises, then (when `latencies` is given) sends reports until the end; otherwise keeps the
// authorised session in `keep`.
net::awaitable<void> client(int i, std::uint16_t port, std::shared_ptr<Shared> sh,
                            std::shared_ptr<std::vector<double>> latencies, std::shared_ptr<WsStream>* keep) {
  try {
    auto ws = co_await connect_authorised(i, port);
    const std::string no = "D" + std::to_string(i);
    const std::string token = "bench-token-" + no;
    beast::flat_buffer buf;
    ++sh->ready;
    if (!latencies) {
      *keep = ws;
      co_return;
    }
    co_await wait_flag(sh->go);
    long long n = 0;
    while (Clock::now() < sh->end) {
      ++n;
      std::string frame = R"({"type":"report","deviceId":")" + no + R"(","userToken":")" + token +
                          R"(","scriptName":"bench.air","serial":"B)" + std::to_string(i) + "-" + std::to_string(n) +
                          R"(","reportType":"task_active","content":{"reason":"bench","n":)" + std::to_string(n) + "}}";
      auto t0 = Clock::now();
      co_await ws->async_write(net::buffer(frame), net::use_awaitable);
      ++sh->sent;
      co_await ws->async_read(buf, net::use_awaitable);
      auto t1 = Clock::now();
      latencies->push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      if (beast::buffers_to_string(buf.data()).find("\"ret\":0") != std::string::npos) ++sh->ok;
      buf.consume(buf.size());
    }
    co_await ws->async_close(websocket::close_code::normal, net::use_awaitable);
  } catch (const std::exception& e) {
    if (++sh->failed <= 3) std::cerr << "client " << i << ": " << e.what() << "\n";
  }
}

// The same INSERT as the service, prepared, from `threads` threads with a connection each.
double plain_rows_per_second(const std::string& db, int threads, double seconds, long long& rows) {
  std::atomic<long long> total{0};
  std::vector<std::thread> pool;
  auto end = Clock::now() + seconds_of(seconds);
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
  double elapsed = since(start);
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
    auto sh = std::make_shared<Shared>();
    std::vector<std::shared_ptr<std::vector<double>>> lat;
    Load load(4);
    for (int i = 0; i < clients; ++i) {
      lat.push_back(std::make_shared<std::vector<double>>());
      net::co_spawn(load.io(static_cast<std::size_t>(i)), client(i, svc.port, sh, lat.back(), nullptr),
                    net::detached);
    }
    load.start();
    auto wait_end = Clock::now() + std::chrono::seconds(60);
    while (sh->ready + sh->failed < clients && Clock::now() < wait_end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto start = Clock::now();
    sh->end = start + seconds_of(seconds);
    *sh->go = true;
    if (!load.join(seconds + 60)) std::cerr << "reports: clients still running at the time limit; stopped\n";
    double elapsed = since(start);
    ok = sh->ok;
    sent = sh->sent;
    reports_per_s = static_cast<double>(ok) / elapsed;
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v->begin(), v->end());
    p50 = percentile(all, 0.50);
    p99 = percentile(all, 0.99);
    MYSQL* m = connect(db);
    stored = settled_count(m, "SELECT COUNT(*) FROM report_records WHERE device_id LIKE 'D%'", ok, 2);
    mysql_close(m);
    rows_per_s = static_cast<double>(stored) / elapsed;
    std::cout << "service: clients " << clients << ", failed clients " << sh->failed << ", " << seconds << " s\n"
              << "  reports/s (ret 0 replies) " << reports_per_s << ", rows/s " << rows_per_s << "\n"
              << "  reply latency p50 " << p50 << " ms, p99 " << p99 << " ms\n"
              << "  sent " << sent << ", ret-0 replies " << ok << ", COUNT(*) " << stored
              << (stored == ok ? " (equal)" : " (DIFFERENT)") << "\n";
  }
  // --- 2. the ceiling ---------------------------------------------------------------------------
  long long plain_rows = 0;
  double plain = plain_rows_per_second(db, 8, std::min(seconds, 10.0), plain_rows);
  std::cout << "plain Connector/C, 8 threads: rows/s " << plain << " (" << plain_rows << " rows)\n"
            << "ratio service/plain rows/s: " << rows_per_s / plain << " (target >= 1.0)\n";
  // --- 3. idle sessions ----------------------------------------------------------------------------
  {
    Service svc(binary, db);
    long rss0 = svc.rss_kib();
    auto sh = std::make_shared<Shared>();
    std::vector<std::shared_ptr<WsStream>> keep(static_cast<std::size_t>(idle));
    {
      Load load(1);  // its io_context outlives the sessions it holds until the figure is read
      for (int i = 0; i < idle; ++i) {
        net::co_spawn(load.io(0), client(i, svc.port, sh, nullptr, &keep[static_cast<std::size_t>(i)]),
                      net::detached);
      }
      load.start();
      load.join(120);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      long rss1 = svc.rss_kib();
      std::cout << "idle: " << sh->ready << " authorised sessions (" << sh->failed << " failed); RSS "
                << rss1 / 1024.0 << " MiB (service before them " << rss0 / 1024.0 << " MiB; target < 150 MiB)\n";
      keep.clear();
    }
  }
  return rows_per_s / plain >= 1.0 && p99 < 20 && stored == ok;
}

// --- the statistic burst ------------------------------------------------------------------------

constexpr const char* BURST_DEVICE = "BURSTDEV";

struct Reader {
  std::atomic<bool> stop{false};
  std::atomic<bool> burst{false};  // latencies from here on belong to the burst
  std::vector<double> idle_ms, burst_ms;
  long long failures = 0;
};

// GET /get_device_schedules?deviceId=… on one kept-alive connection until told to stop.
net::awaitable<void> http_reader(std::uint16_t port, std::string token, std::shared_ptr<Reader> r) {
  beast::tcp_stream stream(co_await net::this_coro::executor);
  co_await stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), net::use_awaitable);
  beast::flat_buffer buf;
  while (!r->stop) {
    const bool in_burst = r->burst;
    TimedAnswer answer = co_await get_device_schedules(stream, buf, BURST_DEVICE, token);
    if (!answer.ok) ++r->failures;
    (in_burst ? r->burst_ms : r->idle_ms).push_back(answer.ms);
  }
}

// The figures of one burst on a service of `binary` (started here, ended on return) on `db`.
struct BurstRun {
  long long sent = 0, ok = 0, refused = 0, history = 0, daily = 0, error_lines = 0, http_failures = 0;
  int failed = 0;
  bool all_returned = true;
  double answered_s = 0, stored_s = 0;  // from the start of the burst
  std::vector<double> burst_ms, idle_ms;  // the HTTP reader's latencies
  long long lost() const { return ok - history; }
};

BurstRun burst_once(const std::string& binary, const std::string& db, int clients, int per_client) {
  Service svc(binary, db);
  create_users(db, clients);
  {
    MYSQL* m = connect(db);
    seed_device(m, BURST_DEVICE, "burst.air");
    mysql_close(m);
  }
  auto reader = std::make_shared<Reader>();
  Load reader_load(1);
  net::co_spawn(reader_load.io(0), http_reader(svc.port, "bench-token-D0", reader),
                [](std::exception_ptr e) { report_failure("http reader", e); });
  reader_load.start();

  auto load = std::make_shared<StatLoad>(clients);
  load->per_session = per_client;
  load->frame = [](int i, long long n) { return income_frame(BURST_DEVICE, "burst.air", i, n); };
  Load threads(4);
  start_sessions(threads, svc.port, load);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the reader alone: its idle latency
  reader->burst = true;
  auto start = Clock::now();
  *load->go = true;
  BurstRun out;
  out.all_returned = threads.join(300);
  if (!out.all_returned) std::cerr << "burst: sessions still running at the time limit; stopped\n";
  out.answered_s = since(start);
  // The burst lasts until its stores have settled.
  MYSQL* m = connect(db);
  out.history = settled_count(m, history_sql(BURST_DEVICE), load->ok);
  out.stored_s = since(start);
  reader->stop = true;
  reader_load.join(15);
  out.daily = count(m, std::string("SELECT COUNT(*) FROM report_income WHERE device_id = '") + BURST_DEVICE + "'");
  mysql_close(m);
  out.error_lines = svc.log_lines(STORE_FAILURE);
  out.sent = load->sent;
  out.ok = load->ok;
  out.refused = load->refused;
  out.failed = load->failed;
  out.http_failures = reader->failures;
  out.burst_ms = std::move(reader->burst_ms);
  out.idle_ms = std::move(reader->idle_ms);
  return out;
}

bool run_burst(const std::string& binary, const std::string& db, int clients, int per_client) {
  BurstRun b = burst_once(binary, db, clients, per_client);
  double http_p99 = percentile(b.burst_ms, 0.99);
  double burst_max = b.burst_ms.empty() ? 0 : *std::max_element(b.burst_ms.begin(), b.burst_ms.end());
  std::cout << "burst: " << clients << " clients x " << per_client << " income statistics on one key (" << b.failed
            << " failed clients)\n"
            << "  sent " << b.sent << ", ret-0 replies " << b.ok << " (other " << b.refused
            << ", none within the wait " << b.sent - b.ok - b.refused << "), history rows " << b.history
            << ", daily rows " << b.daily << " (target 1)\n"
            << "  statistics lost " << b.lost() << " (target 0), \"处理统计信息失败\" lines " << b.error_lines << "\n"
            << "  all answered after " << b.answered_s << " s, all stored after " << b.stored_s << " s ("
            << static_cast<double>(b.history) / b.stored_s << " statistics/s)\n"
            << "  HTTP reader during the burst: " << b.burst_ms.size() << " requests, " << b.http_failures
            << " failed, p50 " << percentile(b.burst_ms, 0.50) << " ms, p99 " << http_p99 << " ms, max " << burst_max
            << " ms (target p99 < 50 ms)\n"
            << "  HTTP reader on the idle service just before: " << b.idle_ms.size() << " requests, p50 "
            << percentile(b.idle_ms, 0.50) << " ms, p99 " << percentile(b.idle_ms, 0.99) << " ms\n";
  return b.lost() == 0 && b.http_failures == 0 && http_p99 < 50;
}

// --- the burst beside a baseline binary -------------------------------------------------------------

struct PairOutcome {
  bool all_stored = true;  // every statistic of every run answered ret 0 and stored, one daily row each
  bool ratio_met = true;
};

// The burst with the binary of BENCH_BASELINE and with `binary` in PAIRS pairs, each run with a service
// of its own on a database of its own (created before it, dropped after it). The pairs take turns at
// going first (baseline, new; new, baseline; ...), so neither binary always has the first run after a
// quiet server or always follows the other.
PairOutcome run_burst_pair(const std::string& binary, const std::string& db, int clients, int per_client) {
  const std::string baseline = std::filesystem::absolute(env("BENCH_BASELINE")).string();
  if (::access(baseline.c_str(), X_OK) != 0) throw std::runtime_error("BENCH_BASELINE: cannot execute " + baseline);
  const int pairs = std::stoi(env("PAIRS", "3"));
  if (pairs < 1) throw std::runtime_error("PAIRS must be at least 1");
  const long long expected = static_cast<long long>(clients) * per_client;
  std::cout << "burst pair: " << clients << " clients x " << per_client << " income statistics on one key beside an "
            << "HTTP reader, " << pairs << " pair" << (pairs == 1 ? "" : "s") << " of runs, each on a fresh service "
            << "and database\n"
            << "  baseline: " << baseline << "\n"
            << "  new:      " << binary << "\n";
  PairOutcome outcome;
  std::vector<double> times[2];  // [0] baseline, [1] new
  int run = 0;
  for (int p = 0; p < pairs; ++p) {
    for (int k = 0; k < 2; ++k) {
      const int which = p % 2 == 0 ? k : 1 - k;
      BurstRun b;
      {
        RunDatabase run_db(db + "_pair" + std::to_string(++run));
        b = burst_once(which == 0 ? baseline : binary, run_db.name, clients, per_client);
      }
      const bool stored = b.ok == expected && b.history == b.ok && b.daily == 1;
      outcome.all_stored = outcome.all_stored && stored;
      times[which].push_back(b.stored_s);
      std::cout << "  run " << run << " (pair " << p + 1 << ", " << (which == 0 ? "baseline" : "new")
                << "): all stored after " << b.stored_s << " s (" << static_cast<double>(b.history) / b.stored_s
                << " statistics/s; all answered after " << b.answered_s << " s)\n"
                << "    sent " << b.sent << ", ret-0 replies " << b.ok << " of " << expected << " (other " << b.refused
                << ", no reply " << b.sent - b.ok - b.refused << "; failed clients " << b.failed
                << (b.all_returned ? "" : ", time limit reached") << "), history rows " << b.history << ", lost "
                << b.lost() << ", daily rows " << b.daily << ": "
                << (stored ? "every statistic stored" : "NOT every statistic stored") << "\n"
                << "    \"处理统计信息失败\" lines " << b.error_lines << ", HTTP reader p99 " << percentile(b.burst_ms, 0.99)
                << " ms (" << b.http_failures << " failed)\n";
    }
  }
  const double base_median = median(times[0]), new_median = median(times[1]);
  const double ratio = new_median / base_median;
  outcome.ratio_met = ratio <= 2.0;
  std::cout << "  median time until all stored: baseline " << base_median << " s, new " << new_median << " s ("
            << pairs << " run" << (pairs == 1 ? "" : "s") << " each)\n"
            << "  ratio new/baseline " << ratio << " (target at most 2.0x)\n"
            << "  every statistic stored in every run: " << (outcome.all_stored ? "yes" : "NO") << " (target yes)\n";
  return outcome;
}

// --- large frames ---------------------------------------------------------------------------------

bool run_large(const std::string& binary, const std::string& db) {
  const int sessions = std::stoi(env("LARGE_SESSIONS", "16"));
  const long long frames = std::stoll(env("LARGE_FRAMES", "300"));
  const int numbers = std::stoi(env("LARGE_NUMBERS", "29000"));
  const std::string device = "LARGEDEV", script = "large.air";
  std::string samples = R"(,"samples":[)";
  for (int k = 0; k < numbers; ++k) {
    if (k) samples += ',';
    samples += static_cast<char>('0' + k % 10);
  }
  samples += ']';
  const std::size_t frame_bytes = income_frame(device, script, 0, 0, samples).size();

  Service svc(binary, db);
  create_users(db, sessions);
  auto load = std::make_shared<StatLoad>(sessions);
  load->per_session = frames;
  load->window = std::stoll(env("LARGE_WINDOW", "4"));
  load->frame = [device, script, samples](int i, long long n) { return income_frame(device, script, i, n, samples); };
  Load threads(4);
  start_sessions(threads, svc.port, load);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = svc.rss_kib(), hwm_before = svc.hwm_kib();
  auto start = Clock::now();
  *load->go = true;
  long sampled_peak = before;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      sampled_peak = std::max(sampled_peak, svc.rss_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const bool all_returned = threads.join(300);
  load->stop = true;
  sampling = false;
  sampler.join();
  double answered_s = since(start);
  MYSQL* m = connect(db);
  long long stored = settled_count(m, history_sql(device, script), load->ok);
  mysql_close(m);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long peak = svc.hwm_kib(), after = svc.rss_kib();
  const long long expected = static_cast<long long>(sessions) * frames;
  const long growth = peak - before;
  std::cout << "large frames: " << sessions << " sessions x " << frames << " income statistics of " << frame_bytes
            << " bytes (content with " << numbers << " numbers), at most " << load->window
            << " unanswered per session; " << load->failed << " failed sessions"
            << (all_returned ? "" : ", time limit reached") << "\n"
            << "  RSS before " << mib(before) << " (VmHWM " << mib(hwm_before) << "), peak VmHWM " << mib(peak)
            << " (sampled VmRSS peak " << mib(sampled_peak) << "), after " << mib(after) << "\n"
            << "  growth (peak - before) " << mib(growth) << " (target < 128 MiB)\n"
            << "  sent " << load->sent << " of " << expected << ", ret-0 replies " << load->ok << " (other "
            << load->refused << ", no reply " << load->sent - load->ok - load->refused
            << "), report_income_history rows " << stored << " (target: all " << expected
            << " answered ret 0 and stored), in " << answered_s << " s\n"
            << "  \"处理统计信息失败\" lines " << svc.log_lines(STORE_FAILURE) << "\n";
  return growth < 128 * 1024 && load->ok == expected && stored == expected;
}

// --- database restart ------------------------------------------------------------------------------

// Asks scripts/bench.sh (through `signal_file`) to restart the database and waits up to 60 s until it
// says it is back: the seconds that took, or nothing when it never said so.
std::optional<double> restart_database(const std::string& signal_file) {
  std::ofstream(signal_file) << "restart\n";
  auto t0 = Clock::now();
  while (since(t0) < 60 && !std::filesystem::exists(signal_file + ".done"))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!std::filesystem::exists(signal_file + ".done")) return std::nullopt;
  return since(t0);
}

bool run_db_restart(const std::string& binary, const std::string& db) {
  const int sessions = std::stoi(env("RESTART_SESSIONS", "4"));
  const double seconds = std::stod(env("RESTART_SECONDS", "10"));
  const std::string device = "RESTARTDEV";
  const std::string signal_file = env("BENCH_RESTART_SIGNAL", "");
  auto script = [](int i) { return "restart" + std::to_string(i) + ".air"; };

  Service svc(binary, db);
  create_users(db, sessions);
  auto load = std::make_shared<StatLoad>(sessions);
  load->per_session = static_cast<long long>(seconds * 100);
  load->interval = std::chrono::milliseconds(10);
  load->frame = [device, script](int i, long long n) { return income_frame(device, script(i), i, n); };
  Load threads(static_cast<unsigned>(sessions));
  start_sessions(threads, svc.port, load);
  auto start = Clock::now();
  *load->go = true;
  bool restarted = false;
  double restart_at = 0, restart_s = 0;
  if (signal_file.empty()) {
    std::cout << "db restart: BENCH_RESTART_SIGNAL is not set, so nobody restarts the database (run it through "
                 "scripts/bench.sh ws_db_restart)\n";
  } else {
    std::this_thread::sleep_for(seconds_of(seconds / 2));
    restart_at = since(start);
    auto back = restart_database(signal_file);
    restarted = back.has_value();
    restart_s = back.value_or(60);
  }
  const bool all_returned = threads.join(seconds + 90);
  double answered_s = since(start);
  MYSQL* m = connect_within(db, 60);
  long long stored_total = settled_count(m, history_sql(device), load->ok);
  std::cout << "db restart: " << sessions << " sessions, each its own script, one income statistic every 10 ms for "
            << seconds << " s; " << load->failed << " failed sessions" << (all_returned ? "" : ", time limit reached")
            << "\n";
  if (restarted)
    std::cout << "  MariaDB killed (SIGKILL) " << restart_at << " s into the load and answering again " << restart_s
              << " s later\n";
  else if (!signal_file.empty())
    std::cout << "  the restart was not confirmed within 60 s\n";
  for (int i = 0; i < sessions; ++i) {
    long long ok = load->ok_by_session[static_cast<std::size_t>(i)];
    long long rows = count(m, history_sql(device, script(i)));
    std::cout << "  session " << i << " (" << script(i) << "): ret-0 replies " << ok << ", rows stored " << rows
              << ", lost " << ok - rows << "\n";
  }
  mysql_close(m);
  std::cout << "  total: sent " << load->sent << ", ret-0 replies " << load->ok << " (other " << load->refused
            << "), report_income_history rows " << stored_total << ", lost " << load->ok - stored_total
            << " (target 0), in " << answered_s << " s\n"
            << "  \"处理统计信息失败\" lines " << svc.log_lines(STORE_FAILURE) << "\n";
  return restarted && stored_total == load->ok;
}

// --- two services under a database restart ------------------------------------------------------

long long com_kill(MYSQL* m) { return global_status(m, "Com_kill"); }

bool run_db_restart2(const std::string& binary, const std::string& db) {
  const int sessions = std::stoi(env("RESTART_SESSIONS", "4"));
  const double seconds = std::stod(env("RESTART_SECONDS", "10"));
  const std::string device = "RESTART2DEV";
  const std::string signal_file = env("BENCH_RESTART_SIGNAL", "");
  auto script = [](int i) { return "restart2_" + std::to_string(i) + ".air"; };
  const char* names[2] = {"A", "B"};

  // One after the other: the second finds the schema the first created.
  Service first(binary, db, "[misc]\nmy_id=bench-restart2-a\n");
  Service second(binary, db, "[misc]\nmy_id=bench-restart2-b\n");
  Service* services[2] = {&first, &second};
  create_users(db, 2 * sessions);
  std::shared_ptr<StatLoad> loads[2];
  std::unique_ptr<Load> threads[2];
  auto go = std::make_shared<std::atomic<bool>>(false);
  for (int k = 0; k < 2; ++k) {
    loads[k] = std::make_shared<StatLoad>(sessions);
    auto& load = *loads[k];
    load.go = go;
    load.account_base = k * sessions;
    load.per_session = static_cast<long long>(seconds * 100);
    load.interval = std::chrono::milliseconds(10);
    // Serial "<service>-s<account>-<n>": unique per service, session and counter.
    const std::string prefix = std::string(names[k]) + "-s";
    const int base = load.account_base;
    load.frame = [device, script, prefix, base](int i, long long n) {
      return income_frame(device, script(i), base + i, n, "", prefix);
    };
    threads[k] = std::make_unique<Load>(static_cast<unsigned>(sessions));
    start_sessions(*threads[k], services[k]->port, loads[k]);
  }
  auto start = Clock::now();
  *go = true;
  bool restarted = false;
  double restart_at = 0, restart_s = 0;
  long long kills_before = -1;
  if (signal_file.empty()) {
    std::cout << "db restart, two services: BENCH_RESTART_SIGNAL is not set, so nobody restarts the database (run "
                 "it through scripts/bench.sh ws_db_restart2)\n";
  } else {
    std::this_thread::sleep_for(seconds_of(seconds / 2));
    {
      MYSQL* m = connect(db);
      kills_before = com_kill(m);
      mysql_close(m);
    }
    restart_at = since(start);
    auto back = restart_database(signal_file);
    restarted = back.has_value();
    restart_s = back.value_or(60);
  }
  bool all_returned = true;
  for (auto& t : threads) all_returned = t->join(seconds + 90) && all_returned;
  const double answered_s = since(start);
  const long long ok_total = loads[0]->ok + loads[1]->ok;

  MYSQL* m = connect_within(db, 60);
  use_utc(m);
  const long long stored_total = settled_count(m, history_sql(device), ok_total);
  const long long kills_after = com_kill(m);
  const long long twice = count(m, "SELECT COUNT(*) FROM (SELECT serial FROM report_income_history WHERE device_id = '" +
                                       device + "' GROUP BY serial HAVING COUNT(*) > 1) AS d");
  std::cout << "db restart, two services on one database: " << sessions
            << " sessions each, session i of both on the key (" << device << ", " << script(0) << " ... "
            << script(sessions - 1) << "), one income statistic every 10 ms for " << seconds << " s; failed sessions "
            << loads[0]->failed << " + " << loads[1]->failed << (all_returned ? "" : ", time limit reached") << "\n";
  if (restarted)
    std::cout << "  MariaDB killed (SIGKILL) " << restart_at << " s into the load and answering again " << restart_s
              << " s later\n";
  else if (!signal_file.empty())
    std::cout << "  the restart was not confirmed within 60 s\n";
  bool per_service_met = true;
  for (int k = 0; k < 2; ++k) {
    const long long rows = count(m, history_sql(device) + " AND serial LIKE '" + names[k] + "-s%'");
    std::cout << "  service " << names[k] << " (port " << services[k]->port << "): sent " << loads[k]->sent
              << ", ret-0 replies " << loads[k]->ok << " (other " << loads[k]->refused << "), history rows " << rows
              << ", lost " << loads[k]->ok - rows << " (target 0); \"处理统计信息失败\" lines "
              << services[k]->log_lines(STORE_FAILURE) << "\n";
    per_service_met = per_service_met && rows == loads[k]->ok;
  }
  bool daily_met = true;
  std::cout << "  report_income rows for today per key (target 1 each):";
  for (int i = 0; i < sessions; ++i) {
    const long long today = count(m, today_rows_sql(device, script(i)));
    std::cout << " " << script(i) << " " << today;
    daily_met = daily_met && today == 1;
  }
  std::cout << "\n";
  mysql_close(m);
  std::cout << "  total: ret-0 replies " << ok_total << ", report_income_history rows " << stored_total << ", lost "
            << ok_total - stored_total << " (target 0), in " << answered_s << " s\n"
            << "  serials stored more than once " << twice << " (target 0)\n"
            << "  Com_kill right before the restart " << kills_before << ", at the end " << kills_after
            << " (target 0 and 0: no KILL reached the server)\n";
  return restarted && stored_total == ok_total && per_service_met && twice == 0 && daily_met && kills_before == 0 &&
         kills_after == 0;
}

// --- stop under load -------------------------------------------------------------------------------

bool run_stop_once(const std::string& binary, const std::string& db, int sig, int sessions, long long per_session) {
  const std::string device = std::string("STOPDEV_") + (sig == SIGTERM ? "TERM" : "INT"), script = "stop.air";
  auto svc = std::make_unique<Service>(binary, db);
  create_users(db, sessions);
  auto load = std::make_shared<StatLoad>(sessions);
  load->per_session = per_session;
  load->window = 100;
  load->frame = [device, script](int i, long long n) { return income_frame(device, script, i, n); };
  Load threads(4);
  start_sessions(threads, svc->port, load);
  const long long half = static_cast<long long>(sessions) * per_session / 2;
  auto start = Clock::now();
  *load->go = true;
  while (load->ok < half && since(start) < 120) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const long long ok_at_signal = load->ok;
  const double signal_at = since(start);
  Service::Exit stopped = svc->signal_and_wait(sig, 30);
  const bool all_returned = threads.join(60);
  MYSQL* m = connect(db);
  long long stored = settled_count(m, history_sql(device, script), load->ok);
  mysql_close(m);
  long long error_lines = svc->log_lines(STORE_FAILURE);
  svc.reset();
  std::cout << "stop under load, " << strsignal(sig) << " (" << (sig == SIGTERM ? "SIGTERM" : "SIGINT")
            << "): " << sessions << " sessions x " << per_session << " income statistics on one key; "
            << load->failed << " failed sessions" << (all_returned ? "" : ", time limit reached") << "\n"
            << "  signal " << signal_at << " s into the load, after " << ok_at_signal << " ret-0 replies\n"
            << "  "
            << (stopped.ended
                    ? "ended after " + std::to_string(stopped.seconds) + " s, " + describe_status(stopped.status)
                    : "still running " + std::to_string(stopped.seconds) + " s after the signal: killed")
            << " (target: ends within the stop bound)\n"
            << "  sent " << load->sent << ", ret-0 replies " << load->ok << " (other " << load->refused
            << ", no reply " << load->sent - load->ok - load->refused << "), report_income_history rows " << stored
            << ", lost " << load->ok - stored << " (target 0)\n"
            << "  \"处理统计信息失败\" lines " << error_lines << "\n";
  return stopped.ended && stored == load->ok;
}

bool run_stop(const std::string& binary, const std::string& db) {
  const int sessions = std::stoi(env("STOP_SESSIONS", "16"));
  const long long per_session = std::stoll(env("STOP_STATISTICS", "1500"));
  bool term = run_stop_once(binary, db, SIGTERM, sessions, per_session);
  bool intr = run_stop_once(binary, db, SIGINT, sessions, per_session);
  return term && intr;
}

// --- a key's history -------------------------------------------------------------------------------

// report_income of `device`: one row per script and UTC day over the `days` days before today.
void seed_daily_history(MYSQL* m, const std::string& device, const std::vector<std::string>& scripts, int days) {
  for (std::size_t k = 0; k < scripts.size(); ++k) {
    std::string sql = "INSERT INTO report_income (device_id, script_name, coin, cash, createTime) VALUES ";
    for (int d = 1; d <= days; ++d) {
      if (d > 1) sql += ',';
      sql += "('" + device + "','" + scripts[k] + "'," + std::to_string(d * 10 + static_cast<int>(k)) +
             ",1.5,UTC_DATE() - INTERVAL " + std::to_string(d) + " DAY + INTERVAL " +
             std::to_string((d + 7 * static_cast<int>(k)) % 24) + " HOUR)";
    }
    exec(m, sql);
  }
}

struct KeyBurst {
  long long sent = 0, ok = 0, refused = 0, failed = 0, history = 0, today = 0;
  bool all_returned = true;
  double answered_s = 0;
  double stored_s = 0;  // from the first send until every answered statistic is stored
};

// `sessions` authorised sessions, each sending `per_session` income statistics on (device, script)
// as fast as they go; serials "<prefix><account>-<n>".
KeyBurst key_burst(std::uint16_t port, const std::string& db, const std::string& device, const std::string& script,
                   int sessions, long long per_session, const std::string& serial_prefix) {
  auto load = std::make_shared<StatLoad>(sessions);
  load->per_session = per_session;
  load->frame = [device, script, serial_prefix](int i, long long n) {
    return income_frame(device, script, i, n, "", serial_prefix);
  };
  Load threads(4);
  start_sessions(threads, port, load);
  KeyBurst out;
  auto start = Clock::now();
  *load->go = true;
  out.all_returned = threads.join(300);
  out.answered_s = since(start);
  MYSQL* m = connect(db);
  use_utc(m);
  Settled stored = settle_since(m, history_sql(device, script), load->ok, start);
  out.today = count(m, today_rows_sql(device, script));
  mysql_close(m);
  out.sent = load->sent;
  out.ok = load->ok;
  out.refused = load->refused;
  out.failed = load->failed;
  out.history = stored.rows;
  out.stored_s = std::max(out.answered_s, stored.at);
  return out;
}

void print_key_burst(const char* what, const KeyBurst& b) {
  std::cout << "  " << what << ": sent " << b.sent << ", ret-0 replies " << b.ok << " (other " << b.refused
            << ", no reply " << b.sent - b.ok - b.refused << "; failed sessions " << b.failed
            << (b.all_returned ? "" : ", time limit reached") << "), history rows " << b.history << ", lost "
            << b.ok - b.history << " (target 0)\n"
            << "    all answered after " << b.answered_s << " s, all answered stored after " << b.stored_s << " s ("
            << static_cast<double>(b.history) / b.stored_s << " statistics/s); report_income rows of the key today "
            << b.today << " (target 1)\n";
}

bool run_history(const std::string& binary, const std::string& db) {
  const int sessions = std::stoi(env("HISTORY_SESSIONS", "8"));
  const long long per_session = std::stoll(env("HISTORY_STATISTICS", "500"));
  const int days = std::stoi(env("HISTORY_DAYS", "1095"));
  const int others = std::stoi(env("HISTORY_OTHER_DEVICES", "20"));
  const std::vector<std::string> scripts = {"hist0.air", "hist1.air", "hist2.air"};
  const std::string fresh = "HISTNEWDEV", old = "HISTOLDDEV";

  Service svc(binary, db);
  create_users(db, sessions);
  std::cout << "history: " << sessions << " sessions x " << per_session << " income statistics on one key ("
            << scripts[0] << "), without and then with " << days << " days of daily rows, one service\n";
  // The service's pool and the server's caches warm on another key first, so neither run pays for it.
  KeyBurst warm = key_burst(svc.port, db, "HISTWARMDEV", "warm.air", sessions, 50, "HW");
  std::cout << "  warm-up (another key, " << sessions << " x 50): " << warm.ok << " ret-0 replies, " << warm.history
            << " stored, in " << warm.stored_s << " s\n";

  KeyBurst without = key_burst(svc.port, db, fresh, scripts[0], sessions, per_session, "HN");
  print_key_burst(("no history (" + fresh + ")").c_str(), without);

  {
    auto t0 = Clock::now();
    MYSQL* m = connect(db);
    use_utc(m);
    seed_daily_history(m, old, scripts, days);
    for (int k = 0; k < others; ++k) seed_daily_history(m, "HISTOTHERDEV" + std::to_string(k), scripts, days);
    const long long rows = count(m, "SELECT COUNT(*) FROM report_income");
    const long long of_key = count(m, "SELECT COUNT(*) FROM report_income WHERE device_id = '" + old + "'");
    const std::string span = scalar(m, "SELECT CONCAT(MIN(createTime), ' .. ', MAX(createTime)) FROM report_income "
                                       "WHERE device_id = '" + old + "'");
    mysql_close(m);
    std::cout << "  seeded report_income: " << old << " and " << others << " other devices x " << scripts.size()
              << " scripts x " << days << " days (" << of_key << " rows of " << old << ", createTime " << span
              << " UTC; " << rows << " rows in the table) in " << since(t0) << " s\n";
  }

  KeyBurst with = key_burst(svc.port, db, old, scripts[0], sessions, per_session, "HO");
  print_key_burst(("with history (" + old + ")").c_str(), with);
  const double ratio = with.stored_s / without.stored_s;
  std::cout << "  ratio with/without history (time until all stored): " << ratio << " (target <= 1.3)\n"
            << "  \"处理统计信息失败\" lines " << svc.log_lines(STORE_FAILURE) << "\n";
  const long long expected = static_cast<long long>(sessions) * per_session;
  auto met = [expected](const KeyBurst& b) { return b.ok == expected && b.history == b.ok && b.today == 1; };
  return met(without) && met(with) && ratio <= 1.3;
}

}  // namespace
}  // namespace brisvane::bench

int main(int argc, char** argv) {
  using namespace brisvane::bench;
  if (argc < 2) {
    std::cerr << "usage: ws_intake_bench <brisvane binary> [seconds=15] [clients=200] [idle=2000] [burst clients=16] "
                 "[statistics per burst client=1500]\n"
                 "  BENCH_ONLY=reports,burst,burst_pair,large,db_restart,db_restart2,stop,history,refused,"
                 "refused_latin1,refused_altered,order,idle,packet (default reports,burst)\n"
                 "  burst_pair: BENCH_BASELINE=<another brisvane binary>, PAIRS=3\n"
                 "  packet: BENCH_BASELINE=<another brisvane binary> (optional), PAIRS=2\n";
    return 2;
  }
  const std::string binary = std::filesystem::absolute(argv[1]).string();
  const double seconds = argc > 2 ? std::atof(argv[2]) : 15.0;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 200;
  const int idle = argc > 4 ? std::atoi(argv[4]) : 2000;
  const int burst_clients = argc > 5 ? std::atoi(argv[5]) : 16;
  const int burst_per_client = argc > 6 ? std::atoi(argv[6]) : 1500;
  std::vector<std::string> only;
  {
    std::stringstream list(env("BENCH_ONLY", "reports,burst"));
    std::string item;
    while (std::getline(list, item, ','))
      if (!item.empty()) only.push_back(item);
  }
  for (const auto& name : only) {
    if (name != "reports" && name != "burst" && name != "burst_pair" && name != "large" && name != "db_restart" &&
        name != "db_restart2" && name != "stop" && name != "history" && name != "packet" &&
        !is_store_rules_scenario(name)) {
      std::cerr << "unknown scenario: " << name << "\n";
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  const RunDatabase bench_db("ws_intake_bench_" + std::to_string(::getpid()));
  const std::string& db = bench_db.name;
  int status = 0;
  bool met = true;
  bool rule_missed = false;
  for (const auto& name : only) {
    try {
      if (name == "reports") met = run_reports(binary, db, seconds, clients, idle) && met;
      if (name == "burst") met = run_burst(binary, db, burst_clients, burst_per_client) && met;
      if (name == "burst_pair") {
        PairOutcome pair = run_burst_pair(binary, db, burst_clients, burst_per_client);
        met = pair.all_stored && pair.ratio_met && met;
        if (!pair.all_stored) rule_missed = true;
      }
      if (name == "large") met = run_large(binary, db) && met;
      if (name == "db_restart") met = run_db_restart(binary, db) && met;
      if (name == "db_restart2") met = run_db_restart2(binary, db) && met;
      if (name == "stop") met = run_stop(binary, db) && met;
      if (name == "history") met = run_history(binary, db) && met;
      if (name == "packet" && !run_packet(binary, db)) {
        met = false;
        rule_missed = true;
      }
      if (is_store_rules_scenario(name) && !run_store_rules(name, binary, db)) {
        met = false;
        rule_missed = true;
      }
    } catch (const std::exception& e) {
      std::cerr << name << " failed: " << e.what() << "\n";
      status = 2;
    }
  }
  std::cout << "targets " << (met ? "met" : "NOT met")
            << " (the exit status says whether every scenario ran, whether refused, order and idle met theirs, "
               "and whether burst_pair and packet stored every statistic)\n";
  return status == 0 && rule_missed ? 1 : status;
}
