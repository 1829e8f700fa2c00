#include "pub_func/pub_func.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>

#include "pub_vars/run_params.h"
#include "web/utf8.h"

namespace brisvane::pub_func {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

const std::string HOURS_FORMAT = "active参数格式错误，支持xxd或xxh格式";
const std::string MINUTES_FORMAT = "active参数格式错误，支持xxm、xxh或混合格式如2h30m";
const std::string NUMBER = "active参数数值格式错误";

struct DurationCase {
  std::string text;
  std::optional<std::uint32_t> value;
  std::string error;
};

void check(const std::vector<DurationCase>& cases, ParsedDuration (*parse)(std::string_view)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.text);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.error, c.value ? "" : c.error);
  }
}

TEST(PubFuncDuration, Hours) {
  check({{"+3d", 72, ""},
         {"0h", 0, ""},
         {"12h", 12, ""},
         {"24H", std::nullopt, HOURS_FORMAT},
         {"1.5h", std::nullopt, NUMBER},
         {"-1h", std::nullopt, NUMBER},
         {"5", std::nullopt, HOURS_FORMAT},
         {"", std::nullopt, HOURS_FORMAT},
         {"5天", std::nullopt, HOURS_FORMAT},
         {"+h", std::nullopt, NUMBER},
         {"4294967295h", 4294967295u, ""},
         {"4294967296h", std::nullopt, NUMBER},
         {"178956971d", std::nullopt, NUMBER}},  // 24 times does not fit
        parse_duration_to_hours);
}

TEST(PubFuncDuration, Minutes) {
  check({{"2h30m", 150, ""},
         {"30m2h", 150, ""},
         {"1h1h", 120, ""},
         {"2h30", 120, ""},
         {"45m", 45, ""},
         {"45", std::nullopt, MINUTES_FORMAT},
         {"h5m", std::nullopt, NUMBER},
         {"2 h", std::nullopt, MINUTES_FORMAT},
         {"２h", std::nullopt, MINUTES_FORMAT},  // full-width digit
         {"5", std::nullopt, MINUTES_FORMAT},
         {"2H", std::nullopt, MINUTES_FORMAT},
         {"4294967296m", std::nullopt, NUMBER},
         {"71582789h", std::nullopt, NUMBER},  // 60 times does not fit
         {"4294967295m1m", std::nullopt, NUMBER}},
        parse_duration_to_minutes);
}

TEST(PubFuncAdb, ParsesDevicesOutput) {
  struct Case {
    std::string output;
    std::vector<std::string> serials;
  };
  const Case cases[] = {
      {"List of devices attached\nemulator-5554\tdevice\nR58M\tunauthorized\nX1\toffline\n\n", {"emulator-5554", "R58M"}},
      {"List of devices attached\r\nemulator-5554\tdevice\r\nR58M\tunauthorized\r\n\r\n", {"emulator-5554", "R58M"}},
      {"List of devices attached\n\n", {}},
      {"", {}},
      {"emulator-5554\tdevice\n", {}},  // the first line is always the header
      {"List of devices attached\n  ab\xff\tdevice\n", {"ab\xEF\xBF\xBD"}},
      {"List of devices attached\n10.0.0.5:5555\tdevice product:x model:Pixel_7\n", {"10.0.0.5:5555"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_adb_devices_output(c.output), c.serials);
  }
}

TEST(PubFuncTime, EastEightToUtc) {
  const std::pair<std::string, std::string> cases[] = {
      {"2024-03-01 07:30:00", "2024-02-29 23:30:00"},
      {"2024-01-01 03:00:00", "2023-12-31 19:00:00"},
      {"2024-06-15 20:00:00", "2024-06-15 12:00:00"},
      {"2024-03-01", "2024-03-01"},
      {"", ""},
      {"2024-02-30 10:00:00", "2024-02-30 10:00:00"},
      {"2024-03-01 07:30:00 ", "2024-03-01 07:30:00 "},
      {"2024-03-01T07:30:00", "2024-03-01T07:30:00"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(convert_east8_to_utc(in), out) << in;
}

class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(PubFuncTime, LocalTextToUtcAcrossDaylightSaving) {
  ZoneGuard zone("Europe/Berlin");
  auto utc = [](int y, unsigned mo, unsigned d, int h, int mi) {
    return sys_days{year(y) / month(mo) / day(d)} + hours(h) + minutes(mi);
  };
  const std::pair<std::string, std::optional<sys_seconds>> cases[] = {
      {"2024-01-15 12:00:00", utc(2024, 1, 15, 11, 0)},
      {"2024-06-01 12:00:00", utc(2024, 6, 1, 10, 0)},
      {"2024-03-31 01:59:59", utc(2024, 3, 31, 0, 0) + seconds(59 * 60 + 59)},
      {"2024-03-31 02:30:00", std::nullopt},  // gap
      {"2024-03-31 03:00:00", utc(2024, 3, 31, 1, 0)},
      {"2024-10-27 02:30:00", std::nullopt},  // overlap
      {"2024-10-27 03:00:00", utc(2024, 10, 27, 2, 0)},
      {"2024-10-27", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(convert_str_to_utctime(text), expected) << text;
}

TEST(PubFuncTime, EveryValidDateOfTheFormatConverts) {
  auto utc = [](int y, unsigned mo, unsigned d, int h, int mi, int se) {
    return sys_days{year(y) / month(mo) / day(d)} + hours(h) + minutes(mi) + seconds(se);
  };
  struct Case {
    const char* zone;
    std::string text;
    sys_seconds expected;
  };
  const Case cases[] = {
      {"UTC", "1970-01-01 00:00:00", utc(1970, 1, 1, 0, 0, 0)},
      {"UTC", "2038-01-19 03:14:08", utc(2038, 1, 19, 3, 14, 8)},  // past 32-bit seconds
      {"UTC", "2262-04-12 00:00:00", utc(2262, 4, 12, 0, 0, 0)},   // past 64-bit nanoseconds
      {"UTC", "2999-01-01 00:00:00", utc(2999, 1, 1, 0, 0, 0)},
      {"UTC", "9999-12-31 23:59:59", utc(9999, 12, 31, 23, 59, 59)},
      {"Asia/Shanghai", "1970-01-01 00:00:00", utc(1969, 12, 31, 16, 0, 0)},
      {"Asia/Shanghai", "2999-01-01 00:00:00", utc(2998, 12, 31, 16, 0, 0)},
      {"Asia/Shanghai", "9999-12-31 23:59:59", utc(9999, 12, 31, 15, 59, 59)},
      {"Europe/Berlin", "2999-01-01 00:00:00", utc(2998, 12, 31, 23, 0, 0)},
      {"Europe/Berlin", "2999-07-01 12:00:00", utc(2999, 7, 1, 10, 0, 0)},
      {"America/New_York", "9999-07-04 00:00:00", utc(9999, 7, 4, 4, 0, 0)},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.zone);
    EXPECT_EQ(convert_str_to_utctime(c.text), std::optional<sys_seconds>(c.expected)) << c.zone << " " << c.text;
  }
}

TEST(PubFuncTime, CurrentTimeStringUsesTheHostZone) {
  auto instant = sys_days{year(2024) / 7 / 1} + hours(22) + minutes(5) + seconds(9);
  {
    ZoneGuard zone("Europe/Berlin");
    EXPECT_EQ(get_current_time_string(instant), "2024-07-02 00:05:09");
  }
  {
    ZoneGuard zone("UTC");
    EXPECT_EQ(get_current_time_string(instant), "2024-07-01 22:05:09");
  }
}

TEST(PubFuncToken, UserTokensAreRandomFromTheAlphabet) {
  std::set<std::string> seen;
  std::set<char> chars;
  for (int i = 0; i < 200; ++i) {
    auto t = generate_user_token();
    ASSERT_EQ(t.size(), 32u);
    for (char c : t) {
      ASSERT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << t;
      chars.insert(c);
    }
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(chars.size(), 62u);  // 6400 draws reach every character
}

TEST(PubFuncToken, Digests) {
  EXPECT_EQ(token_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(token_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(generate_script_id(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(generate_script_id("demo.air"), generate_script_id("demo.air"));
  EXPECT_EQ(generate_script_id("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
}

TEST(PubFuncFiles, EnsureDirectoryExists) {
  fs::path base = fs::temp_directory_path() / ("pub_func_dirs_" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base);
  fs::path file = base / "plain.txt";
  std::ofstream(file) << "keep";

  EXPECT_FALSE(ensure_directory_exists(base / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(base / "a" / "b" / "c"));
  EXPECT_FALSE(ensure_directory_exists(base / "a"));
  EXPECT_FALSE(ensure_directory_exists(file));
  EXPECT_TRUE(fs::is_regular_file(file));
  std::ifstream in(file);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  EXPECT_TRUE(ensure_directory_exists(file / "below"));  // a file is in the way
  fs::remove_all(base);
}

TEST(PubFuncFiles, WorkingDirectory) {
  EXPECT_EQ(get_current_working_directory(), fs::current_path().string());
}

TEST(PubFuncSettings, StopMethod) {
  auto old = RUN_PARAMS().read([](const SRunParam& p) { return p.stop_method; });
  const std::pair<std::string, bool> cases[] = {{"inform", true}, {"Inform", false}, {"kill", false}, {"", false}};
  for (const auto& [method, inform] : cases) {
    RUN_PARAMS().write([&](SRunParam& p) { p.stop_method = method; });
    EXPECT_EQ(is_inform_shutdown_method(), inform) << method;
  }
  RUN_PARAMS().write([&](SRunParam& p) { p.stop_method = old; });
}

TEST(PubFuncUtf8, LossyAndValid) {
  EXPECT_TRUE(is_valid_utf8("plain 中文"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
  EXPECT_EQ(web::utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(web::utf8_lossy("中\xE4\xB8"), "中\xEF\xBF\xBD");
}

class PathGuard {
 public:
  explicit PathGuard(const std::string& path) {
    if (const char* p = std::getenv("PATH")) old_ = p;
    setenv("PATH", path.c_str(), 1);
  }
  ~PathGuard() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(PubFuncAdb, ResetAdbServer) {
  fs::path dir = fs::temp_directory_path() / ("pub_func_adb_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  setenv("FAKE_ADB_DIR", dir.c_str(), 1);
  {
    PathGuard path(std::string(BRISVANE_FIXTURES_DIR) + "/bin:/usr/bin:/bin");
    EXPECT_EQ(reset_adb_server_blocking(), std::nullopt);
  }
  std::ifstream calls(dir / "calls.log");
  std::string line;
  std::getline(calls, line);
  EXPECT_EQ(line, "kill-server");
  {
    PathGuard path(dir.string());  // no adb here
    auto error = reset_adb_server_blocking();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->rfind("执行adb kill-server命令失败", 0), 0u) << *error;
  }
  unsetenv("FAKE_ADB_DIR");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brisvane::pub_func
