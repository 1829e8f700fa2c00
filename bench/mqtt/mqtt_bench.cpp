// Commands through the MQTT link of the real binary against a plain libmosquitto echo client on the
// same broker: 10,000 get_device_tasks commands back to back (commands/s, latency from publish to reply),
// then 100 commands/s for 5 s (p50/p99); then a mixed load over the database cores (get_device_schedules of
// one of 50 devices, the first page of get_report_records over 2,000 rows, task_scheduler_query of one
// device with a running loop) at 200 commands/s for 30 s (MIXED_SECONDS), next to the echo client at the
// same pace, counting lost replies.
//
//   build-rel/bench/mqtt_bench [path/to/brisvane]
// Broker: BRISVANE_TEST_MQTT_HOST/_PORT (default 127.0.0.1:1883). Database: BRISVANE_TEST_MYSQL_*.
#include "mysql_process/db.h"
#include "mysql_process/mysql_process.h"
#include "pub_vars/run_params.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <mosquitto.h>

#include <signal.h>
#include <sys/prctl.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// One connection with the library's own network thread.
class Client {
 public:
  using Handler = void (*)(Client&, const mosquitto_message*);
  Client(const std::string& id, const std::string& host, int port, Handler handler, void* user = nullptr)
      : handler_(handler), user_(user) {
    mosq_ = mosquitto_new(id.c_str(), true, this);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* obj, int rc) {
      auto* c = static_cast<Client*>(obj);
      std::lock_guard lock(c->m_);
      c->connack_ = rc;
      c->cv_.notify_all();
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* obj, int, int, const int*) {
      auto* c = static_cast<Client*>(obj);
      std::lock_guard lock(c->m_);
      ++c->subacks_;
      c->cv_.notify_all();
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* obj, const mosquitto_message* msg) {
      auto* c = static_cast<Client*>(obj);
      if (c->handler_) c->handler_(*c, msg);
    });
    if (mosquitto_connect(mosq_, host.c_str(), port, 60) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(mosq_) != 0)
      throw std::runtime_error("cannot connect to the broker " + host + ":" + std::to_string(port));
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return connack_ >= 0; }) || connack_ != 0)
      throw std::runtime_error("broker refused the connection");
  }
  ~Client() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
  }
  void subscribe(const std::string& topic) {
    int before;
    {
      std::lock_guard lock(m_);
      before = subacks_;
    }
    mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 2);
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return subacks_ > before; });
  }
  void publish(const std::string& topic, const void* data, int len) {
    int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), len, data, 2, false);
    if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(std::string("publish: ") + mosquitto_strerror(rc));
  }
  void* user() const { return user_; }

 private:
  mosquitto* mosq_ = nullptr;
  Handler handler_;
  void* user_;
  std::mutex m_;
  std::condition_variable cv_;
  int connack_ = -1;
  int subacks_ = 0;
};

// Latencies by cookie, filled by the driver's receive thread.
struct Run {
  std::vector<Clock::time_point> sent, received;
  std::atomic<std::size_t> replies{0};
  std::mutex m;
  std::condition_variable cv;
};

long cookie_of(const char* p, int len) {
  std::string s(p, static_cast<std::size_t>(len));
  auto pos = s.rfind("\"cookie\":");
  if (pos == std::string::npos) return -1;
  return std::strtol(s.c_str() + pos + 9, nullptr, 10);
}

void on_reply(Client& c, const mosquitto_message* msg) {
  auto* run = static_cast<Run*>(c.user());
  long k = cookie_of(static_cast<const char*>(msg->payload), msg->payloadlen);
  if (k < 0 || static_cast<std::size_t>(k) >= run->received.size()) return;
  run->received[static_cast<std::size_t>(k)] = Clock::now();
  if (++run->replies == run->received.size()) run->cv.notify_all();
}

struct Figures {
  double per_second = 0, p50_ms = 0, p99_ms = 0;
  std::size_t answered = 0;
};

// `count` commands, `interval` apart (zero: back to back); `payload_of(i)` carries the cookie i.
Figures drive_payloads(Client& tx, Client& rx, const std::string& down, std::size_t count,
                       std::chrono::microseconds interval, const std::function<std::string(std::size_t)>& payload_of,
                       std::chrono::seconds wait = std::chrono::seconds(120)) {
  auto* run = static_cast<Run*>(rx.user());
  run->sent.assign(count, {});
  run->received.assign(count, {});
  run->replies = 0;
  auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    if (interval.count() > 0) std::this_thread::sleep_until(start + interval * static_cast<long>(i));
    std::string payload = payload_of(i);
    run->sent[i] = Clock::now();
    tx.publish(down, payload.data(), static_cast<int>(payload.size()));
  }
  {
    std::unique_lock lock(run->m);
    run->cv.wait_for(lock, wait, [&] { return run->replies.load() == count; });
  }
  Figures f;
  std::vector<double> lat;
  Clock::time_point last = start;
  for (std::size_t i = 0; i < count; ++i) {
    if (run->received[i] == Clock::time_point{}) continue;
    lat.push_back(std::chrono::duration<double, std::milli>(run->received[i] - run->sent[i]).count());
    last = std::max(last, run->received[i]);
  }
  f.answered = lat.size();
  if (lat.empty()) return f;
  std::sort(lat.begin(), lat.end());
  f.p50_ms = lat[lat.size() / 2];
  f.p99_ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  f.per_second = static_cast<double>(lat.size()) / std::chrono::duration<double>(last - start).count();
  return f;
}

Figures drive(Client& tx, Client& rx, const std::string& down, std::size_t count, std::chrono::microseconds interval,
              const std::string& command, std::chrono::seconds wait = std::chrono::seconds(120)) {
  auto payload_of = [&](std::size_t i) {
    return "{\"cmd\":\"" + command + "\",\"extra\":{},\"cookie\":" + std::to_string(i) + "}";
  };
  return drive_payloads(tx, rx, down, count, interval, payload_of, wait);
}

constexpr int MIXED_DEVICES = 50;
constexpr int MIXED_REPORTS = 2000;

// One command of the mixed load: a device's schedules, the first report page, a device's scheduler status.
std::string mixed_payload(std::size_t i) {
  const std::string device = "BENCH" + std::to_string(i / 3 % MIXED_DEVICES);
  const std::string cookie = ",\"cookie\":" + std::to_string(i) + "}";
  switch (i % 3) {
    case 0:
      return R"({"cmd":"get_device_schedules","extra":{"deviceId":")" + device + "\"}" + cookie;
    case 1:
      return R"({"cmd":"get_report_records","extra":{})" + cookie;
    default:
      return R"({"cmd":"task_scheduler_query","extra":{},"data":{"deviceId":")" + device + "\"}" + cookie;
  }
}

// The props text of a bench device: five disabled blocks (its loop runs and never starts a test).
std::string bench_props(int device) {
  std::string props = "[";
  for (int b = 0; b < 5; ++b) {
    const std::string hour = (8 + b < 10 ? "0" : "") + std::to_string(8 + b);
    props += std::string(b ? "," : "") + "{\"enabled\":false,\"end_time\":\"" + hour + ":50\",\"schedule_id\":\"s" +
             std::to_string(device) + "-" + std::to_string(b) + "\",\"script_name\":\"demo.air\",\"start_time\":\"" +
             hour + ":00\"}";
  }
  return props + "]";
}

// Each statement's text and values are named before its co_await (GCC 12 and coroutine temporaries).
boost::asio::awaitable<void> seed_rows(brisvane::db::DbPool pool) {
  std::string clear_devices = "DELETE FROM phone_info WHERE deviceId LIKE 'BENCH%'";
  (void)co_await pool.execute(std::move(clear_devices));
  std::string clear_reports = "DELETE FROM report_records WHERE device_id LIKE 'BENCH%'";
  (void)co_await pool.execute(std::move(clear_reports));
  for (int d = 0; d < MIXED_DEVICES; ++d) {
    std::string id = "BENCH" + std::to_string(d);
    std::string sql = "INSERT INTO phone_info (deviceId, deviceSn, props) VALUES (?, ?, ?)";
    brisvane::db::Params values{id, id, bench_props(d)};
    (void)co_await pool.execute(std::move(sql), std::move(values));
  }
  for (int r = 0; r < MIXED_REPORTS; ++r) {
    std::string sql =
        "INSERT INTO report_records (device_id, script_name, serial, report_type, content) VALUES (?, ?, ?, ?, ?)";
    std::string content = "{\"note\":\"bench row\",\"step\":" + std::to_string(r) + "}";
    brisvane::db::Params values{"BENCH" + std::to_string(r % MIXED_DEVICES), std::string("demo.air"),
                                "S" + std::to_string(r), std::string("progress"), content};
    (void)co_await pool.execute(std::move(sql), std::move(values));
  }
}

boost::asio::awaitable<void> seed_database(brisvane::SRunParam params) {
  auto pool = co_await brisvane::mysql_process::connect_to_mysql(params);
  if (!pool) throw std::runtime_error("cannot open the bench database");
  co_await seed_rows(*pool);
}

// Bench devices and report rows, written through the service's own pool code into its database.
void seed_mixed_load(const std::string& host, const std::string& port, const std::string& db_name) {
  namespace net = boost::asio;
  brisvane::SRunParam params;
  params.mysql_host = host;
  params.mysql_port = std::stoi(port);
  params.mysql_user = env_or("BRISVANE_TEST_MYSQL_USER", "root");
  params.mysql_password = env_or("BRISVANE_TEST_MYSQL_PASSWORD", "");
  params.mysql_db = db_name;
  net::io_context io;
  auto guard = net::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto done = net::co_spawn(io, seed_database(params), net::use_future);
  std::exception_ptr error;
  try {
    done.get();
  } catch (...) {
    error = std::current_exception();
  }
  guard.reset();
  io.stop();
  runner.join();
  if (error) std::rethrow_exception(error);
}

void on_echo(Client& c, const mosquitto_message* msg) {
  auto* up = static_cast<std::string*>(c.user());
  c.publish(*up, msg->payload, msg->payloadlen);
}

void print(const char* what, const Figures& f, std::size_t count) {
  std::printf("%-38s %6zu/%zu answered  %9.0f /s  p50 %7.2f ms  p99 %7.2f ms\n", what, f.answered, count, f.per_second,
              f.p50_ms, f.p99_ms);
}

}  // namespace

int main(int argc, char** argv) {
  mosquitto_lib_init();
  const std::string binary =
      fs::absolute(argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path().parent_path() / "brisvane").string();
  const std::string host = env_or("BRISVANE_TEST_MQTT_HOST", "127.0.0.1");
  const int port = std::stoi(env_or("BRISVANE_TEST_MQTT_PORT", "1883"));
  std::mt19937_64 rng{std::random_device{}()};
  const std::string id = std::to_string(1000000000 + rng() % 8999999999ull);
  const std::string up = "qorn/" + id + "/up", down = "qorn/" + id + "/down";

  // The real service in a fresh working directory with its config.ini and logging.
  auto work = fs::temp_directory_path() / ("brisvane_mqtt_bench_" + id);
  fs::create_directories(work);
  {
    std::ofstream ini(work / "config.ini");
    ini << "[misc]\nmy_id=" << id << "\n[tcp]\nhostip=127.0.0.1\nhostport=" << 20000 + rng() % 20000
        << "\n[depends]\nmqtt_server_addr=" << host << ":" << port << "\n[task]\nautostart=false\n[mysql]\nhost="
        << env_or("BRISVANE_TEST_MYSQL_HOST", "127.0.0.1") << "\nport=" << env_or("BRISVANE_TEST_MYSQL_PORT", "3306")
        << "\nuser=" << env_or("BRISVANE_TEST_MYSQL_USER", "root")
        << "\npassword=" << env_or("BRISVANE_TEST_MYSQL_PASSWORD", "") << "\ndb=brisvane_mqtt_bench\n";
  }
  // The child gets SIGKILL when this process dies (PDEATHSIG), so a crash leaves no service behind.
  pid_t pid = -1;
  {
    const std::string dir = work.string(), out = (work / "stdout.log").string();
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent || ::chdir(dir.c_str()) != 0) ::_exit(127);
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) ::_exit(127);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::signal(SIGPIPE, SIG_DFL);
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid < 0) {
      std::fprintf(stderr, "cannot start %s\n", binary.c_str());
      return 1;
    }
  }
  int rc = 0;
  try {
    Run run;
    Client rx("bench-rx-" + id, host, port, &on_reply, &run);
    Client tx("bench-tx-" + id, host, port, nullptr);
    rx.subscribe(up);
    // Wait until the link answers.
    bool ready = false;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!ready && Clock::now() < deadline) {
      ready = drive(tx, rx, down, 1, std::chrono::microseconds(0), "get_device_tasks", std::chrono::seconds(1)).answered == 1;
    }
    if (!ready) throw std::runtime_error("the service did not answer (see " + work.string() + "/logs/run.log)");

    // The broker's own ceiling: an echo client that answers every message on its own connection.
    std::string echo_up = "bench/" + id + "/echo_up", echo_down = "bench/" + id + "/echo_down";
    Client echo("bench-echo-" + id, host, port, &on_echo, &echo_up);
    echo.subscribe(echo_down);
    Run echo_run;
    Client echo_rx("bench-echo-rx-" + id, host, port, &on_reply, &echo_run);
    echo_rx.subscribe(echo_up);

    constexpr std::size_t N = 10000;
    std::printf("MQTT commands, broker %s:%d, %zu back to back then 100/s for 5 s\n", host.c_str(), port, N);
    auto echo_burst = drive(tx, echo_rx, echo_down, N, std::chrono::microseconds(0), "echo");
    auto link_burst = drive(tx, rx, down, N, std::chrono::microseconds(0), "get_device_tasks");
    print("echo client, back to back", echo_burst, N);
    print("brisvane get_device_tasks, back to back", link_burst, N);
    std::printf("ratio brisvane/echo: %.2f\n", echo_burst.per_second > 0 ? link_burst.per_second / echo_burst.per_second : 0);
    auto echo_paced = drive(tx, echo_rx, echo_down, 500, std::chrono::microseconds(10000), "echo");
    auto link_paced = drive(tx, rx, down, 500, std::chrono::microseconds(10000), "get_device_tasks");
    print("echo client, 100/s", echo_paced, 500);
    print("brisvane get_device_tasks, 100/s", link_paced, 500);
    if (link_burst.answered != N || link_paced.answered != 500) rc = 2;

    // Mixed load over the database cores at 200/s.
    seed_mixed_load(env_or("BRISVANE_TEST_MYSQL_HOST", "127.0.0.1"), env_or("BRISVANE_TEST_MYSQL_PORT", "3306"),
                    "brisvane_mqtt_bench");
    auto start_loops = [](std::size_t i) {
      return R"({"cmd":"task_scheduler_start","extra":{},"data":{},"cookie":)" + std::to_string(i) + "}";
    };
    if (drive_payloads(tx, rx, down, 1, std::chrono::microseconds(0), start_loops).answered != 1)
      throw std::runtime_error("task_scheduler_start was not answered");
    const std::size_t seconds = std::stoul(env_or("MIXED_SECONDS", "30"));
    const std::size_t M = seconds * 200;
    std::printf("mixed load, %zu commands at 200/s (%zu s): get_device_schedules / get_report_records / "
                "task_scheduler_query\n", M, seconds);
    auto echo_mixed = drive_payloads(tx, echo_rx, echo_down, M, std::chrono::microseconds(5000), mixed_payload);
    auto link_mixed = drive_payloads(tx, rx, down, M, std::chrono::microseconds(5000), mixed_payload);
    print("echo client, mixed 200/s", echo_mixed, M);
    print("brisvane mixed, 200/s", link_mixed, M);
    std::printf("lost replies: brisvane %zu, echo %zu; p99 target 50 ms: %s\n", M - link_mixed.answered,
                M - echo_mixed.answered, link_mixed.p99_ms < 50 && link_mixed.answered == M ? "met" : "NOT met");
    if (link_mixed.answered != M) rc = 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mqtt_bench: %s\n", e.what());
    rc = 1;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::error_code ec;
  if (rc == 0) fs::remove_all(work, ec);
  mosquitto_lib_cleanup();
  return rc;
}
