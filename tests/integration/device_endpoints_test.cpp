// The test start/stop endpoints and the running-task list, in process, over the real run tasks
// with the fake adb and the fake runner.
#include "http_server_units/device/device_handlers.h"
#include "pub_vars/run_params.h"
#include "support/files.h"
#include "support/wait_until.h"
#include "task_manager/task_manager.h"
#include "task_scheduler/task_scheduler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

namespace bh = brisvane::http_server;
namespace web = brisvane::web;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using brisvane::test::write_file;

class DeviceEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("device_endpoints_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    write_file(root_ / "adb" / "devices.txt", "List of devices attached\nSER1\tdevice\n\n");
    write_file(root_ / "runner" / "control", "SLEEP=30\n");
    write_file(root_ / "pkgs" / "demo.air" / "demo.py", "# script\n");
    std::string path = std::string(BRISVANE_FIXTURES_DIR) + "/bin:" + std::getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    setenv("FAKE_ADB_DIR", (root_ / "adb").c_str(), 1);
    setenv("FAKE_RUNNER_DIR", (root_ / "runner").c_str(), 1);
    brisvane::RUN_PARAMS().write([&](brisvane::SRunParam& p) {
      p.airtest_path = std::string(BRISVANE_FIXTURES_DIR) + "/bin/fake_runner";
      p.air_script_path = (root_ / "pkgs" / "demo.air").string();
      p.air_script_path_was_empty = false;
      p.air_log_path = (root_ / "logs").string();
      p.air_device_template = "Android:///{device_id}";
      return 0;
    });
    app_.tasks = brisvane::task_manager::MyTaskManager::create(std::make_shared<brisvane::task_scheduler::TaskScheduler>());
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    call(web::Verb::get, "/stop_test", "");
    work_.reset();
    io_.stop();
    thread_.join();
    fs::remove_all(root_);
  }

  struct Reply {
    unsigned status;
    std::string body;
    json value() const { return json::parse(body, nullptr, false); }
  };
  Reply call(web::Verb verb, const std::string& target, const std::string& body,
             bh::UnitHandlerPtr handler = nullptr) {
    web::Fields headers;
    if (!body.empty()) headers.set(web::http::field::content_type, "application/json");
    auto req = std::make_shared<web::Request>(web::make_request(verb, target, headers, body));
    if (!handler) handler = pick(verb, req->path);
    auto f = boost::asio::co_spawn(io_, handler(*req, app_), boost::asio::use_future);
    auto res = f.get();
    return {static_cast<unsigned>(res.status), res.body};
  }
  static bh::UnitHandlerPtr pick(web::Verb verb, const std::string& path) {
    if (path == "/start_test") return verb == web::Verb::get ? bh::start_test_get : bh::start_test_post;
    if (path == "/stop_test") return verb == web::Verb::get ? bh::stop_test_get : bh::stop_test_post;
    return bh::get_device_tasks;
  }
  json tasks() { return call(web::Verb::get, "/list_devices_tasks", "").value(); }

  fs::path root_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::thread thread_;
  bh::AppState app_;
};

}  // namespace

TEST_F(DeviceEndpoints, StartListStop) {
  EXPECT_EQ(tasks(), json::parse(R"({"count":0,"msg":"成功","ret":0,"tasks":[]})"));

  auto started = call(web::Verb::get, "/start_test?deviceId=SER1&scriptName=demo.air", "");
  ASSERT_EQ(started.status, 200u) << started.body;
  EXPECT_EQ(started.body.find("{\"data\":"), 0u) << "keys data, msg, ret in this order: " << started.body;
  ASSERT_TRUE(brisvane::test::wait_until([&] { return tasks()["count"] == 1; }));
  auto entry = tasks()["tasks"][0];
  EXPECT_EQ(entry["device_id"], "SER1");
  EXPECT_EQ(entry["scheduled"], false);
  EXPECT_TRUE(entry["pid"].is_number_integer() || entry["pid"].is_null());
  EXPECT_NE(entry["script_name"].get<std::string>().find("demo.air"), std::string::npos);

  auto stopped = call(web::Verb::post, "/stop_test", R"({"deviceId":"SER1"})");
  EXPECT_EQ(stopped.status, 200u) << stopped.body;
  EXPECT_TRUE(brisvane::test::wait_until([&] { return tasks()["count"] == 0; }));
}

TEST_F(DeviceEndpoints, RefusedRequests) {
  struct Case {
    web::Verb verb;
    const char* target;
    const char* body;
    unsigned status;
    const char* contains;
  };
  const Case cases[] = {
      {web::Verb::post, "/stop_test", "{}", 400, "Json deserialize error: missing field `deviceId`"},
      {web::Verb::post, "/start_test", "5", 400, "struct StartTestRequest"},
      {web::Verb::post, "/start_test", R"(["SER1"])", 400, "struct StartTestRequest with 3 elements"},
      {web::Verb::post, "/stop_test", R"({"deviceId":"SER1","deviceId":"x"})", 400, "duplicate field `deviceId`"},
      {web::Verb::get, "/start_test?deviceId=NOPE&scriptName=demo.air", "", 400, "NOPE 不存在或未连接"},
      {web::Verb::post, "/start_test", R"({"deviceId":"NOPE","userToken":"t","scriptName":"demo.air"})", 400,
       "NOPE 不存在或未连接"},
      {web::Verb::get, "/stop_test?deviceId=SER9", "", 400, "SER9 不存在或未连接"},
  };
  for (const auto& c : cases) {
    auto r = call(c.verb, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << " -> " << r.body;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.target << " " << c.body << " -> " << r.body;
  }
  EXPECT_EQ(tasks()["count"], 0);
}
