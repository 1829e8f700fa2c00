#include "pub_func/pub_func.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fmt/format.h>
#include <limits>
#include <stdexcept>

#include "pub_func/command.h"
#include "pub_vars/run_params.h"
#include "pub_vars/runtime.h"
#include "web/utf8.h"

namespace brisvane::pub_func {

namespace {

std::string hex_digest(std::string_view data, const EVP_MD* md_type) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, md_type, nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(HEX[md[i] >> 4]);
    out.push_back(HEX[md[i] & 0x0f]);
  }
  return out;
}

// Length of the valid UTF-8 sequence at the start of `s`, 0 when it is invalid.
std::size_t utf8_sequence(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional "+", then one or more ASCII digits, at most 4294967295.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

struct CivilTime {
  int year, month, day, hour, minute, second;
};

// Exactly "YYYY-MM-DD HH:MM:SS" with a real calendar date.
std::optional<CivilTime> parse_time_text(std::string_view s) {
  if (s.size() != 19) return std::nullopt;
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (!is_digit(s[i])) return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  if (s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return std::nullopt;
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                  std::chrono::day(static_cast<unsigned>(*d))};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  return CivilTime{*y, *mo, *d, *h, *mi, *se};
}

std::chrono::sys_seconds to_sys(const CivilTime& t) {
  using namespace std::chrono;
  sys_days days{year(t.year) / month(static_cast<unsigned>(t.month)) / day(static_cast<unsigned>(t.day))};
  return days + hours(t.hour) + minutes(t.minute) + seconds(t.second);
}

std::string format_sys(std::chrono::sys_seconds tp) {
  using namespace std::chrono;
  auto days = floor<std::chrono::days>(tp);
  year_month_day ymd{days};
  hh_mm_ss<seconds> hms{tp - days};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t n = utf8_sequence(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string token_digest(std::string_view token) { return hex_digest(token, EVP_sha256()); }

std::string generate_script_id(std::string_view text) { return hex_digest(text, EVP_md5()); }

std::string generate_user_token() {
  static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string token;
  token.reserve(32);
  while (token.size() < 32) {
    std::array<unsigned char, 64> buf;
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
      throw std::runtime_error("the random generator failed");
    }
    for (unsigned char b : buf) {
      // 248 = 4 * 62: larger bytes are dropped so every character is equally likely.
      if (b >= 248) continue;
      token.push_back(ALPHABET[b % 62]);
      if (token.size() == 32) break;
    }
  }
  return token;
}

unsigned current_umask() {
  constexpr unsigned STRICT = 0077;
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return STRICT;
  unsigned mask = STRICT;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    std::string_view text(line);
    if (text.rfind("Umask:", 0) != 0) continue;
    text.remove_prefix(6);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    unsigned value = 0;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '7') {
      value = value * 8 + static_cast<unsigned>(text[digits] - '0');
      ++digits;
    }
    if (digits > 0 && value <= 0777) mask = value;
    break;
  }
  std::fclose(f);
  return mask;
}

std::error_code ensure_directory_exists(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec) {
    return {};
  }
  ec.clear();
  std::filesystem::create_directories(path, ec);
  return ec;
}

std::string get_current_working_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return ".";
  std::string text = cwd.string();
  if (!is_valid_utf8(text)) return ".";
  return text;
}

std::string convert_east8_to_utc(std::string_view text) {
  auto t = parse_time_text(text);
  if (!t) return std::string(text);
  return format_sys(to_sys(*t) - std::chrono::hours(8));
}

std::optional<std::chrono::sys_seconds> convert_str_to_utctime(std::string_view text) {
  auto t = parse_time_text(text);
  if (!t) return std::nullopt;
  // A local time that exists once round-trips from exactly one instant; mktime is asked both
  // ways (standard and daylight time) and every answer is checked.
  std::optional<std::time_t> found;
  for (int isdst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = t->year - 1900;
    tm.tm_mon = t->month - 1;
    tm.tm_mday = t->day;
    tm.tm_hour = t->hour;
    tm.tm_min = t->minute;
    tm.tm_sec = t->second;
    tm.tm_isdst = isdst;
    std::time_t when = std::mktime(&tm);
    if (when == static_cast<std::time_t>(-1) && errno == EOVERFLOW) continue;
    std::tm back{};
    if (!localtime_r(&when, &back)) continue;
    if (back.tm_year != t->year - 1900 || back.tm_mon != t->month - 1 || back.tm_mday != t->day ||
        back.tm_hour != t->hour || back.tm_min != t->minute || back.tm_sec != t->second) {
      continue;
    }
    if (found && *found != when) return std::nullopt;  // overlap: two instants
    found = when;
  }
  if (!found) return std::nullopt;  // gap
  return std::chrono::sys_seconds(std::chrono::seconds(*found));
}

std::string get_current_time_string(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, TIME_FORMAT, &tm);
  return std::string(buf, n);
}

std::vector<std::string> parse_adb_devices_output(std::string_view output) {
  std::string text = web::utf8_lossy(output);
  std::vector<std::string> serials;
  std::string_view rest = text;
  bool header = true;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (header) {
      header = false;
      continue;
    }
    if (line.find("device") == std::string_view::npos && line.find("authorized") == std::string_view::npos) {
      continue;
    }
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
    std::size_t b = 0;
    while (b < line.size() && is_space(line[b])) ++b;
    std::size_t e = b;
    while (e < line.size() && !is_space(line[e])) ++e;
    serials.emplace_back(line.substr(b, e - b));
  }
  return serials;
}

bool is_inform_shutdown_method() {
  return RUN_PARAMS().read([](const SRunParam& p) { return p.stop_method == "inform"; });
}

ParsedDuration parse_duration_to_hours(std::string_view text) {
  static const std::string FORMAT = "active参数格式错误，支持xxd或xxh格式";
  static const std::string NUMBER = "active参数数值格式错误";
  if (text.size() < 2) return {std::nullopt, FORMAT};
  // The unit is the last character, which may take several bytes.
  std::size_t unit_at = text.size() - 1;
  while (unit_at > 0 && (static_cast<unsigned char>(text[unit_at]) & 0xC0) == 0x80) --unit_at;
  std::string_view unit = text.substr(unit_at);
  auto number = parse_u32(text.substr(0, unit_at));
  if (!number) return {std::nullopt, NUMBER};
  if (unit == "h") return {*number, {}};
  if (unit == "d") {
    std::uint64_t hours = std::uint64_t{*number} * 24;
    if (hours > std::numeric_limits<std::uint32_t>::max()) return {std::nullopt, NUMBER};
    return {static_cast<std::uint32_t>(hours), {}};
  }
  return {std::nullopt, FORMAT};
}

ParsedDuration parse_duration_to_minutes(std::string_view text) {
  static const std::string FORMAT = "active参数格式错误，支持xxm、xxh或混合格式如2h30m";
  static const std::string NUMBER = "active参数数值格式错误";
  if (text.size() < 2) return {std::nullopt, FORMAT};
  std::string_view pending;
  std::size_t pending_at = 0;
  std::uint64_t total = 0;
  bool unit_seen = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (is_digit(c)) {
      if (pending.empty()) pending_at = i;
      pending = text.substr(pending_at, i - pending_at + 1);
      continue;
    }
    if (c != 'h' && c != 'm') return {std::nullopt, FORMAT};
    if (pending.empty()) return {std::nullopt, NUMBER};
    auto n = parse_u32(pending);
    if (!n) return {std::nullopt, NUMBER};
    total += c == 'h' ? std::uint64_t{*n} * 60 : std::uint64_t{*n};
    // A total beyond 32 bits is refused like a number that does not fit.
    if (total > std::numeric_limits<std::uint32_t>::max()) return {std::nullopt, NUMBER};
    pending = {};
    unit_seen = true;
  }
  if (!unit_seen) return {std::nullopt, FORMAT};
  return {static_cast<std::uint32_t>(total), {}};
}

std::optional<std::string> reset_adb_server_blocking() {
  auto r = run_command_blocking({"adb", "kill-server"}, ADB_TIMEOUT);
  if (!r.started) return fmt::format("执行adb kill-server命令失败: {}", r.error);
  if (r.timed_out) {
    return fmt::format("执行adb kill-server命令失败: no answer within {} s", ADB_TIMEOUT.count());
  }
  return std::nullopt;
}

net::awaitable<std::optional<std::string>> reset_adb_server() {
  co_return co_await run_blocking([] { return reset_adb_server_blocking(); });
}

net::awaitable<std::uint64_t> clear_expired_login_session(db::DbPool pool) {
  std::string sql = "DELETE FROM records WHERE loginTime < DATE_SUB(NOW(), INTERVAL 30 DAY)";
  co_return co_await pool.execute(std::move(sql));
}

}  // namespace brisvane::pub_func
