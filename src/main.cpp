// brisvane: process entry and the start-up sequence, from the command-line modes to the two
// long-running tasks (HTTP server and MQTT link).
#include "http_server/http_server.h"
#include "http_server_units/report/report_store.h"
#include "ipc/ipc.h"
#include "logs/logs.h"
#include "mqtt_server/mqtt_server.h"
#include "mqtt_server/upgrade/upgrade_task.h"
#include "mysql_process/mysql_process.h"
#include "pub_func/pub_func.h"
#include "pub_vars/allocator_policy.h"
#include "pub_vars/config.h"
#include "pub_vars/env_file.h"
#include "pub_vars/ini_reader.h"
#include "pub_vars/install.h"
#include "pub_vars/run_params.h"
#include "pub_vars/runtime.h"
#include "pub_vars/secrets.h"
#include "server_dictionary/server_dictionary.h"
#include "task_manager/shutdown.h"
#include "task_manager/task_manager.h"
#include "task_scheduler/task_scheduler.h"
#include "task_scheduler/test_run.h"
#include "web/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace brisvane;
namespace fs = std::filesystem;

// Exit status of the starts that end with their own message on standard error.
constexpr int EXIT_MESSAGE = 2;

// The error the start-up task returns: printed on standard error, exit status 1.
struct StartupError {
  std::string kind;
  std::string text;
};
using StartupResult = std::optional<StartupError>;  // nullopt: success

void print_line(std::FILE* to, const std::string& line) {
  logs::flush();  // the records logged before it come first on the console
  std::fwrite(line.data(), 1, line.size(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

// Step 1: `--encrypt TEXT`. Runs before .env and logging: the key comes from the real environment
// only and nothing is logged.
int encrypt_mode(const std::string& plain) {
  auto result = pub_vars::is_valid_utf8(plain) ? pub_vars::encrypt_string(plain)
                                               : pub_vars::Result<std::string>::fail("参数不是有效的UTF-8文本");
  if (result) {
    print_line(stdout, "加密结果: " + result.value());
    return 0;
  }
  print_line(stderr, "加密失败: " + result.error());
  print_line(stderr, "Error: 加密失败");
  return 1;
}

// Removes the temporary work directory when the start-up task ends, unless the Ctrl-C handler is
// under way: it removes the directory itself, after the script runs in it have been ended.
struct TempDirGuard {
  fs::path path;
  void remove() {
    if (path.empty() || task_manager::ctrl_c_began()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
    path.clear();
  }
  ~TempDirGuard() { remove(); }
};

// Steps 5 to 7: working directory, banner, service dictionary. Ends the process on failure.
void show_env() {
  auto log = logs::get("brisvane");
  char buf[4096];
  if (!::getcwd(buf, sizeof buf) || !pub_vars::is_valid_utf8(buf)) {
    print_line(stderr, "获取当前工作目录出错，程序将退出！");
    std::exit(EXIT_MESSAGE);
  }
  log->info("程序[Version {} build {}]当前运行于: {}", VERSION, BUILD, logs::esc(buf));
  auto url = server_dictionary::get_service("attachmentService");
  if (!url) {
    log->error("附件服务地址获取失败，程序将退出！");
    std::exit(1);
  }
  log->info("附件服务地址: {}", url.value());
}

// Step 8: `--ipc-send [JSON]`. True when a reply was printed (the process then ends).
bool ipc_mode(const std::vector<std::string>& args) {
  nlohmann::json message = {{"cmd", "noop"}};
  if (args.size() >= 3) {
    auto parsed = nlohmann::json::parse(args[2], nullptr, false);
    if (!parsed.is_discarded()) message = std::move(parsed);
  }
  auto reply = ipc::send_message(message);
  if (reply) {
    print_line(stdout, "IPC 回复: " + reply.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return true;
  }
  print_line(stderr, "IPC 发送失败: " + reply.error());
  return false;
}

std::optional<fs::path> make_temp_work_dir(std::string& error) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string templ = (base / "brisvane-XXXXXX").string();
  if (!::mkdtemp(templ.data())) {
    error = "创建临时目录失败: " + std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")";
    return std::nullopt;
  }
  return fs::path(templ);
}

// Step 20: both long-running tasks, joined. The wait ends early when one of them fails abnormally.
struct JoinState {
  explicit JoinState(net::any_io_executor ex) : wake(ex) {}
  int finished = 0;
  std::optional<std::string> failure;
  net::steady_timer wake;
};

net::awaitable<void> http_task(db::DbPool pool, task_manager::SharedTaskManager tasks) {
  auto error = co_await http_server::start_http_server(std::move(pool), std::move(tasks));
  if (error) logs::get("brisvane")->error("HTTP服务器启动失败: {}", *error);
}

net::awaitable<void> mqtt_task(db::DbPool pool, task_manager::SharedTaskManager tasks) {
  auto error = co_await mqtt_server::start_mqtt_server(std::move(pool), std::move(tasks));
  if (error) logs::get("brisvane")->error("MQTT服务器启动失败: {}", *error);
}

// Steps 8 to 20 (steps 1 to 7 ran before the run time was created).
net::awaitable<StartupResult> startup(std::vector<std::string> args, bool upgraded, bool& past_handler) {
  auto log = logs::get("brisvane");
  auto ex = co_await net::this_coro::executor;

  if (args.size() >= 2 && args[1] == "--ipc-send" && ipc_mode(args)) co_return std::nullopt;

  pub_vars::apply_installation_defaults();
  auto config = pub_vars::read_local_config();
  if (config) log->info("本地配置解析成功。");
  else log->error("{}", config.error());
  pub_vars::ensure_host_id();

  auto params = RUN_PARAMS().snapshot();
  log->debug("全局变量中的myname是：{}", logs::esc(params.myname));
  log->debug("全局变量中的host ip是：{}", logs::esc(params.hostip));
  log->debug("全局变量中的host port是：{}", params.hostport);

  auto adb_error = co_await pub_func::reset_adb_server();
  (void)adb_error;  // the outcome does not affect the start

  log->debug("准备连接数据库...");
  auto pool = co_await mysql_process::connect_to_mysql(params);
  if (!pool) {
    log->error("数据库连接失败，程序将退出！");
    // Returning stops the main run time (see main).
    co_return StartupError{"ConnectionRefused", "数据库连接失败"};
  }
  log->info("数据库连接成功。");
  co_await http_server_units::report::check_store_tables(*pool);

  std::string error;
  auto temp_dir = make_temp_work_dir(error);
  if (!temp_dir) co_return StartupError{"Other", error};
  TempDirGuard temp_guard{*temp_dir};
  RUN_PARAMS().write([&](SRunParam& p) {
    if (p.air_script_path_was_empty) p.air_script_path = temp_dir->string();
  });

  if (!task_manager::install_ctrl_c_handler(temp_dir->string(),
                                           task_scheduler::handle_close_spawned_processes_blocking, error)) {
    print_line(stderr, "Error setting Ctrl-C handler: " + error);
    temp_guard.remove();
    std::exit(EXIT_MESSAGE);
  }
  past_handler = true;
  std::signal(SIGHUP, SIG_IGN);

  auto tasks = task_manager::MyTaskManager::create(std::make_shared<task_scheduler::TaskScheduler>());
  {
    std::unique_lock lock(tasks->rw_lock);
    tasks->db_pool = *pool;
  }

  if (RUN_PARAMS().read([](const SRunParam& p) { return p.autostart; })) {
    std::shared_ptr<task_scheduler::TaskScheduler> scheduler;
    {
      std::unique_lock lock(tasks->rw_lock);
      scheduler = tasks->task_scheduler;
    }
    auto loaded = co_await scheduler->load_schedules(*pool, std::nullopt);
    if (!loaded.ok()) {
      log->error("Failed to load schedules: {}", loaded.error());
    } else {
      auto started = co_await scheduler->start(tasks, std::nullopt);
      (void)started;  // "started" or "no device": neither is logged here
    }
  } else {
    log->info("Task scheduler autostart is disabled, skipping...");
  }

  if (upgraded) {
    log->info("检测到升级后启动，设置升级完成通知标志");
    UPGRADE_COMPLETION_PENDING.store(true);
  }

  // The download worker of "upgrade_inform"; stopped and joined when the start-up ends.
  mqtt_server::upgrade::UpgradeWorker upgrades(mqtt_server::upgrade::download_limits(params),
                                               mqtt_server::upgrade::default_environment());
  mqtt_server::upgrade::set_active_worker(&upgrades);

  auto join = std::make_shared<JoinState>(ex);
  join->wake.expires_at(net::steady_timer::time_point::max());
  auto on_end = [join](const char* name) {
    return [join, name](std::exception_ptr e) {
      ++join->finished;
      if (e && !join->failure) join->failure = std::string("task ") + name + " panicked: " + web::exception_text(e);
      join->wake.cancel();
    };
  };
  net::co_spawn(ex, http_task(*pool, tasks), on_end("HTTP"));
  net::co_spawn(ex, mqtt_task(*pool, tasks), on_end("MQTT"));
  while (join->finished < 2 && !join->failure) {
    boost::system::error_code ec;
    co_await join->wake.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
  if (join->failure) co_return StartupError{"Other", "服务器启动失败: " + *join->failure};
  co_return std::nullopt;
}

}  // namespace

namespace {

// The allocator's thresholds fixed rather than left to adapt: a parsed message, whose array of many
// values is grown by doubling and freed at once, would otherwise be mapped and unmapped (and its
// pages faulted in again) on every message once it passes the adaptive threshold, and freed memory at
// the top of each worker's heap given back and taken again. Settings of the operator's own
// (GLIBC_TUNABLES, MALLOC_*_) are left as they are.
void tune_allocator() {
  if (pub_vars::has_operator_malloc_settings(environ)) return;
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  tune_allocator();
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);

  // Step 1: command line.
  const bool upgraded = args.size() >= 2 && args[1] == "--upgraded";
  if (args.size() == 3 && args[1] == "--encrypt") return encrypt_mode(args[2]);

  // Step 2: the HTTP layer's own records are limited to warnings; children inherit the setting.
  ::setenv("SPDLOG_LEVEL", "brisvane::web=warn", 1);

  // Step 3: .env, never replacing a variable that is set.
  auto env_file = pub_vars::load_env_file(".env");

  // Step 4: logging.
  logs::log_init();
  for (const auto& w : env_file.warnings) logs::get("brisvane")->warn("{}", logs::esc(w));

  show_env();

  net::io_context ioc(1);
  std::optional<StartupResult> result;
  bool past_handler = false;
  net::co_spawn(ioc, startup(args, upgraded, past_handler),
                [&](std::exception_ptr e, StartupResult r) {
                  if (e) r = StartupError{"Other", "启动失败: " + web::exception_text(e)};
                  result = std::move(r);
                  ioc.stop();  // loops spawned by the start (schedulers) must not keep run() going
                });
  ioc.run();
  if (past_handler) task_manager::await_ctrl_c_cleanup(std::chrono::milliseconds(300));

  int code = 0;
  if (!result || *result) {
    std::string text = result ? (*result)->text : "启动被中断";
    print_line(stderr, "Error: " + text);
    code = 1;
  }
  // The database pool's threads, worker threads, the Ctrl-C handler's thread and loops spawned by
  // the start may still exist; the process is ending, so leave without running their destructors.
  logs::flush();
  std::fflush(nullptr);
  std::_Exit(code);
}
