#include "mysql_process/db.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace brisvane::db {

namespace {

[[noreturn]] void unreadable(std::size_t i, const char* type) {
  throw DbError(DbErrorKind::Mapping, 0, fmt::format("column {} cannot be read as {}", i, type));
}

template <class I>
I read_integer(const std::optional<std::string>& cell, std::size_t i, const char* type) {
  if (!cell) throw DbError(DbErrorKind::Mapping, 0, fmt::format("column {} is NULL", i));
  const std::string& s = *cell;
  I value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) unreadable(i, type);
  return value;
}

int digits(std::string_view s, std::size_t pos, std::size_t n, bool& ok) {
  int v = 0;
  for (std::size_t k = pos; k < pos + n; ++k) {
    if (k >= s.size() || s[k] < '0' || s[k] > '9') {
      ok = false;
      return 0;
    }
    v = v * 10 + (s[k] - '0');
  }
  return v;
}

}  // namespace

template <>
std::string Row::get<std::string>(std::size_t i) const {
  const auto& cell = cells_.at(i);
  if (!cell) throw DbError(DbErrorKind::Mapping, 0, fmt::format("column {} is NULL", i));
  return *cell;
}

template <>
std::int64_t Row::get<std::int64_t>(std::size_t i) const {
  return read_integer<std::int64_t>(cells_.at(i), i, "int64");
}

template <>
std::uint64_t Row::get<std::uint64_t>(std::size_t i) const {
  return read_integer<std::uint64_t>(cells_.at(i), i, "uint64");
}

template <>
std::int32_t Row::get<std::int32_t>(std::size_t i) const {
  return read_integer<std::int32_t>(cells_.at(i), i, "int32");
}

template <>
std::uint32_t Row::get<std::uint32_t>(std::size_t i) const {
  return read_integer<std::uint32_t>(cells_.at(i), i, "uint32");
}

template <>
bool Row::get<bool>(std::size_t i) const {
  const auto& cell = cells_.at(i);
  if (!cell) throw DbError(DbErrorKind::Mapping, 0, fmt::format("column {} is NULL", i));
  if (*cell == "true") return true;
  if (*cell == "false") return false;
  return read_integer<std::int64_t>(cell, i, "bool") != 0;
}

template <>
double Row::get<double>(std::size_t i) const {
  const auto& cell = cells_.at(i);
  if (!cell) throw DbError(DbErrorKind::Mapping, 0, fmt::format("column {} is NULL", i));
  const std::string& s = *cell;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) unreadable(i, "double");
  return value;
}

std::optional<std::chrono::sys_time<std::chrono::microseconds>> Row::time(std::size_t i) const {
  const auto& cell = cells_.at(i);
  if (!cell) return std::nullopt;
  auto parsed = parse_utc_time(*cell);
  if (!parsed) unreadable(i, "time");
  return parsed;
}

std::optional<std::chrono::sys_time<std::chrono::microseconds>> parse_utc_time(std::string_view s) {
  using namespace std::chrono;
  // "YYYY-MM-DD HH:MM:SS" with an optional fraction of up to six digits; a bare date is midnight.
  bool ok = s.size() >= 10 && s[4] == '-' && s[7] == '-';
  int y = digits(s, 0, 4, ok), mo = digits(s, 5, 2, ok), d = digits(s, 8, 2, ok);
  int h = 0, mi = 0, sec = 0;
  long micros = 0;
  if (ok && s.size() > 10) {
    ok = s.size() >= 19 && (s[10] == ' ' || s[10] == 'T') && s[13] == ':' && s[16] == ':';
    h = digits(s, 11, 2, ok);
    mi = digits(s, 14, 2, ok);
    sec = digits(s, 17, 2, ok);
    if (ok && s.size() > 19) {
      ok = s[19] == '.' && s.size() <= 26 && s.size() > 20;
      long scale = 100000;
      for (std::size_t k = 20; ok && k < s.size(); ++k, scale /= 10) {
        if (s[k] < '0' || s[k] > '9') ok = false;
        else micros += (s[k] - '0') * scale;
      }
    }
  }
  if (!ok) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + microseconds{micros};
}

std::string format_utc_time(std::chrono::sys_time<std::chrono::microseconds> t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> tod{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (tod.subseconds().count() != 0) out += fmt::format(".{:06}", tod.subseconds().count());
  return out;
}

}  // namespace brisvane::db
