// A bench server: the HTTP server in process over a fresh database seeded with 1,000 devices of
// 10 schedule blocks each and one user whose token is printed. Stops on SIGTERM and drops the database.
//   schedules_bench_server PORT   (database from BRISVANE_TEST_MYSQL_*)
#include "http_server/http_server.h"
#include "mysql_process/mysql_process.h"
#include "pub_func/pub_func.h"
#include "pub_vars/run_params.h"
#include "pub_vars/runtime.h"
#include "task_manager/task_manager.h"
#include "task_scheduler/task_scheduler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <iostream>
#include <unistd.h>

namespace net = boost::asio;
using namespace brisvane;

namespace {

std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

net::awaitable<void> run(std::uint16_t port, std::string db_name) {
  SRunParam params;
  params.mysql_host = env("BRISVANE_TEST_MYSQL_HOST", "127.0.0.1");
  params.mysql_port = std::stoi(env("BRISVANE_TEST_MYSQL_PORT", "3306"));
  params.mysql_user = env("BRISVANE_TEST_MYSQL_USER", "root");
  params.mysql_password = env("BRISVANE_TEST_MYSQL_PASSWORD", "");
  params.mysql_db = db_name;
  params.hostip = "127.0.0.1";
  params.hostport = port;
  RUN_PARAMS().write([&](SRunParam& p) {
    p = params;
    return 0;
  });
  auto pool = co_await mysql_process::connect_to_mysql(params);
  if (!pool) {
    std::cerr << "database connection failed\n";
    std::exit(2);
  }
  for (int batch = 0; batch < 10; ++batch) {
    std::string sql = "INSERT INTO phone_info (deviceId, deviceSn, props) VALUES ";
    db::Params values;
    for (int d = batch * 100; d < batch * 100 + 100; ++d) {
      char id[16];
      std::snprintf(id, sizeof id, "dev%04d", d);
      nlohmann::json blocks = nlohmann::json::array();
      for (int b = 0; b < 10; ++b) {
        char sid[40];
        std::snprintf(sid, sizeof sid, "%04d%028d", d, b);
        blocks.push_back({{"schedule_id", sid}, {"script_name", "demo.air"}, {"enabled", true},
                          {"start_time", std::to_string(b) + ":00"}, {"end_time", std::to_string(b) + ":50"},
                          {"max_occupied_minutes", 30}});
      }
      sql += d == batch * 100 ? "(?, ?, ?)" : ", (?, ?, ?)";
      values.emplace_back(std::string(id));
      values.emplace_back(std::string(id));
      values.emplace_back(blocks.dump());
    }
    co_await pool->execute(std::move(sql), std::move(values));
  }
  const std::string token = "PELLARbenchbenchbenchbenchbenchbench";
  std::string user_sql = "INSERT INTO users (userNo, userName, password, role, token) VALUES (?, ?, ?, ?, ?)";
  db::Params user{std::string("bench"), std::string("bench"), std::string("x"), std::string("9"),
                  pub_func::token_digest(token)};
  co_await pool->execute(std::move(user_sql), std::move(user));
  auto tasks = task_manager::MyTaskManager::create(std::make_shared<brisvane::task_scheduler::TaskScheduler>());
  {
    std::unique_lock lock(tasks->rw_lock);
    tasks->db_pool = *pool;
  }
  std::cout << "READY " << token << std::endl;
  auto result = co_await http_server::start_http_server(*pool, tasks);
  if (result) std::cerr << "server: " << *result << "\n";
  std::string drop = "DROP DATABASE `" + db_name + "`";
  co_await pool->execute(std::move(drop));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: schedules_bench_server PORT\n";
    return 1;
  }
  net::io_context io;
  std::string db_name = "brisvane_bench_" + std::to_string(::getpid());
  net::co_spawn(io, run(static_cast<std::uint16_t>(std::stoi(argv[1])), db_name), [](std::exception_ptr ep) {
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        std::cerr << "bench server failed: " << e.what() << "\n";
      }
    }
  });
  io.run();
  return 0;
}
