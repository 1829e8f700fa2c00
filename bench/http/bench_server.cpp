// The service's HTTP stack for the load test: the real application (middleware stack, route table,
// authentication, an empty task registry) on a scratch database of the test MySQL server
// (BRISVANE_TEST_MYSQL_*), one user with a known token. Prints "token <TOKEN>" and serves until
// SIGINT/SIGTERM, then prints the number of token lookups that reached the database (standard error)
// and drops the database.
// Usage: bench_http_server PORT [WORKERS]
#include "http_server/app.h"
#include "http_server_units/auth_middleware/auth_cache.h"
#include "pub_func/pub_func.h"
#include "task_manager/task_manager.h"
#include "web/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace net = boost::asio;
using namespace brisvane;

namespace {

std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

template <class T>
T run(net::io_context& io, net::awaitable<T> aw) {
  std::optional<T> out;
  std::exception_ptr err;
  net::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out = std::move(v);
  });
  io.restart();
  io.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [WORKERS]\n", argv[0]);
    return 2;
  }
  auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  unsigned workers = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 0;

  db::PoolOptions base;
  base.host = env("BRISVANE_TEST_MYSQL_HOST", "127.0.0.1");
  base.port = static_cast<unsigned>(std::atoi(env("BRISVANE_TEST_MYSQL_PORT", "3306").c_str()));
  base.user = env("BRISVANE_TEST_MYSQL_USER", "root");
  base.password = env("BRISVANE_TEST_MYSQL_PASSWORD", "");
  base.min_connections = 1;
  std::string name = "brisvane_bench_" + std::to_string(std::random_device{}() % 1000000);

  net::io_context io;
  auto server_pool = run(io, db::DbPool::open(base));
  run(io, server_pool.execute("CREATE DATABASE `" + name + "`"));
  auto options = base;
  options.database = name;
  options.min_connections = 5;
  // The service's pool has 10 connections; BENCH_DB_CONNECTIONS shows how far the lookup is pool-bound.
  options.max_connections = static_cast<unsigned>(std::atoi(env("BENCH_DB_CONNECTIONS", "10").c_str()));
  auto pool = run(io, db::DbPool::open(options));
  run(io, pool.execute("CREATE TABLE users (id INT AUTO_INCREMENT PRIMARY KEY, userNo VARCHAR(32) NOT NULL, "
                       "userName VARCHAR(32) NOT NULL, password VARCHAR(64) NOT NULL, token VARCHAR(128) NULL, "
                       "role SET('0','1','9') DEFAULT '0', KEY index_token (token))"));
  std::string token = "PELLAR" + pub_func::generate_user_token();
  run(io, pool.execute("INSERT INTO users (userNo, userName, password, token, role) VALUES ('bench', 'Bench', 'x', ?, '9')",
                       {pub_func::token_digest(token)}));

  http_server::AppInputs in;
  in.web_dir = "./web";
  in.sessions = std::make_shared<const web::SessionCodec>(web::SessionKey::generate());
  in.state = http_server::AppState{pool, task_manager::MyTaskManager::create()};
  web::ServerOptions opt;
  opt.workers = workers;
  auto server = std::make_shared<web::Server>(opt, [in] { return http_server::make_app(in); });
  if (auto ec = server->bind("127.0.0.1", port)) {
    std::fprintf(stderr, "bind failed: %s\n", ec.message().c_str());
    return 1;
  }
  std::printf("token %s\n", token.c_str());
  std::fflush(stdout);
  net::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([server](auto, int) { server->stop(false); });
  net::co_spawn(io, server->run(), [](std::exception_ptr) {});
  io.restart();
  io.run();
  std::fprintf(stderr, "token lookups in the database: %llu\n",
               static_cast<unsigned long long>(http_server_units::auth_middleware::auth_cache().lookups()));
  run(io, server_pool.execute("DROP DATABASE `" + name + "`"));
  return 0;
}
