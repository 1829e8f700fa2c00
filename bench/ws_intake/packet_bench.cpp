// Large statistics on one daily row under a small max_allowed_packet, on the real binary (its
// config.ini, its logs/run.log, its database) beside a baseline binary:
//   packet  for each max_allowed_packet of PACKET_SIZES_MIB ("1,4"), set as the server's global value
//           before a run's service starts (its connections take it) and the value before restored at
//           the end: PACKET_SESSIONS (8) authorised sessions x PACKET_STATISTICS (200) free-form
//           statistics of one device and one script, so one report_statistics row of the day, each
//           with a description of PACKET_DESCRIPTION (60,000) bytes of ASCII text that begins with its
//           session and index, sent without waiting for replies. Per run: the seconds from the first
//           send until the row and the failure lines settled; the statistics the service logged as
//           failed ("处理统计信息失败"; of them those the server refused as a packet too big and those
//           whose store ran out of time) and the other ERROR lines; whether every statistic was stored
//           (all answered ret 0, none failed, the row at a session's last statistic, its content and
//           description alike). The binary of BENCH_BASELINE (none when unset or empty) and the binary
//           under test take turns, PAIRS (2) pairs, the baseline first in odd pairs, each run on a
//           fresh service and database; a run still going after PACKET_RUN_LIMIT (600) seconds is
//           stopped and counted as failed, and the runs all end within PACKET_TIME_LIMIT (1500), those
//           left then counted as failed without running. The medians per binary and packet size and
//           the ratio new/baseline. A TERM or INT meanwhile restores the global value too.
#include "packet_bench.h"

#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brisvane::bench {

namespace {

constexpr const char* PACKET_TOO_BIG = "max_allowed_packet";
constexpr const char* TIME_RAN_OUT = "time ran out";
constexpr const char* DEVICE = "PACKETDEV";
constexpr const char* SCRIPT = "packet.air";
constexpr std::size_t SHOWN_BYTES = 400;  // of a log line printed

struct Settings {
  std::vector<long long> sizes_mib;
  int sessions = 8;
  long long per_session = 200;
  std::size_t description_bytes = 60000;
  double run_limit = 600;
  double time_limit = 1500;  // of the whole scenario: within scripts/bench.sh's default of 1800 s
  int pairs = 2;
  long long expected() const { return sessions * per_session; }
};

Settings read_settings() {
  Settings s;
  std::stringstream list(env("PACKET_SIZES_MIB", "1,4"));
  std::string item;
  while (std::getline(list, item, ','))
    if (!item.empty()) s.sizes_mib.push_back(std::stoll(item));
  s.sessions = std::stoi(env("PACKET_SESSIONS", "8"));
  s.per_session = std::stoll(env("PACKET_STATISTICS", "200"));
  s.description_bytes = std::stoul(env("PACKET_DESCRIPTION", "60000"));
  s.run_limit = std::stod(env("PACKET_RUN_LIMIT", "600"));
  s.time_limit = std::stod(env("PACKET_TIME_LIMIT", "1500"));
  s.pairs = std::stoi(env("PAIRS", "2"));
  if (s.sizes_mib.empty() || s.sessions < 1 || s.per_session < 1 || s.pairs < 1 || s.run_limit <= 0 ||
      s.time_limit <= 0)
    throw std::runtime_error("PACKET_SIZES_MIB, PACKET_SESSIONS, PACKET_STATISTICS, PAIRS, PACKET_RUN_LIMIT and "
                             "PACKET_TIME_LIMIT must be positive");
  return s;
}

struct Connection {
  MYSQL* m;
  explicit Connection(MYSQL* c) : m(c) {}
  ~Connection() { mysql_close(m); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

// Sets the server's global max_allowed_packet and prints the value it then holds; false (and a
// line on standard error) when that fails.
bool restore_global_packet(long long bytes) {
  try {
    Connection c(connect_within("", 30));
    exec(c.m, "SET GLOBAL max_allowed_packet = " + std::to_string(bytes));
    std::cout << "  max_allowed_packet restored to " << count(c.m, "SELECT @@GLOBAL.max_allowed_packet")
              << " bytes" << std::endl;
    return true;
  } catch (const std::exception& e) {
    std::cerr << "cannot restore max_allowed_packet to " << bytes << ": " << e.what() << std::endl;
    return false;
  }
}

std::atomic<int> caught_signal{0};
void note_signal(int sig) { caught_signal = sig; }

// The server's global max_allowed_packet for the runs; the value it had before is set again on
// destruction, since the benchmarks after this one expect it, and also on a TERM or INT meanwhile
// (scripts/bench.sh ends a benchmark past its time limit with TERM) before the process ends as the
// signal would have ended it. The service's children get the default actions back at their exec.
class GlobalPacketSize {
 public:
  GlobalPacketSize() {
    Connection c(connect(""));
    original_ = count(c.m, "SELECT @@GLOBAL.max_allowed_packet");
    if (original_ <= 0) throw std::runtime_error("cannot read the server's max_allowed_packet");
    struct sigaction act {};
    act.sa_handler = note_signal;
    sigemptyset(&act.sa_mask);
    sigaction(SIGTERM, &act, &old_term_);
    sigaction(SIGINT, &act, &old_int_);
    watcher_ = std::thread([this] {
      while (!done_) {
        if (const int sig = caught_signal.exchange(0)) {
          if (changed_) restore_global_packet(original_);
          sigaction(SIGTERM, &old_term_, nullptr);
          sigaction(SIGINT, &old_int_, nullptr);
          ::raise(sig);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~GlobalPacketSize() {
    done_ = true;
    watcher_.join();
    sigaction(SIGTERM, &old_term_, nullptr);
    sigaction(SIGINT, &old_int_, nullptr);
    if (changed_) restore_global_packet(original_);
    if (const int sig = caught_signal.exchange(0)) ::raise(sig);  // one that came as the watcher ended
  }
  GlobalPacketSize(const GlobalPacketSize&) = delete;
  GlobalPacketSize& operator=(const GlobalPacketSize&) = delete;

  // Throws unless the server then holds `bytes`.
  void set(long long bytes) {
    Connection c(connect(""));
    changed_ = true;
    exec(c.m, "SET GLOBAL max_allowed_packet = " + std::to_string(bytes));
    const long long now = count(c.m, "SELECT @@GLOBAL.max_allowed_packet");
    if (now != bytes) throw std::runtime_error("max_allowed_packet is " + std::to_string(now) + " after setting it");
  }
  long long original() const { return original_; }

 private:
  long long original_ = 0;
  std::atomic<bool> changed_{false};
  std::atomic<bool> done_{false};
  struct sigaction old_term_ {};
  struct sigaction old_int_ {};
  std::thread watcher_;
};


// Statistic n of session i: its description begins "s<i>-n<n>-", so that the row shows whose it holds.
std::string packet_frame(int session, long long n, std::size_t description_bytes) {
  std::string description = "s" + std::to_string(session) + "-n" + std::to_string(n) + "-";
  for (std::size_t k = description.size(); k < description_bytes; ++k) description += static_cast<char>('a' + k % 26);
  description.resize(description_bytes);
  std::string frame =
      statistic_frame(DEVICE, SCRIPT, session, "P" + std::to_string(session) + "-" + std::to_string(n), "statistic",
                      R"({"session":)" + std::to_string(session) + R"(,"n":)" + std::to_string(n) + "}");
  frame.insert(frame.size() - 1, R"(,"desc":")" + description + "\"");
  return frame;
}

// The key's report_statistics rows of today: how many, the session and index of the content (the
// largest when there are several), the description's length, and how many rows hold a description
// of the same statistic as their content.
struct RowFigures {
  long long rows = 0, session = -1, n = -1, description_bytes = -1, matching = 0;
};

const std::string& row_sql() {
  static const std::string sql =
      "SELECT CONCAT_WS(' ', COUNT(*), COALESCE(MAX(CAST(JSON_VALUE(content, '$.session') AS SIGNED)), -1), "
      "COALESCE(MAX(CAST(JSON_VALUE(content, '$.n') AS SIGNED)), -1), COALESCE(MAX(LENGTH(description)), -1), "
      "COALESCE(SUM(SUBSTRING_INDEX(description, '-', 2) = CONCAT('s', JSON_VALUE(content, '$.session'), '-n', "
      "JSON_VALUE(content, '$.n'))), 0)) FROM report_statistics WHERE device_id = '" +
      std::string(DEVICE) + "' AND script_name = '" + SCRIPT +
      "' AND createTime >= UTC_DATE() AND createTime < UTC_DATE() + INTERVAL 1 DAY";
  return sql;
}

RowFigures read_row(const std::string& text) {
  std::istringstream in(text);
  RowFigures f;
  in >> f.rows >> f.session >> f.n >> f.description_bytes >> f.matching;
  return in ? f : RowFigures{};
}

// The failure lines of run.log counted on from the last call, across a roll-over (a poll's cheap
// count; the run's figures read every log file when it ends).
class FailureTail {
 public:
  explicit FailureTail(std::filesystem::path logs) : logs_(std::move(logs)) {}
  long long count() {
    const int fd = ::open((logs_ / "run.log").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return seen_;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      if (inode_ != 0 && st.st_ino != inode_) {
        // Rolled over: the rest of the file read last time, now run0.log, then the new one.
        const int old = ::open((logs_ / "run0.log").c_str(), O_RDONLY | O_CLOEXEC);
        struct stat old_st {};
        if (old >= 0 && ::fstat(old, &old_st) == 0 && old_st.st_ino == inode_) read_on(old);
        if (old >= 0) ::close(old);
        offset_ = 0;
        partial_.clear();
      }
      inode_ = st.st_ino;
      read_on(fd);
    }
    ::close(fd);
    return seen_;
  }

 private:
  void read_on(int fd) {
    char buf[1 << 16];
    for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, offset_)) > 0;) {
      offset_ += n;
      partial_.append(buf, static_cast<std::size_t>(n));
      std::size_t from = 0;
      for (std::size_t nl; (nl = partial_.find('\n', from)) != std::string::npos; from = nl + 1)
        if (std::string_view(partial_).substr(from, nl - from).find(STORE_FAILURE) != std::string_view::npos) ++seen_;
      partial_.erase(0, from);
    }
  }

  std::filesystem::path logs_;
  ino_t inode_ = 0;
  off_t offset_ = 0;
  std::string partial_;  // a line not yet ended
  long long seen_ = 0;
};

// One row, holding a session's last statistic, its content and its description alike.
bool at_last(const RowFigures& f, const Settings& s) {
  return f.rows == 1 && f.n == s.per_session - 1 && f.description_bytes == static_cast<long long>(s.description_bytes) &&
         f.matching == 1;
}

struct PacketRun {
  bool finished = false;  // within the run's time limit, without an error
  std::string error;      // why it did not finish
  long long sent = 0, ok = 0, other = 0;
  int failed_sessions = 0;
  long long failures = 0, too_big = 0, ran_out = 0, other_errors = 0;
  std::string too_big_line, ran_out_line, failure_line, other_error_line;  // the first of each kind
  RowFigures row;
  double answered_s = 0, settled_s = 0;  // from the first send

  bool stored(const Settings& s) const {
    return finished && ok == s.expected() && failures == 0 && at_last(row, s);
  }
};

bool has(const std::string& line, const char* text) { return line.find(text) != std::string::npos; }

void keep_first(std::string& kept, const std::string& line) {
  if (kept.empty()) kept = line.substr(0, SHOWN_BYTES);
}

// The failure lines and other ERROR lines of every log file of the service.
void read_log(const Service& svc, PacketRun& out) {
  for (const auto& file : svc.log_files()) {
    std::ifstream log(file);
    for (std::string line; std::getline(log, line);) {
      if (has(line, STORE_FAILURE)) {
        ++out.failures;
        if (has(line, PACKET_TOO_BIG)) {
          ++out.too_big;
          keep_first(out.too_big_line, line);
        } else if (has(line, TIME_RAN_OUT)) {
          ++out.ran_out;
          keep_first(out.ran_out_line, line);
        } else {
          keep_first(out.failure_line, line);
        }
      } else if (has(line, ERROR_LINE) && !has(line, MQTT_LINE)) {
        ++out.other_errors;
        keep_first(out.other_error_line, line);
      }
    }
  }
}

// One run on a fresh service of `binary` on `db`: the load, then polls until the row and the
// failure lines settle, all within `limit` seconds (the service's stop after it not counted).
PacketRun packet_run(const std::string& binary, const std::string& db, const Settings& s, double limit) {
  PacketRun out;
  const auto begun = Clock::now();
  Service svc(binary, db);
  create_users(db, s.sessions);
  auto load = std::make_shared<StatLoad>(s.sessions);
  load->per_session = s.per_session;
  const std::size_t bytes = s.description_bytes;
  load->frame = [bytes](int i, long long n) { return packet_frame(i, n, bytes); };
  Load threads(4);
  start_sessions(threads, svc.port, load);
  const auto start = Clock::now();
  *load->go = true;
  const bool returned = threads.join(std::max(1.0, limit - since(begun)));
  out.answered_s = since(start);

  FailureTail tail(svc.dir / "logs");
  SettledText settled;
  {
    Connection c(connect(db));
    use_utc(c.m);
    auto poll = [&] { return scalar(c.m, row_sql()) + " " + std::to_string(tail.count()); };
    auto done = [&](const std::string& text) { return at_last(read_row(text), s); };
    // Settled: the row at a session's last statistic and no new failure line for 2 s, or nothing
    // changed for 10 s (a store may take a while to give up).
    const double left = limit - std::chrono::duration<double>(start - begun).count();
    settled = settle_text(poll, done, start, 2, 10, std::max(1.0, left));
  }
  out.row = read_row(settled.value);
  out.settled_s = settled.at;
  out.finished = returned && since(begun) < limit;
  if (!out.finished)
    out.error = "still running at the time limit of " + std::to_string(static_cast<int>(limit)) + " s; stopped";
  read_log(svc, out);
  out.sent = load->sent;
  out.ok = load->ok;
  out.other = load->refused;
  out.failed_sessions = load->failed;
  return out;
}

void print_run(const PacketRun& r, const Settings& s) {
  if (!r.error.empty() && r.sent == 0 && r.row.rows == 0) {
    std::cout << "    did not run: " << r.error << "\n";
    return;
  }
  const bool stored = r.stored(s);
  std::cout << "    settled after " << r.settled_s << " s (all answered after " << r.answered_s << " s)"
            << (r.error.empty() ? "" : "; " + r.error) << "\n"
            << "    sent " << r.sent << ", ret-0 replies " << r.ok << " of " << s.expected() << " (other " << r.other
            << ", no reply " << r.sent - r.ok - r.other << "; failed sessions " << r.failed_sessions << ")\n"
            << "    failed statistics (\"" << STORE_FAILURE << "\" lines) " << r.failures << " (target 0): packet too big "
            << r.too_big << ", the store's time ran out " << r.ran_out << ", other "
            << r.failures - r.too_big - r.ran_out << "; other ERROR lines " << r.other_errors << "\n"
            << "    daily rows of the key today " << r.row.rows << " (target 1), content of session " << r.row.session
            << " statistic " << r.row.n << " (target statistic " << s.per_session - 1 << "), description "
            << r.row.description_bytes << " bytes (target " << s.description_bytes << ") "
            << (r.row.matching == 1 ? "of the same statistic" : "NOT of the same statistic") << ": "
            << (stored ? "every statistic stored" : "NOT every statistic stored") << "\n";
  for (const std::string* line : {&r.too_big_line, &r.ran_out_line, &r.failure_line, &r.other_error_line})
    if (!line->empty()) std::cout << "    log: " << *line << "\n";
}


// What the runs of one binary at one packet size came to.
struct Tally {
  std::vector<double> settled_s;  // of the finished runs
  int runs = 0, stored = 0;
  long long failures = 0;
};

std::string median_text(const Tally& t) {
  std::ostringstream o;
  if (t.settled_s.empty()) o << "none finished";
  else o << median(t.settled_s) << " s";
  if (static_cast<int>(t.settled_s.size()) < t.runs)
    o << " (" << t.runs - static_cast<int>(t.settled_s.size()) << " of " << t.runs << " runs failed or timed out)";
  return o.str();
}

}  // namespace

bool run_packet(const std::string& binary, const std::string& db) {
  const Settings s = read_settings();
  std::string baseline = env("BENCH_BASELINE", "");
  if (!baseline.empty()) {
    baseline = std::filesystem::absolute(baseline).string();
    if (::access(baseline.c_str(), X_OK) != 0) throw std::runtime_error("BENCH_BASELINE: cannot execute " + baseline);
  }
  const auto begun = Clock::now();
  GlobalPacketSize global;
  std::cout << "packet: " << s.sessions << " sessions x " << s.per_session << " free-form statistics of one device "
            << "and script (one report_statistics row of the day), each with a description of " << s.description_bytes
            << " bytes, sent without waiting for replies; max_allowed_packet";
  for (long long mib : s.sizes_mib) std::cout << " " << mib << " MiB";
  std::cout << " (the server's global value, " << global.original() << " bytes before), " << s.pairs << " pair"
            << (s.pairs == 1 ? "" : "s") << " of runs at each, each on a fresh service and database, at most "
            << s.run_limit << " s a run and " << s.time_limit << " s in all\n"
            << "  baseline: " << (baseline.empty() ? "skipped (BENCH_BASELINE is not set): only the binary under test runs"
                                                  : baseline)
            << "\n"
            << "  new:      " << binary << "\n";
  bool all_stored = true;
  int run = 0;
  std::vector<std::string> summary;
  for (long long mib : s.sizes_mib) {
    global.set(mib * 1024 * 1024);
    std::cout << "  max_allowed_packet " << mib << " MiB (" << mib * 1024 * 1024 << " bytes)\n";
    Tally tally[2];  // [0] baseline, [1] new
    for (int p = 0; p < s.pairs; ++p) {
      for (int k = 0; k < 2; ++k) {
        const int which = p % 2 == 0 ? k : 1 - k;
        if (which == 0 && baseline.empty()) continue;
        PacketRun r;
        ++run;
        // What is left of the scenario's time, less what a service's stop and a drop may take.
        const double limit = std::min(s.run_limit, s.time_limit - since(begun) - 30);
        try {
          if (limit < 30) throw std::runtime_error("PACKET_TIME_LIMIT (" + std::to_string(s.time_limit) + " s) spent");
          RunDatabase run_db(db + "_packet" + std::to_string(run));
          r = packet_run(which == 0 ? baseline : binary, run_db.name, s, limit);
        } catch (const std::exception& e) {
          r.finished = false;
          r.error = e.what();
        }
        Tally& t = tally[which];
        ++t.runs;
        if (r.finished) t.settled_s.push_back(r.settled_s);
        if (r.stored(s)) ++t.stored;
        t.failures += r.failures;
        if (which == 1 && !r.stored(s)) all_stored = false;
        std::cout << "   run " << run << " (" << mib << " MiB, pair " << p + 1 << ", "
                  << (which == 0 ? "baseline" : "new") << ")\n";
        print_run(r, s);
        std::cout.flush();
      }
    }
    std::ostringstream line;
    line << mib << " MiB: median time until settled: baseline " << (baseline.empty() ? "skipped" : median_text(tally[0]))
         << ", new " << median_text(tally[1]) << "; ratio new/baseline ";
    if (!tally[0].settled_s.empty() && !tally[1].settled_s.empty())
      line << median(tally[1].settled_s) / median(tally[0].settled_s);
    else
      line << "-";
    line << "; every statistic stored in " << tally[1].stored << " of " << tally[1].runs << " new runs ("
         << tally[1].failures << " failed statistics)";
    if (!baseline.empty())
      line << " and " << tally[0].stored << " of " << tally[0].runs << " baseline runs (" << tally[0].failures
           << " failed statistics)";
    std::cout << "  " << line.str() << "\n";
    summary.push_back(line.str());
  }
  std::cout << "  summary:\n";
  for (const std::string& line : summary) std::cout << "    " << line << "\n";
  std::cout << "  every statistic of the binary under test stored in every run: " << (all_stored ? "yes" : "NO")
            << " (target yes; the times are figures to read)\n";
  return all_stored;
}

}  // namespace brisvane::bench
