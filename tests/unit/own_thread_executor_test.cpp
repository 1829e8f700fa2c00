// own_thread_executor: a handler that throws is logged with what it threw (escaped), and the thread
// runs the handlers after it; a thread that ended there would leave everything waiting on it hanging.
#include "pub_vars/runtime.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace brisvane {
namespace {

struct NotAnException {};

struct Case {
  std::string name;
  std::function<void()> fail;
  std::string logged;
};

TEST(OwnThreadExecutor, AHandlerThatThrowsIsLoggedAndTheThreadRunsOn) {
  const std::vector<Case> cases = {
      {"std::runtime_error", [] { throw std::runtime_error("the disk is gone"); },
       "own thread: a handler failed: the disk is gone"},
      {"a text that would forge a line", [] { throw std::logic_error("bad\nERROR forged"); },
       "own thread: a handler failed: bad\\nERROR forged"},
      {"not a std::exception", [] { throw NotAnException{}; }, "own thread: a handler failed: unknown exception"},
  };
  test::LogCapture logs;
  // One thread for every case: it has to outlive each failure before it.
  const auto ex = own_thread_executor();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    net::post(ex, c.fail);
    net::post(ex, [ran] { ran->store(true); });
    EXPECT_TRUE(test::wait_until([&] { return ran->load(); })) << "the handler after the failing one never ran";
    const auto logged = [&] {
      for (const auto& r : logs.records())
        if (r.level == spdlog::level::err && r.logger == "brisvane" && r.text == c.logged) return true;
      return false;
    };
    EXPECT_TRUE(test::wait_until(logged)) << logs.text();
    EXPECT_EQ(logs.count("own thread: a handler failed"), 1u) << logs.text();
    logs.clear();
  }
}

}  // namespace
}  // namespace brisvane
