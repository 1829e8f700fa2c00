// scripts/add_admin.sh against the test MariaDB: the administrator it adds signs in to the real
// binary and may use private routes; a second run resets the password and ends the earlier session
// without a second row; bad input, and a password column that would not keep the whole hash, are
// refused without a change, or, on a table without transactions, reported as the change it made.
#include "support/db_fixture.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/service_process.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

extern char** environ;

namespace brisvane::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string SCRIPT = BRISVANE_SOURCE_DIR "/scripts/add_admin.sh";

struct ScriptRun {
  int status = -1;     // exit code; -1 when it did not end in time
  std::string output;  // stdout and stderr together
};

// Runs the script with `stdin_text` as its standard input (a file, so it is no terminal) and, when
// `bin_first` is set, that folder ahead of PATH.
ScriptRun run_script(const fs::path& dir, const fs::path& config, const std::string& account,
                     const std::string& stdin_text, const fs::path& bin_first = {}) {
  fs::create_directories(dir);
  const std::string in = (dir / "stdin.txt").string();
  const std::string out = (dir / "output.txt").string();
  write_file(in, stdin_text);
  std::vector<std::string> args{"/bin/bash", SCRIPT, "--config", config.string(), "--", account};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts;
  for (char** e = environ; *e; ++e) {
    std::string pair = *e;
    if (!bin_first.empty() && pair.rfind("PATH=", 0) == 0) pair = "PATH=" + bin_first.string() + ":" + pair.substr(5);
    env_texts.push_back(std::move(pair));
  }
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ScriptRun run;
  if (rc != 0) {
    run.output = "cannot start bash";
    return run;
  }
  int wstatus = 0;
  bool ended = wait_until([&] { return ::waitpid(pid, &wstatus, WNOHANG) == pid; }, std::chrono::seconds(60));
  if (!ended) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &wstatus, 0);
  } else if (WIFEXITED(wstatus)) {
    run.status = WEXITSTATUS(wstatus);
  }
  run.output = read_file(out);
  return run;
}

const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// The first `name` on PATH that is an executable file; empty when there is none.
fs::path find_on_path(const std::string& name) {
  std::string path = env_or("PATH", "/usr/bin:/bin");
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    fs::path candidate = fs::path(path.substr(start, end - start)) / name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// A folder with a `mariadb` that runs the real client in a session without strict mode, as on a
// server whose global sql_mode has none (the shared test server's global setting stays as it is).
fs::path lax_client_bin(const fs::path& dir) {
  const fs::path real = find_on_path("mariadb");
  if (real.empty()) throw std::runtime_error("no mariadb client on PATH");
  const fs::path bin = dir / "lax-bin";
  const std::string client = "'" + real.string() + "'";
  // --defaults-file must stay the first option.
  write_file(bin / "mariadb", "#!/bin/sh\n"
                              "case \"$1\" in --defaults-file=*)\n"
                              "  first=$1; shift\n"
                              "  exec " + client + " \"$first\" \"--init-command=SET SESSION sql_mode=''\" \"$@\" ;;\n"
                              "esac\n"
                              "exec " + client + " \"$@\"\n");
  fs::permissions(bin / "mariadb", fs::perms::owner_all);
  return bin;
}

class AddAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("brisvane-add-admin-" + random_id());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A config.ini for the script and the service alike.
  std::string config_text(const std::string& db, std::uint16_t port) const {
    return "[tcp]\nhostip=127.0.0.1\nhostport=" + std::to_string(port) + "\n" + test_mysql_section(db) +
           "\n[depends]\nmqtt_server_addr=" + env_or("BRISVANE_TEST_MQTT_HOST", "127.0.0.1") + ":" +
           env_or("BRISVANE_TEST_MQTT_PORT", "1883") + "\n[task]\nautostart=false\n";
  }
  fs::path write_config(const std::string& text) const {
    fs::path p = dir_ / "work" / "config.ini";
    write_file(p, text);
    return p;
  }
  ScriptRun run(const fs::path& config, const std::string& account, const std::string& stdin_text,
                const fs::path& bin_first = {}) const {
    return run_script(dir_ / "run", config, account, stdin_text, bin_first);
  }

  fs::path dir_;
};

HttpReply login(std::uint16_t port, const std::string& account, const std::string& password) {
  return http_request("127.0.0.1", port, "POST", "/login", {{"Content-Type", "application/json"}},
                      json{{"accountNo", account}, {"password", password}}.dump());
}

bool private_route_works(std::uint16_t port, const std::string& token) {
  auto reply = http_request("127.0.0.1", port, "GET", "/user/get", {{"Authorization", token}});
  return reply.status == 200 && reply.body.find("无效的用户token") == std::string::npos;
}

TEST_F(AddAdmin, TheAdministratorSignsInAndASecondRunResetsThePassword) {
  TestDatabase db;
  const std::uint16_t port = free_tcp_port();
  const std::string text = config_text(db.name(), port);
  const fs::path config = write_config(text);
  const std::string account = "first.admin@site-1";
  const std::string first = "correct horse \"battery\" \\ staple";
  const std::string second = "second-Pass;#9";

  auto added = run(config, account, first + "\n");
  ASSERT_EQ(added.status, 0) << added.output;
  EXPECT_NE(added.output.find("http://127.0.0.1:" + std::to_string(port) + "/web"), std::string::npos)
      << added.output;
  EXPECT_NE(added.output.find(account), std::string::npos) << added.output;
  auto row = db.query_strings("SELECT role, password, token FROM users WHERE userNo = '" + account + "'");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], "9");
  EXPECT_EQ(row[0][1].rfind("$y$", 0), 0u) << "a yescrypt hash";
  EXPECT_EQ(row[0][2], "NULL");
  EXPECT_EQ(added.output.find(first), std::string::npos) << "the password is never printed";
  EXPECT_EQ(added.output.find(row[0][1]), std::string::npos) << "nor its hash";

  ServiceOptions o;
  o.config_ini = text;
  o.env["VORN_ENV"] = "dev";
  o.fake_bin_first = true;
  ServiceProcess svc(o);
  ASSERT_TRUE(svc.wait_for_port(port, std::chrono::seconds(30)));

  auto signed_in = login(port, account, first);
  ASSERT_EQ(signed_in.status, 200u) << signed_in.body;
  json body = json::parse(signed_in.body);
  EXPECT_EQ(body["role"], "9") << signed_in.body;
  const std::string old_token = body.value("userToken", "");
  ASSERT_FALSE(old_token.empty()) << signed_in.body;
  EXPECT_TRUE(private_route_works(port, old_token));

  // The same run against the running service: a reset, not a second account.
  auto reset = run(svc.work_dir() / "config.ini", account, second + "\n");
  ASSERT_EQ(reset.status, 0) << reset.output;
  EXPECT_EQ(db.query_strings("SELECT COUNT(*) FROM users")[0][0], "1");
  EXPECT_TRUE(wait_until([&] { return !private_route_works(port, old_token); }, std::chrono::seconds(10)))
      << "the earlier session ends";

  // Both refusals wait out the service's delay at the same time.
  auto old_password = std::async(std::launch::async, [&] { return login(port, account, first); });
  auto wrong_password = std::async(std::launch::async, [&] { return login(port, account, second + "x"); });
  EXPECT_EQ(old_password.get().status, 401u);
  EXPECT_EQ(wrong_password.get().status, 401u);
  auto again = login(port, account, second);
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_TRUE(private_route_works(port, json::parse(again.body).value("userToken", "")));
}

struct Refusal {
  const char* name;
  std::string account;
  std::string stdin_text;
  std::string config_change;  // appended to config.ini (a later key wins)
  std::string message;
};

TEST_F(AddAdmin, RefusesBadInputAndWritesNothing) {
  TestDatabase db;
  const std::string text = config_text(db.name(), free_tcp_port());
  const std::vector<Refusal> cases = {
      {"space in account", "two words", "pw\n", "", "invalid account name"},
      {"quote in account", "x'; DROP TABLE users; --", "pw\n", "", "invalid account name"},
      {"account too long", std::string(33, 'a'), "pw\n", "", "invalid account name"},
      {"empty account", "", "pw\n", "", "invalid account name"},
      {"empty password", "admin", "\n", "", "empty password refused"},
      {"no password at all", "admin", "", "", "empty password refused"},
      {"control character", "admin", "pw\rx\n", "", "control character"},
      {"database name", "admin", "pw\n", "[mysql]\ndb=a`b\n", "not a plain name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(write_config(text + c.config_change), c.account, c.stdin_text);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
  EXPECT_EQ(db.query_strings("SELECT COUNT(*) FROM users")[0][0], "0");
}

TEST_F(AddAdmin, AsksForAFirstStartWhenTheServiceMadeNoTablesYet) {
  TestDatabase empty(TestDatabase::Schema::Empty);
  auto r = run(write_config(config_text(empty.name(), free_tcp_port())), "admin", "pw\n");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("run scripts/run.sh once first"), std::string::npos) << r.output;
  EXPECT_TRUE(empty.query_strings("SHOW TABLES").empty());
}

struct FailedWrite {
  const char* name;
  std::vector<std::string> setup;  // run in the test's database before the script
  std::vector<std::string> messages;
};

// A hash cut to the 64 characters of the column the script's session finds (a server without strict
// mode only warns) would lock the account out for good: the script refuses, and the row stays as it
// was. So it does when the server refuses the write, and neither failure shows the hash.
TEST_F(AddAdmin, RefusesToStoreACutHashAndChangesNothing) {
  // Triggers before both writes of the script's INSERT ... ON DUPLICATE KEY UPDATE.
  auto before_writes = [](const std::string& name, const std::string& action) {
    std::vector<std::string> sql;
    for (const std::string event : {"INSERT", "UPDATE"})
      sql.push_back("CREATE TRIGGER " + name + "_" + event + " BEFORE " + event + " ON users FOR EACH ROW " + action);
    return sql;
  };
  const std::vector<FailedWrite> cases = {
      {"the column of an older schema",
       {"ALTER TABLE users MODIFY password VARCHAR(64) NOT NULL"},
       {"the users.password column of database ",
        " holds 64 characters, the hash needs 73: start the service once (scripts/run.sh), it widens the column; "
        "nothing was changed"}},
      {"a trigger that cuts the value on its way",
       before_writes("cut", "SET NEW.password = LEFT(NEW.password, 64)"),
       {"the users.password column of database ", " did not keep the whole hash for ",
        " (64 characters stored, 73 written; see the column's type and the table's triggers); nothing was changed"}},
      {"a write the server refuses",
       before_writes("refuse", "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'writes to users refused'"),
       {"cannot write the account to ", "writes to users refused"}},
  };
  const fs::path lax_bin = lax_client_bin(dir_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase db;
    db.exec("INSERT INTO users (userNo, userName, password, token, role) "
            "VALUES ('admin', 'Admin', '0123456789abcdef0123456789abcdef', 'old-token', '0')");
    db.exec("INSERT INTO login_attempts (userNo, ip, success) VALUES ('admin', '127.0.0.1', 0)");
    for (const auto& sql : c.setup) db.exec(sql);
    const std::string snapshot =
        "SELECT userNo, userName, password, token, role, modifyTime FROM users ORDER BY userNo";
    const auto before = db.query_strings(snapshot);
    const fs::path config = write_config(config_text(db.name(), free_tcp_port()));
    for (const char* account : {"admin", "new-admin"}) {
      SCOPED_TRACE(account);
      auto r = run(config, account, "long enough passphrase\n", lax_bin);
      EXPECT_EQ(r.status, 1) << r.output;
      for (const auto& m : c.messages) EXPECT_NE(r.output.find(m), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("next: open"), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("$y$"), std::string::npos) << "the hash is never printed: " << r.output;
      EXPECT_EQ(db.query_strings(snapshot), before);
      EXPECT_EQ(db.query_strings("SELECT COUNT(*) FROM login_attempts WHERE deleted = 0")[0][0], "1");
    }
  }
}

// Without transactions the cut row stays written: the script says so, names the engine and the
// cut, and still clears no failed attempt and shows no hash.
TEST_F(AddAdmin, SaysTheRowWasChangedWhenATableWithoutTransactionsKeptACutHash) {
  const fs::path lax_bin = lax_client_bin(dir_);
  for (const std::string engine : {"MyISAM", "Aria"}) {
    SCOPED_TRACE(engine);
    TestDatabase db;
    for (const std::string table : {"users", "login_attempts"}) db.exec("ALTER TABLE " + table + " ENGINE = " + engine);
    db.exec("INSERT INTO users (userNo, userName, password, token, role) "
            "VALUES ('admin', 'Admin', '0123456789abcdef0123456789abcdef', 'old-token', '0')");
    db.exec("INSERT INTO login_attempts (userNo, ip, success) VALUES ('admin', '127.0.0.1', 0)");
    for (const std::string event : {"INSERT", "UPDATE"})
      db.exec("CREATE TRIGGER cut_" + event + " BEFORE " + event +
              " ON users FOR EACH ROW SET NEW.password = LEFT(NEW.password, 64)");
    const fs::path config = write_config(config_text(db.name(), free_tcp_port()));
    for (const char* account : {"admin", "new-admin"}) {
      SCOPED_TRACE(account);
      auto r = run(config, account, "long enough passphrase\n", lax_bin);
      EXPECT_EQ(r.status, 1) << r.output;
      const std::vector<std::string> messages = {
          "the users table of database " + db.name() + " is " + engine + ", which has no transactions",
          "the row of " + std::string(account) + " was changed and could not be undone",
          "kept 64 of the hash's 73 characters, so this password will not sign in",
          "fix the users.password column's type or the table's triggers, then run this again"};
      for (const auto& m : messages)
        EXPECT_NE(r.output.find(m), std::string::npos) << m << "\n" << r.output;
      EXPECT_EQ(r.output.find("nothing was changed"), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("next: open"), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("$y$"), std::string::npos) << "the hash is never printed: " << r.output;
      auto row = db.query_strings("SELECT role, token, CHAR_LENGTH(password) FROM users WHERE userNo = '" +
                                  std::string(account) + "'");
      EXPECT_EQ(row, (std::vector<std::vector<std::string>>{{"9", "NULL", "64"}}));
      EXPECT_EQ(db.query_strings("SELECT COUNT(*) FROM login_attempts WHERE deleted = 0")[0][0], "1");
    }
  }
}

}  // namespace
}  // namespace brisvane::test
