// Test start, run task and test stop through the cores, with the fake adb and fake runner.
#include "pub_vars/run_params.h"
#include "support/files.h"
#include "task_manager/task_manager.h"
#include "server_core/reply.h"
#include "task_scheduler/test_run.h"

#include "../unit/extract_zip_writer.h"
#include "support/db_fixture.h"
#include "support/log_capture.h"
#include "support/wait_until.h"
#include "task_scheduler/task_scheduler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace ts = brisvane::task_scheduler;
using brisvane::task_manager::MyTaskManager;
using brisvane::task_manager::SharedTaskManager;
using brisvane::test::wait_until;
using nlohmann::json;

namespace {

using brisvane::test::read_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// A process that is gone or only a zombie.
bool is_gone(pid_t pid) {
  std::string st = read_file("/proc/" + std::to_string(pid) + "/stat");
  return st.empty() || st.find(") Z") != std::string::npos;
}

class ExecStartStop : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("exec_start_stop_" + std::to_string(::getpid()) + "_" + std::to_string(std::random_device{}()));
    adb_dir_ = root_ / "adb";
    runner_dir_ = root_ / "runner";
    work_dir_ = root_ / "work";
    logs_dir_ = root_ / "runlogs";
    for (auto& d : {adb_dir_, runner_dir_, work_dir_, logs_dir_}) fs::create_directories(d);
    old_cwd_ = fs::current_path();
    fs::current_path(work_dir_);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (std::string(BRISVANE_FIXTURES_DIR) + "/bin:" + old_path_).c_str(), 1);
    ::setenv("FAKE_ADB_DIR", adb_dir_.c_str(), 1);
    ::setenv("FAKE_RUNNER_DIR", runner_dir_.c_str(), 1);
    set_devices({"SER1"});
    brisvane::RUN_PARAMS().write([&](brisvane::SRunParam& p) {
      p.airtest_path = std::string(BRISVANE_FIXTURES_DIR) + "/bin/fake_runner";
      p.air_script_path = "/opt/air/default.air";
      p.air_script_path_was_empty = false;
      p.air_log_path = logs_dir_.string();
      p.air_device_template = "Android:///{device_id}";
      p.no_image = true;
      p.print_to_console = false;
      p.stop_method = "kill";
      return 0;
    });
    ts::RunTaskTiming t;
    t.pause = std::chrono::milliseconds(300);
    t.tick = std::chrono::milliseconds(50);
    t.restart_delay = std::chrono::milliseconds(100);
    t.reader_grace = std::chrono::milliseconds(2000);
    t.report_bound = std::chrono::milliseconds(10000);
    ts::set_run_task_timing(t);
    tm_ = MyTaskManager::create(std::make_shared<brisvane::task_scheduler::TaskScheduler>());
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    // Nothing may outlive a test: stop whatever is still registered, then every recorded child.
    if (tm_->running_task_count() > 0) call_stop("");
    ts::handle_close_spawned_processes_blocking();
    wait_until([&] { return tm_->live_runs("SER1").empty() && tm_->live_runs("SER2").empty(); },
               std::chrono::seconds(5));
    guard_.reset();
    io_.stop();
    thread_.join();
    fs::current_path(old_cwd_);
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(root_);
  }

  void set_devices(const std::vector<std::string>& ids) {
    std::string text = "List of devices attached\n";
    for (auto& id : ids) text += id + "\tdevice\n";
    std::ofstream(adb_dir_ / "devices.txt") << text << "\n";
  }
  void control(const std::string& text) { std::ofstream(runner_dir_ / "control") << text; }

  brisvane::http_server::CoreReply call_start(std::optional<std::string> device, std::optional<std::string> script) {
    return net::co_spawn(io_, ts::handle_start_test_core(device, script, std::nullopt, tm_), net::use_future).get();
  }
  brisvane::http_server::CoreReply call_stop(std::string device) {
    return net::co_spawn(io_, ts::handle_stop_test_core(device, tm_), net::use_future).get();
  }
  std::vector<std::string> calls() { return lines_of(read_file(runner_dir_ / "calls.log")); }
  std::vector<pid_t> runner_pids() {
    std::vector<pid_t> out;
    for (auto& l : lines_of(read_file(runner_dir_ / "pids"))) out.push_back(std::stoi(l));
    return out;
  }
  std::string expected_call(const std::string& script, const std::string& dev) {
    return "run\t" + script + "\t--device\tAndroid:///" + dev + "\t--no-image\t--log\t" + (logs_dir_ / dev).string();
  }

  brisvane::test::LogCapture logs_;
  fs::path root_, adb_dir_, runner_dir_, work_dir_, logs_dir_, old_cwd_;
  std::string old_path_;
  SharedTaskManager tm_;
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> guard_ = net::make_work_guard(io_);
  std::thread thread_;
};

TEST_F(ExecStartStop, StartsEveryDeviceCapturesOutputAndStopsAll) {
  set_devices({"SER1", "SER2"});
  control("STDOUT_TEXT=$'out one\\n\\xff raw\\n'\nSLEEP=30\n");
  auto r = call_start(std::nullopt, std::string("demo.air"));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value.dump(), R"({"data":{"failure":[],"success":["SER1","SER2"]},"msg":"测试任务2个已启动","ret":0})");
  ASSERT_TRUE(wait_until([&] { return calls().size() == 2 && tm_->running_task_count() == 2; }));
  auto c = calls();
  std::sort(c.begin(), c.end());
  EXPECT_EQ(c[0], expected_call("/opt/air/demo.air", "SER1"));
  EXPECT_EQ(c[1], expected_call("/opt/air/demo.air", "SER2"));
  for (const char* dev : {"SER1", "SER2"}) {
    ASSERT_TRUE(wait_until([&] { return read_file(logs_dir_ / dev / "console.log") == "out one\n\xff raw\n"; }))
        << read_file(logs_dir_ / dev / "console.log");
  }
  auto snap = tm_->snapshot_running_tasks();
  EXPECT_EQ(snap.at("SER1").script_path, "demo.air");
  EXPECT_TRUE(snap.at("SER1").process_id);

  auto pids = runner_pids();
  auto s = call_stop("");
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.value["msg"], "所有2个测试任务已停止");
  EXPECT_EQ(s.value["data"]["success"].size(), 2u);
  EXPECT_EQ(tm_->running_task_count(), 0u);
  for (pid_t p : pids) EXPECT_TRUE(wait_until([&] { return is_gone(p); }, std::chrono::seconds(3))) << p;
  EXPECT_TRUE(wait_until([&] { return logs_.count("但任务列表中未找到该设备，任务不再继续") == 2; })) << [&] {
    std::string all;
    for (const auto& r : logs_.records()) all += r.text + "\n";
    return all;
  }();
  EXPECT_EQ(calls().size(), 2u) << "a stopped run was started again";
}

TEST_F(ExecStartStop, TemporaryDirectoryModeUnpacksThePackage) {
  using namespace brisvane::test::zipw;
  const fs::path script_dir = root_ / "tmpscripts";
  fs::create_directories(work_dir_ / "scripts");
  std::ofstream(work_dir_ / "scripts" / "demo.air", std::ios::binary)
      << make_zip({{"demo.air/", ""}, {"demo.air/manifest.json", "{\"version\":\"1\"}", DEFLATE}});
  brisvane::RUN_PARAMS().write([&](brisvane::SRunParam& p) {
    p.air_script_path = script_dir.string();
    p.air_script_path_was_empty = true;
    return 0;
  });
  control("SLEEP=30\n");
  auto r = call_start(std::string("SER1"), std::string("demo.air"));
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_TRUE(logs_.contains("脚本解压成功"));
  EXPECT_EQ(read_file(script_dir / "demo.air" / "manifest.json"), "{\"version\":\"1\"}");
  ASSERT_TRUE(wait_until([&] { return calls().size() == 1; }));
  EXPECT_EQ(calls()[0], expected_call((script_dir / "demo.air").string(), "SER1"));
  auto s = call_stop("SER1");
  EXPECT_EQ(s.value.dump(), R"({"data":{"failure":[],"success":["SER1"]},"msg":"设备 SER1 的测试任务已停止","ret":0})");
}

TEST_F(ExecStartStop, FailureReplies) {
  using namespace brisvane::test::zipw;
  fs::create_directories(work_dir_ / "scripts");
  std::ofstream(work_dir_ / "scripts" / "bad.air") << "not a zip";
  struct Case {
    std::vector<std::string> devices;
    bool temp_mode;
    std::optional<std::string> device;
    std::optional<std::string> script;
    const char* body;
  } cases[] = {
      {{}, false, std::nullopt, "demo.air", R"({"data":{"failure":[],"success":[]},"msg":"未找到任何设备","ret":-1})"},
      {{}, true, std::nullopt, std::nullopt, R"({"data":{"failure":[],"success":[]},"msg":"未找到任何设备","ret":-1})"},
      {{"SER1"}, false, "ser1", "demo.air",
       R"({"data":{"failure":["ser1"],"success":[]},"msg":"设备 ser1 不存在或未连接","ret":-1})"},
      {{"SER1"}, false, "", "demo.air", R"({"data":{"failure":[""],"success":[]},"msg":"设备  不存在或未连接","ret":-1})"},
      {{"SER1"}, true, "SER1", std::nullopt, R"({"msg":"必须指定要运行的脚本名称","ret":-4})"},
      {{"SER1"}, true, "SER1", "missing.air", R"({"msg":"脚本文件不存在: scripts/missing.air","ret":-2})"},
      {{"SER1", "SER2"}, true, std::nullopt, "bad.air", nullptr},
      {{"SER1"}, false, "SER1", "", R"({"msg":"脚本名称无效","ret":-1})"},
      {{"SER1"}, true, "SER1", "../escape.air", R"({"msg":"脚本名称无效","ret":-1})"},
      {{"SER1"}, false, "SER1", "/etc/passwd", R"({"msg":"脚本名称无效","ret":-1})"},
      {{"SER1"}, false, "SER1", "sub\\x.air", R"({"msg":"脚本名称无效","ret":-1})"},
  };
  for (const auto& c : cases) {
    set_devices(c.devices);
    brisvane::RUN_PARAMS().write([&](brisvane::SRunParam& p) {
      p.air_script_path = c.temp_mode ? (root_ / "tmpscripts").string() : "/opt/air/default.air";
      p.air_script_path_was_empty = c.temp_mode;
      return 0;
    });
    auto r = call_start(c.device, c.script);
    EXPECT_FALSE(r.ok) << r.value.dump();
    if (c.body) {
      EXPECT_EQ(r.value.dump(), c.body);
    } else {
      EXPECT_EQ(r.value["ret"], -3);
      EXPECT_TRUE(r.value["msg"].get<std::string>().starts_with("脚本解压失败: ZIP错误: ")) << r.value.dump();
      EXPECT_EQ(r.value["data"].dump(), R"({"failure":["SER1","SER2"],"success":[]})");
    }
    auto http = brisvane::http_server::test_run_response(r, brisvane::web::Status::bad_request, "测试任务已启动",
                                                         "启动测试失败");
    EXPECT_EQ(static_cast<unsigned>(http.status), 400u);
  }
  EXPECT_TRUE(calls().empty()) << "no runner may start on a refused start";
  EXPECT_TRUE(logs_.contains("解压失败: Zip("));

  // Stops that find nothing.
  EXPECT_EQ(call_stop("").value.dump(), R"({"data":{"failure":[],"success":[]},"msg":"没有运行中的任务","ret":-1})");
  EXPECT_EQ(call_stop("X").value.dump(), R"({"data":{"failure":["X"],"success":[]},"msg":"设备 X 不存在或未连接","ret":-1})");
  EXPECT_FALSE(logs_.contains("found 0 tasks to stop"));
}

TEST_F(ExecStartStop, ShellMetacharactersInTheScriptNameRunNothing) {
  control("");
  const std::string name = "x\";touch PWNED;\"$(touch PWNED2)`touch PWNED3`.air";
  auto r = call_start(std::string("SER1"), name);
  ASSERT_TRUE(r.ok) << r.value.dump();
  ASSERT_TRUE(wait_until([&] { return !calls().empty(); }));
  EXPECT_EQ(calls()[0], expected_call("/opt/air/" + name, "SER1"));
  call_stop("SER1");
  for (const char* f : {"PWNED", "PWNED2", "PWNED3"}) EXPECT_FALSE(fs::exists(work_dir_ / f)) << f;
}

TEST_F(ExecStartStop, RestartsAfterExitAndReportsExitCodes) {
  control("LINES=15\nEXIT=1\n");
  auto r = call_start(std::string("SER1"), std::string("demo.air"));
  ASSERT_TRUE(r.ok);
  ASSERT_TRUE(wait_until([&] { return calls().size() >= 2; }, std::chrono::seconds(5)));
  EXPECT_TRUE(logs_.contains("设备 SER1 的当前命令已停止，任务按要求继续尝试"));
  EXPECT_TRUE(logs_.contains("的airtest命令执行完成，状态码: exit status: 1"));
  EXPECT_TRUE(logs_.contains("设备 SER1 的airtest命令执行失败，最后10行stderr日志:"));
  auto recs = logs_.records();
  std::vector<std::string> tail;
  for (auto& rec : recs) {
    auto pos = rec.text.find("[stderr] ");
    if (pos != std::string::npos && tail.size() < 10) tail.push_back(rec.text.substr(pos));
  }
  ASSERT_EQ(tail.size(), 10u);
  EXPECT_EQ(tail.front(), "[stderr] stderr line 6\\n");
  EXPECT_EQ(tail.back(), "[stderr] stderr line 15\\n");

  // A run ended by a signal.
  call_stop("SER1");
  logs_.clear();
  std::error_code ec;
  fs::remove(runner_dir_ / "calls.log", ec);
  control("SLEEP=30\n");
  ASSERT_TRUE(call_start(std::string("SER1"), std::string("demo.air")).ok);
  ASSERT_TRUE(wait_until([&] { return tm_->running_task_count() == 1 && !calls().empty(); }));
  auto pid = tm_->find_device_task("SER1")->process_id;
  ASSERT_TRUE(pid);
  ::kill(-static_cast<pid_t>(*pid), SIGTERM);  // the run's whole group
  ASSERT_TRUE(wait_until([&] { return logs_.contains("信号编号: 15，信号名称: SIGTERM"); }));
  EXPECT_TRUE(logs_.contains("状态码: signal: 15 (SIGTERM)"));
}

TEST_F(ExecStartStop, StopKillsATermIgnoringTreeAndSupersededRuns) {
  control("SLEEP=30\nIGNORE_TERM=1\nGRANDCHILD=1\n");
  ASSERT_TRUE(call_start(std::string("SER1"), std::string("demo.air")).ok);
  ASSERT_TRUE(wait_until([&] { return runner_pids().size() == 2; }));
  // A second start on the busy device takes over the registration.
  ASSERT_TRUE(call_start(std::string("SER1"), std::string("demo.air")).ok);
  ASSERT_TRUE(wait_until([&] { return runner_pids().size() == 4; }));
  ASSERT_TRUE(wait_until([&] { return tm_->live_runs("SER1").size() == 2; }));
  auto pids = runner_pids();
  auto s = call_stop("SER1");
  EXPECT_TRUE(s.ok) << s.value.dump();
  for (pid_t p : pids) EXPECT_TRUE(wait_until([&] { return is_gone(p); }, std::chrono::seconds(3))) << p;
  EXPECT_EQ(tm_->running_task_count(), 0u);
  ASSERT_TRUE(wait_until([&] { return tm_->live_runs("SER1").empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(calls().size(), 2u) << "a stopped run was started again";
  std::lock_guard lock(brisvane::task_manager::CHILD_PROCESSES().mutex);
  EXPECT_TRUE(brisvane::task_manager::CHILD_PROCESSES().pids.empty());
}

TEST_F(ExecStartStop, StopOfAnExitedRunSkipsTheKill) {
  auto tm = tm_;
  // A run registered by hand without a process id is only removed.
  tm->add_device_task("HAND", "x.air", std::nullopt, std::nullopt, "s", "t");
  auto s = call_stop("HAND");
  EXPECT_TRUE(s.ok);
  EXPECT_FALSE(logs_.contains("Stopping process with PID"));

  // A run task whose child has ended but is still registered (the pause): nothing is signalled.
  ts::RunTaskTiming t = ts::run_task_timing();
  t.pause = std::chrono::milliseconds(5000);
  ts::set_run_task_timing(t);
  control("EXIT=0\n");
  ASSERT_TRUE(call_start(std::string("SER1"), std::string("demo.air")).ok);
  ASSERT_TRUE(wait_until([&] { return logs_.contains("正在等待日志写入完成"); }));
  ASSERT_EQ(tm_->running_task_count(), 1u);
  s = call_stop("SER1");
  EXPECT_TRUE(s.ok) << s.value.dump();
  EXPECT_TRUE(wait_until([&] { return logs_.contains("的airtest命令已停止(提前)"); }));
  EXPECT_EQ(calls().size(), 1u);
}

// Stands in for a device's WebSocket session.
class SessionStandIn : public brisvane::websocket_server::WsSessionHandle {
 public:
  std::optional<std::string> try_send(std::string text) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(text));
    return std::nullopt;
  }
  std::string debug() const override { return "SessionStandIn"; }
  std::vector<std::string> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

TEST_F(ExecStartStop, StopByInformLeavesTheProcessAndFallsBackToKill) {
  brisvane::test::TestDatabase db;
  db.exec("INSERT INTO users (userNo, userName, password, token, role) VALUES ('SER1', 'dev', 'x', 'tok-ser1', '1')");
  tm_->db_pool = db.pool();
  brisvane::RUN_PARAMS().write([](brisvane::SRunParam& p) {
    p.stop_method = "inform";
    return 0;
  });
  auto session = std::make_shared<SessionStandIn>();
  tm_->ws_sessions.insert("tok-ser1", session);
  set_devices({"SER1", "SER2"});
  control("SLEEP=30\n");
  ASSERT_TRUE(call_start(std::nullopt, std::string("demo.air")).ok);
  ASSERT_TRUE(wait_until([&] { return tm_->running_task_count() == 2 && runner_pids().size() == 2; }));
  const auto pid1 = *tm_->find_device_task("SER1")->process_id;
  const auto pid2 = *tm_->find_device_task("SER2")->process_id;

  // SER1 has a session: notified, removed, left running.
  auto s = call_stop("SER1");
  EXPECT_TRUE(s.ok) << s.value.dump();
  ASSERT_EQ(session->sent().size(), 1u);
  auto notice = json::parse(session->sent()[0]);
  EXPECT_EQ(notice["action"], "stop");
  EXPECT_EQ(notice["extendData"], std::to_string(pid1));
  EXPECT_FALSE(tm_->find_device_task("SER1"));
  EXPECT_FALSE(is_gone(static_cast<pid_t>(pid1)));

  // SER2 has none: the notice reaches nobody, so its tree is killed.
  s = call_stop("SER2");
  EXPECT_TRUE(s.ok) << s.value.dump();
  EXPECT_TRUE(logs_.contains("inform_device_shutdown ret: false"));
  EXPECT_TRUE(wait_until([&] { return is_gone(static_cast<pid_t>(pid2)); }, std::chrono::seconds(3)));
  ::kill(-static_cast<pid_t>(pid1), SIGKILL);
  tm_->db_pool.reset();
}

TEST_F(ExecStartStop, ShutdownCleanUpEndsEveryTreeAndNothingNewStarts) {
  set_devices({"SER1", "SER2"});
  control("SLEEP=30\nIGNORE_TERM=1\nGRANDCHILD=1\n");
  ASSERT_TRUE(call_start(std::nullopt, std::string("demo.air")).ok);
  ASSERT_TRUE(wait_until([&] { return runner_pids().size() == 4; }));
  auto pids = runner_pids();
  ts::handle_close_spawned_processes_blocking();
  for (pid_t p : pids) EXPECT_TRUE(wait_until([&] { return is_gone(p); }, std::chrono::seconds(3))) << p;
  {
    std::lock_guard lock(brisvane::task_manager::CHILD_PROCESSES().mutex);
    EXPECT_TRUE(brisvane::task_manager::CHILD_PROCESSES().pids.empty());
  }
  call_stop("");

  // Once shutdown is requested, no run task spawns a child; a start where nothing started fails.
  brisvane::GLOBAL_SHUTDOWN_REQUESTED = true;
  const auto before = calls().size();
  auto r = call_start(std::string("SER1"), std::string("demo.air"));
  brisvane::GLOBAL_SHUTDOWN_REQUESTED = false;
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value.dump(), R"({"data":{"failure":["SER1"],"success":[]},"msg":"启动测试失败","ret":-1})");
  EXPECT_EQ(calls().size(), before);
}

}  // namespace
