#include "http_server/http_server.h"

#include "http_server/app.h"
#include "http_server/routes.h"
#include "http_server_units/auth_middleware/auth_middleware.h"
#include "http_server_units/upload/upload_handlers.h"
#include "http_server_units/web_static/web_static.h"
#include "logs/logs.h"
#include "pub_func/pub_func.h"
#include "pub_vars/run_params.h"
#include "pub_vars/runtime.h"
#include "task_manager/shutdown.h"
#include "web/access_log.h"
#include "web/compress.h"
#include "web/cors.h"
#include "web/server.h"
#include "websocket_server/ws_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <vector>

namespace brisvane::http_server {

namespace {

constexpr const char* SERVER_NAME = "HTTP";
// The Ctrl-C clean-up waits for the sessions' stop and this much more, for the workers to end.
constexpr std::chrono::seconds CTRL_C_MARGIN{20};
constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

// Exceptions of handlers (database, system errors) end here: logged once, answered 500.
web::Middleware make_error_layer() {
  return [](web::Request& req, web::Next& next) -> net::awaitable<web::Response> {
    std::string failure;
    try {
      co_return co_await next(req);
    } catch (const std::exception& ex) {
      failure = ex.what();
    }
    logs::get("brisvane::http_server")
        ->error("请求处理失败: {} {}: {}", logs::esc(req.method_text), logs::esc(req.path), logs::esc(failure));
    co_return web::Response::text(web::Status::internal_server_error, "Internal Server Error");
  };
}

enum class Outcome { None, RunOk, RunFailed, Shutdown };

struct RunState {
  explicit RunState(net::any_io_executor ex) : wake(ex, net::steady_timer::time_point::max()), signals(ex) {}
  net::steady_timer wake;
  net::signal_set signals;
  Outcome outcome = Outcome::None;
  std::string error;
  bool ended = false;

  void settle(Outcome o) {
    if (outcome != Outcome::None) return;
    outcome = o;
    wake.cancel();
  }
};

// A server is kept until the process ends: after its stop, coroutines that were still suspended on
// its workers (and the database and timer completions they wait for) may still be posted to the
// workers' contexts, which therefore must never be destroyed under them.
void keep_until_exit(std::shared_ptr<web::Server> server) {
  static auto* mutex = new std::mutex;
  static auto* kept = new std::vector<std::shared_ptr<web::Server>>;
  std::lock_guard lock(*mutex);
  kept->push_back(std::move(server));
}

net::awaitable<void> watch_shutdown_flag(std::shared_ptr<RunState> state) {
  auto log = logs::get("brisvane::http_server");
  net::steady_timer timer(co_await net::this_coro::executor);
  // Ends with the run as well, so a finished server leaves no timer behind on the main loop.
  while (!state->ended) {
    if (GLOBAL_SHUTDOWN_REQUESTED.load()) {
      log->info("检测到全局关闭请求，关闭{}服务器", SERVER_NAME);
      state->settle(Outcome::Shutdown);
      co_return;
    }
    timer.expires_after(std::chrono::milliseconds(100));
    auto [ec] = co_await timer.async_wait(tuple_awaitable);
    (void)ec;
  }
}

net::awaitable<void> watch_signals(std::shared_ptr<RunState> state, std::shared_ptr<web::Server> server) {
  while (!state->ended) {
    auto [ec, sig] = co_await state->signals.async_wait(tuple_awaitable);
    if (ec) break;
    server->stop(sig == SIGTERM);
  }
}

net::awaitable<void> run_server(std::shared_ptr<RunState> state, std::shared_ptr<web::Server> server) {
  std::string failure;
  bool failed = false;
  try {
    co_await server->run();
  } catch (const std::exception& ex) {
    failed = true;
    failure = ex.what();
  }
  if (failed) {
    if (state->outcome == Outcome::None) state->error = failure;
    state->settle(Outcome::RunFailed);
  } else {
    state->settle(Outcome::RunOk);
  }
}

}  // namespace

std::string io_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  return ec.message();
}

std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  return ec.message();
}

std::shared_ptr<const web::App> make_app(const AppInputs& in) {
  auto app = std::make_shared<web::App>();
  auto access = logs::get("brisvane::http_server");
  app->layers.push_back(web::make_session_layer(in.sessions, in.clock));
  app->layers.push_back(web::make_compress_layer());
  app->layers.push_back(web::make_cors_layer(in.cors_allowed_origins));
  app->layers.push_back(web::make_access_log_layer([access](std::string_view line) { access->info("{}", line); }));
  app->layers.push_back(http_server_units::auth_middleware::make_auth_middleware(in.state));
  app->layers.push_back(make_error_layer());
  add_routes(app->router, in.state, in.web_dir);
  return app;
}

net::awaitable<std::optional<std::string>> start_http_server(db::DbPool pool, task_manager::SharedTaskManager tasks) {
  auto log = logs::get("brisvane::http_server");
  auto [host, port, origins] = RUN_PARAMS().read([](const SRunParam& p) {
    return std::make_tuple(p.hostip, p.hostport, p.cors_allowed_origins);
  });
  const std::string address = host + ":" + std::to_string(port);

  std::string web_dir = pub_func::get_current_working_directory() + "/web";
  std::replace(web_dir.begin(), web_dir.end(), '\\', '/');
  if (auto ec = pub_func::ensure_directory_exists(web_dir)) {
    std::string text = io_error_text(ec);
    log->error("Failed to create web directory: {}", text);
    co_return text;
  }
  if (auto failure = http_server_units::web_static::ensure_web_root(web_dir)) {
    log->error("{}", logs::esc(*failure));
    co_return *failure;
  }
  {
    std::error_code ec;
    auto temp_dir = std::filesystem::temp_directory_path(ec);
    auto lifetime = RUN_PARAMS().read([](const SRunParam& p) { return p.extract_dir_lifetime_secs; });
    if (!ec) {
      auto sweep = [temp_dir, lifetime] {
        return http_server_units::upload::sweep_extract_dirs_blocking(
            temp_dir, std::chrono::seconds(lifetime), std::filesystem::file_time_type::clock::now());
      };
      co_await run_blocking(std::move(sweep));
    }
  }

  AppInputs inputs;
  inputs.web_dir = web_dir;
  inputs.sessions = std::make_shared<const web::SessionCodec>(web::SessionKey::generate());
  inputs.state = AppState{std::move(pool), std::move(tasks)};
  inputs.cors_allowed_origins = web::parse_origin_list(origins);

  web::ServerOptions options;
  options.backlog = 1024;
  options.workers = 0;
  options.keep_alive = std::chrono::seconds(75);
  options.head_timeout = std::chrono::seconds(60);
  options.on_error = [log](std::string_view what) { log->error("连接处理失败: {}", logs::esc(what)); };
  // The stop in its order: nothing accepted any more, the sessions' answered work finished and the
  // sessions closed (stop_sessions_blocking), then the workers; the Ctrl-C clean-up waits for all of it.
  const auto bounds = websocket_server::SessionStopBounds::for_pool(inputs.state.db.options());
  auto hold = std::make_shared<task_manager::CtrlCHold>(bounds.longest() + CTRL_C_MARGIN);
  options.before_workers_stop = [bounds] { websocket_server::stop_sessions_blocking(bounds); };
  options.after_stop = [hold] { hold->release(); };
  auto server = std::make_shared<web::Server>(options, [inputs] { return make_app(inputs); });
  keep_until_exit(server);

  log->info("当前运行分支: HTTP (feature enable_https 未启用)");
  // Signals are taken over before the port is announced, so a signal right after start is never lost.
  auto ex = co_await net::this_coro::executor;
  auto state = std::make_shared<RunState>(ex);
  state->signals.add(SIGINT);
  state->signals.add(SIGTERM);
  state->signals.add(SIGQUIT);
  if (auto ec = server->bind(host, port)) {
    std::string text = "绑定地址" + address + "失败: " + io_error_text(ec);
    log->error("{}", logs::esc(text));
    hold->release();
    co_return text;
  }
  log->info("HTTP 服务器监听地址: {}", address);

  spawn(ex, "http_shutdown_watcher", watch_shutdown_flag(state));
  spawn(ex, "http_signals", watch_signals(state, server));
  spawn(ex, "http_server_run", run_server(state, server));

  while (state->outcome == Outcome::None) {
    auto [ec] = co_await state->wake.async_wait(tuple_awaitable);
    (void)ec;
  }
  state->ended = true;
  boost::system::error_code ignored;
  state->signals.cancel(ignored);

  switch (state->outcome) {
    case Outcome::RunFailed: {
      hold->release();
      std::string text = std::string(SERVER_NAME) + " 服务器运行失败: " + state->error;
      log->error("{}", logs::esc(text));
      co_return text;
    }
    case Outcome::Shutdown:
      log->info("收到关闭信号，{}服务器正在关闭", SERVER_NAME);
      server->stop(false);
      co_return std::nullopt;
    default:
      log->info("{} 服务器运行正常", SERVER_NAME);
      co_return std::nullopt;
  }
}

}  // namespace brisvane::http_server
