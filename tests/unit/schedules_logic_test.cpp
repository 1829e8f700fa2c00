// The pure parts of the device endpoints: schedule text building and checks, the adb device table,
// debug forms, UTC+8 times, and the per-device async mutex.
#include "server_core/air_scripts.h"
#include "server_core/device_lock.h"
#include "server_core/device_scan_once.h"
#include "server_core/device_schedules.h"
#include "server_core/device_text.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

namespace bh = brisvane::http_server;
namespace sch = brisvane::http_server::schedules;
using nlohmann::json;

namespace {

sch::IdSource counting_ids() {
  auto n = std::make_shared<int>(0);
  return [n] { return "id" + std::to_string(++*n); };
}

std::string final_text(const std::optional<std::string>& stored, const std::optional<std::string>& sid,
                       const std::string& props) {
  auto candidate = sch::combine(stored, sid, json::parse(props));
  auto out = sch::finalize(candidate, counting_ids());
  if (auto* r = std::get_if<sch::Refusal>(&out)) return "REFUSED " + r->msg;
  return std::get<std::string>(out);
}

}  // namespace

TEST(SchedulesLogic, CombineAndFinalize) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> sid;
    const char* props;
    const char* expected;
  };
  const std::optional<std::string> none;
  const std::string two = R"([{"schedule_id":"a","start_time":"08:00"},{"schedule_id":"b","start_time":"09:00"}])";
  const Case cases[] = {
      {"array replaces, keys sorted, ids filled", two, none, R"([{"z":1,"a":{"y":2,"b":3}}])",
       R"([{"a":{"b":3,"y":2},"schedule_id":"id1","z":1}])"},
      {"array ignores the schedule id", two, std::string("b"), R"([{"schedule_id":"q"}])", R"([{"schedule_id":"q"}])"},
      {"object replaces the found block in place", two, std::string("b"), R"({"start_time":"10:00","x":1})",
       R"([{"schedule_id":"a","start_time":"08:00"},{"schedule_id":"b","start_time":"10:00","x":1}])"},
      {"object with unknown id is appended with that id", two, std::string("c"),
       R"({"schedule_id":"own","start_time":"11:00"})",
       R"([{"schedule_id":"a","start_time":"08:00"},{"schedule_id":"b","start_time":"09:00"},{"schedule_id":"c","start_time":"11:00"}])"},
      {"empty schedule id keeps the block's own id", two, std::string(""), R"({"schedule_id":"own"})",
       R"([{"schedule_id":"a","start_time":"08:00"},{"schedule_id":"b","start_time":"09:00"},{"schedule_id":"own"}])"},
      {"object over a stored text that is not an array", std::string("{not json"), none, R"({"k":1})",
       R"([{"k":1,"schedule_id":"id1"}])"},
      {"object over NULL", none, none, R"({"k":1})", R"([{"k":1,"schedule_id":"id1"}])"},
      {"object own id equal to a stored one", two, none, R"({"schedule_id":"a"})", "REFUSED 存在重复的任务ID"},
      {"two null ids", none, none, R"([{"schedule_id":null},{"schedule_id":null}])", "REFUSED 存在重复的任务ID"},
      {"same start without max_occupied", none, none, R"([{"start_time":"08:00"},{"start_time":"08:00"}])",
       "REFUSED 存在重复的开始时间"},
      {"same end without max_occupied", none, none, R"([{"end_time":"08:00"},{"end_time":"08:00"}])",
       "REFUSED 存在重复的结束时间"},
      {"same start, one with max_occupied", none, none,
       R"([{"start_time":"08:00"},{"start_time":"08:00","max_occupied":"1h"}])",
       R"([{"schedule_id":"id1","start_time":"08:00"},{"max_occupied":"1h","schedule_id":"id2","start_time":"08:00"}])"},
      {"times compared by JSON text", none, none, R"([{"start_time":"8:00"},{"start_time":"08:00"},{"start_time":800}])",
       R"([{"schedule_id":"id1","start_time":"8:00"},{"schedule_id":"id2","start_time":"08:00"},{"schedule_id":"id3","start_time":800}])"},
      {"an element that is not an object", none, none, R"([{"a":1},5])", "REFUSED 数组中包含非对象元素"},
      {"merge over a stored list holding a number", std::string("[1]"), none, R"({"a":1})",
       "REFUSED 数组中包含非对象元素"},
  };
  for (const auto& c : cases) EXPECT_EQ(final_text(c.stored, c.sid, c.props), c.expected) << c.name;
}

TEST(SchedulesLogic, NewIdsAreVersion4Hex) {
  std::regex form("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
  auto a = sch::new_schedule_id();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, sch::new_schedule_id());
}

TEST(SchedulesLogic, StoredFormNeverThrowsOnBadUtf8) {
  json v = json::array({json{{"k", std::string("\xff\xfe")}}});
  EXPECT_EQ(sch::stored_form(v), "[{\"k\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}]");
}

TEST(DeviceScanOnce, ParsesTheDeviceTable) {
  auto states = brisvane::mqtt_server::parse_device_states(
      "List of devices attached\n"
      "SER1\tdevice\n"
      "  SER2\tunauthorized  \r\n"
      "\n"
      "SER3\tOFFLINE\n"
      "lonely\n"
      "List of something\n"
      "emu-5554 device product:x model:y\n"
      "SER4\tno-unauthorized-permissions\n");
  std::map<std::string, std::string> expected{{"SER1", "authorized"},  {"SER2", "unauthorized"},
                                              {"SER3", "offline"},     {"emu-5554", "authorized"},
                                              {"SER4", "unauthorized"}};
  EXPECT_EQ(states, expected);
  EXPECT_TRUE(brisvane::mqtt_server::parse_device_states("SER1\tdevice\n").empty()) << "first line is skipped";
}

TEST(DeviceText, DebugFormsAndUtf8) {
  EXPECT_EQ(bh::debug_optional(std::nullopt), "None");
  EXPECT_EQ(bh::debug_optional(std::string("a\"b\\c\nd")), "Some(\"a\\\"b\\\\c\\nd\")");
  EXPECT_EQ(bh::debug_quoted(""), "\"\"");
  EXPECT_EQ(brisvane::mqtt_server::utf8_lossy("ok\xe4\xbd\xa0\xff\xc3"), "ok\xe4\xbd\xa0\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(brisvane::mqtt_server::utf8_lossy("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")
      << "surrogates are invalid";
}

TEST(AirScriptsTime, FixedUtcPlus8) {
  using namespace std::chrono;
  EXPECT_EQ(bh::utc8_time_text(sys_days{2024y / 3 / 1}), "2024-03-01 08:00:00");
  EXPECT_EQ(bh::utc8_time_text(sys_days{2023y / 12 / 31} + hours(16) + seconds(5)), "2024-01-01 00:00:05");
}

TEST(DeviceLock, SerialisesOneKeyAcrossThreads) {
  bh::KeyedAsyncMutex locks;
  boost::asio::thread_pool pool(4);
  std::atomic<int> inside{0}, max_inside{0}, done{0}, other_key_inside{0};
  auto worker = [&](std::string key) -> boost::asio::awaitable<void> {
    auto guard = co_await locks.lock(key);
    int now = ++inside;
    int prev = max_inside.load();
    while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {
    }
    if (key == "B") ++other_key_inside;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await t.async_wait(boost::asio::use_awaitable);
    --inside;
    ++done;
  };
  for (int i = 0; i < 40; ++i) boost::asio::co_spawn(pool, worker("A"), boost::asio::detached);
  boost::asio::co_spawn(pool, worker("B"), boost::asio::detached);
  pool.join();
  EXPECT_EQ(done.load(), 41);
  EXPECT_EQ(other_key_inside.load(), 1);
  EXPECT_LE(max_inside.load(), 2) << "only A and B may overlap";
  EXPECT_EQ(locks.held_keys(), 0u);
}

TEST(DeviceLock, AbandonedWaiterPassesTheKeyOn) {
  bh::KeyedAsyncMutex locks;
  boost::asio::io_context ctx;
  bool third_ran = false;
  auto holder = [&]() -> boost::asio::awaitable<void> {
    auto guard = co_await locks.lock("K");
    boost::asio::steady_timer t(ctx, std::chrono::milliseconds(20));
    co_await t.async_wait(boost::asio::use_awaitable);
  };
  boost::asio::co_spawn(ctx, holder(), boost::asio::detached);
  {
    // A waiter that is destroyed while it queues (its io_context goes away).
    boost::asio::io_context other;
    boost::asio::co_spawn(other, [&]() -> boost::asio::awaitable<void> { auto g = co_await locks.lock("K"); },
                          boost::asio::detached);
    other.run_for(std::chrono::milliseconds(5));
  }
  boost::asio::co_spawn(ctx, [&]() -> boost::asio::awaitable<void> {
    auto g = co_await locks.lock("K");
    third_ran = true;
  }, boost::asio::detached);
  ctx.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(third_ran);
  EXPECT_EQ(locks.held_keys(), 0u);
}
