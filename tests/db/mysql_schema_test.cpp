#include "logs/logs.h"
#include "mysql_process/mysql_process.h"
#include "support/db_fixture.h"
#include "support/files.h"
#include "support/mqtt_broker.h"
#include "support/service_process.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

namespace brisvane {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Collects the records written while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { logs::add_sink(sink_); }
  ~LogCapture() { logs::remove_sink(sink_); }
  std::vector<std::string> lines(spdlog::level::level_enum at_least = spdlog::level::debug) const {
    std::lock_guard lock(sink_->records_mutex);
    std::vector<std::string> out;
    for (auto& [level, text] : sink_->records) {
      if (level >= at_least) out.push_back(text);
    }
    return out;
  }
  std::string all() const {
    std::string out;
    for (auto& l : lines()) out += l + "\n";
    return out;
  }
  bool has(const std::string& text) const {
    auto l = lines();
    return std::find(l.begin(), l.end(), text) != l.end();
  }
  void clear() {
    std::lock_guard lock(sink_->records_mutex);
    sink_->records.clear();
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex records_mutex;
    std::vector<std::pair<spdlog::level::level_enum, std::string>> records;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(records_mutex);
      records.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

std::optional<db::DbPool> start(const SRunParam& settings) {
  return test::run_coro(mysql_process::connect_to_mysql(settings));
}

Rows columns_of(const test::TestDatabase& db) {
  return db.query_strings(
      "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, IFNULL(COLUMN_DEFAULT, '-'), EXTRA, COLUMN_COMMENT "
      "FROM information_schema.columns WHERE table_schema = DATABASE() ORDER BY TABLE_NAME, ORDINAL_POSITION");
}

Rows indexes_of(const test::TestDatabase& db) {
  return db.query_strings(
      "SELECT TABLE_NAME, INDEX_NAME, NON_UNIQUE, INDEX_TYPE, "
      "GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX SEPARATOR ',') FROM information_schema.statistics "
      "WHERE table_schema = DATABASE() GROUP BY TABLE_NAME, INDEX_NAME, NON_UNIQUE, INDEX_TYPE "
      "ORDER BY TABLE_NAME, INDEX_NAME");
}

Rows sorted(Rows rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The tables as the service defines them, in the form information_schema reports ("-": no default).
const Rows EXPECTED_COLUMNS = {
    {"users", "id", "int(11)", "NO", "-", "auto_increment", ""},
    {"users", "userNo", "varchar(32)", "NO", "-", "", "用户登录名"},
    {"users", "userName", "varchar(32)", "NO", "-", "", "用户姓名"},
    // Widened by the last migration (salted hashes); created as VARCHAR(64) '用户密码md5值'.
    {"users", "password", "varchar(255)", "NO", "-", "", "用户密码哈希值"},
    {"users", "token", "varchar(128)", "YES", "NULL", "", "用户token"},
    {"users", "role", "set('0','1','9')", "YES", "'0'", "", "用户角色：0-普通web用户，1-设备连接用户，9-超级管理用户"},
    {"users", "modifyTime", "timestamp", "YES", "current_timestamp()", "on update current_timestamp()", ""},
    {"records", "id", "int(11)", "NO", "-", "auto_increment", ""},
    {"records", "userNo", "varchar(32)", "NO", "-", "", ""},
    {"records", "loginResult", "tinyint(4)", "NO", "0", "", ""},
    {"records", "loginTime", "timestamp", "YES", "current_timestamp()", "on update current_timestamp()", ""},
    {"records", "loginIp", "varchar(24)", "NO", "''", "", "登录IP和端口，格式ip:port"},
    {"phone_info", "id", "int(11)", "NO", "-", "auto_increment", ""},
    {"phone_info", "deviceId", "varchar(32)", "YES", "NULL", "", "设备唯一id"},
    {"phone_info", "deviceName", "varchar(64)", "YES", "NULL", "", "设备名称"},
    {"phone_info", "deviceSn", "varchar(32)", "NO", "-", "", "设备SN"},
    {"phone_info", "displayCaption", "varchar(32)", "YES", "NULL", "", "设备标题，用于显示"},
    {"phone_info", "tags", "varchar(512)", "YES", "NULL", "", "设备标签，采用json数组格式，用于业务流程"},
    {"phone_info", "props", "varchar(8192)", "YES", "NULL", "", "属性json串，暂时存放了设备关联的任务计划，后续要分开"},
    {"phone_info", "ipAddress", "varchar(32)", "YES", "NULL", "", "设备ipv4地址端口号，格式为ip:port"},
    {"phone_info", "status", "int(11)", "YES", "0", "", "0:离线 1:在线"},
    {"phone_info", "createTime", "timestamp", "NO", "current_timestamp()", "", ""},
    {"phone_info", "modifyTime", "timestamp", "YES", "current_timestamp()", "on update current_timestamp()", ""},
    {"scripts_props", "id", "int(11)", "NO", "-", "auto_increment", ""},
    {"scripts_props", "scriptId", "varchar(32)", "YES", "NULL", "", "脚本唯一ID"},
    {"scripts_props", "scriptName", "varchar(64)", "NO", "-", "", "脚本（应用）名称"},
    {"scripts_props", "scriptIcon", "varchar(64)", "YES", "NULL", "", "脚本图标"},
    {"scripts_props", "scriptPath", "varchar(256)", "YES", "NULL", "", "脚本路径"},
    {"scripts_props", "scriptDesc", "varchar(256)", "YES", "NULL", "", "脚本描述"},
    {"scripts_props", "scriptType", "int(11)", "YES", "0", "", "脚本类型，0:（手机应用）脚本 1:任务脚本"},
    {"scripts_props", "settings", "varchar(8192)", "YES", "NULL", "", "设置json串"},
    {"scripts_props", "enabled", "int(11)", "YES", "0", "", "0:未用 1:启用"},
    {"scripts_props", "deviceId", "varchar(32)", "NO", "''", "", "关联使用本记录的设备id"},
    {"scripts_props", "isTemplate", "int(11)", "YES", "0", "", "0:非模板 1:模板"},
    {"scripts_props", "createTime", "timestamp", "YES", "current_timestamp()", "", ""},
    {"scripts_props", "modifyTime", "timestamp", "YES", "current_timestamp()", "on update current_timestamp()", ""},
    {"report_records", "id", "bigint(20)", "NO", "-", "auto_increment", ""},
    {"report_records", "device_id", "varchar(64)", "NO", "-", "", "设备ID"},
    {"report_records", "user_token", "varchar(64)", "YES", "NULL", "", "用户token"},
    {"report_records", "script_name", "varchar(64)", "YES", "NULL", "", "脚本名称"},
    {"report_records", "serial", "varchar(64)", "NO", "-", "", "唯一序号"},
    {"report_records", "report_type", "varchar(32)", "NO", "-", "", "报告类型"},
    {"report_records", "description", "text", "YES", "NULL", "", "报告描述"},
    {"report_records", "content", "longtext", "YES", "NULL", "", "报告内容"},
    {"report_records", "createTime", "timestamp", "YES", "current_timestamp()", "", ""},
    {"report_records", "modifyTime", "timestamp", "YES", "current_timestamp()", "on update current_timestamp()", ""},
    {"report_statistics", "id", "bigint(20)", "NO", "-", "auto_increment", ""},
    {"report_statistics", "device_id", "varchar(64)", "NO", "-", "", "设备ID"},
    {"report_statistics", "user_token", "varchar(64)", "YES", "NULL", "", "用户token"},
    {"report_statistics", "script_name", "varchar(64)", "YES", "NULL", "", "脚本名称"},
    {"report_statistics", "serial", "varchar(64)", "NO", "-", "", "唯一序号"},
    {"report_statistics", "statistic_type", "varchar(32)", "NO", "-", "", "统计类型"},
    {"report_statistics", "description", "text", "YES", "NULL", "", "统计描述"},
    {"report_statistics", "content", "longtext", "YES", "NULL", "", "统计内容"},
    {"report_statistics", "createTime", "timestamp", "YES", "current_timestamp()", "", ""},
    {"report_statistics", "modifyTime", "timestamp", "YES", "current_timestamp()", "on update current_timestamp()", ""},
    {"report_income", "id", "bigint(20)", "NO", "-", "auto_increment", ""},
    {"report_income", "device_id", "varchar(64)", "NO", "-", "", "设备ID"},
    {"report_income", "script_name", "varchar(64)", "NO", "-", "", "脚本名称"},
    {"report_income", "coin", "int(11)", "NO", "0", "", "金币数量"},
    {"report_income", "cash", "double", "NO", "0", "", "现金金额"},
    {"report_income", "createTime", "timestamp", "NO", "-", "", "创建时间"},
    {"report_income", "modifyTime", "timestamp", "YES", "current_timestamp()", "on update current_timestamp()", ""},
    {"report_income_history", "id", "bigint(20)", "NO", "-", "auto_increment", ""},
    {"report_income_history", "device_id", "varchar(64)", "NO", "-", "", "设备ID"},
    {"report_income_history", "script_name", "varchar(64)", "NO", "-", "", "脚本名称"},
    {"report_income_history", "coin", "int(11)", "NO", "0", "", "金币数量"},
    {"report_income_history", "cash", "double", "NO", "0", "", "现金金额"},
    {"report_income_history", "serial", "varchar(64)", "NO", "-", "", "上报序列号"},
    {"report_income_history", "description", "text", "YES", "NULL", "", "描述信息"},
    {"report_income_history", "createTime", "timestamp", "NO", "-", "", "创建时间"},
    {"report_cash_history", "id", "bigint(20)", "NO", "-", "auto_increment", ""},
    {"report_cash_history", "device_id", "varchar(64)", "NO", "-", "", "设备ID"},
    {"report_cash_history", "script_name", "varchar(64)", "NO", "-", "", "脚本名称"},
    {"report_cash_history", "time", "varchar(32)", "NO", "-", "", "变更时间"},
    {"report_cash_history", "change", "double", "NO", "-", "", "变更金额"},
    {"report_cash_history", "balance", "double", "YES", "NULL", "", "变更后余额"},
    {"report_cash_history", "origin", "varchar(32)", "NO", "-", "", "变更来源"},
    {"report_cash_history", "description", "varchar(64)", "YES", "NULL", "", "描述"},
    {"report_cash_history", "createTime", "timestamp", "YES", "current_timestamp()", "", ""},
    {"device_action_logs", "id", "bigint(20)", "NO", "-", "auto_increment", ""},
    {"device_action_logs", "device_id", "varchar(64)", "NO", "-", "", "设备ID"},
    {"device_action_logs", "script_name", "varchar(64)", "NO", "-", "", "脚本名称"},
    {"device_action_logs", "content", "longtext", "YES", "NULL", "", "日志内容"},
    {"device_action_logs", "comments", "varchar(64)", "YES", "NULL", "", "备注"},
    {"device_action_logs", "invoker", "int(11)", "NO", "0", "", "调用方类型：0-脚本；1-web操作"},
    {"device_action_logs", "createTime", "timestamp", "YES", "current_timestamp()", "", ""},
    {"login_attempts", "id", "bigint(20)", "NO", "-", "auto_increment", ""},
    {"login_attempts", "userNo", "varchar(64)", "NO", "-", "", "用户账号"},
    {"login_attempts", "ip", "varchar(64)", "NO", "-", "", "客户端IP"},
    {"login_attempts", "attemptTime", "timestamp", "YES", "current_timestamp()", "", "尝试时间"},
    {"login_attempts", "success", "tinyint(1)", "NO", "-", "", "是否成功"},
    {"login_attempts", "deleted", "tinyint(1)", "NO", "0", "", "软删除标记"},
};

const Rows EXPECTED_INDEXES = {
    {"device_action_logs", "idx_device", "1", "BTREE", "device_id"},
    {"device_action_logs", "idx_device_script", "1", "BTREE", "device_id,script_name"},
    {"device_action_logs", "PRIMARY", "0", "BTREE", "id"},
    {"login_attempts", "idx_attemptTime", "1", "BTREE", "attemptTime"},
    {"login_attempts", "idx_ip", "1", "BTREE", "ip"},
    {"login_attempts", "idx_userNo", "1", "BTREE", "userNo"},
    {"login_attempts", "PRIMARY", "0", "BTREE", "id"},
    {"phone_info", "index_devicesn", "0", "BTREE", "deviceId"},
    {"phone_info", "PRIMARY", "0", "BTREE", "id"},
    {"records", "index_userno", "1", "BTREE", "userNo"},
    {"records", "PRIMARY", "0", "BTREE", "id"},
    {"report_cash_history", "idx_create_time", "1", "BTREE", "createTime"},
    {"report_cash_history", "idx_device_script_time", "1", "BTREE", "device_id,script_name,time"},
    {"report_cash_history", "idx_device_time", "1", "BTREE", "device_id,time"},
    {"report_cash_history", "idx_script_time", "1", "BTREE", "script_name,time"},
    {"report_cash_history", "PRIMARY", "0", "BTREE", "id"},
    {"report_income", "idx_create_time", "1", "BTREE", "createTime"},
    {"report_income", "idx_device_date", "1", "BTREE", "device_id,createTime"},
    {"report_income", "idx_script_date", "1", "BTREE", "script_name,createTime"},
    {"report_income", "PRIMARY", "0", "BTREE", "id"},
    {"report_income_history", "idx_create_time", "1", "BTREE", "createTime"},
    {"report_income_history", "idx_device_script_time", "1", "BTREE", "device_id,script_name,createTime"},
    {"report_income_history", "idx_device_time", "1", "BTREE", "device_id,createTime"},
    {"report_income_history", "idx_script_time", "1", "BTREE", "script_name,createTime"},
    {"report_income_history", "idx_serial", "1", "BTREE", "serial"},
    {"report_income_history", "PRIMARY", "0", "BTREE", "id"},
    {"report_records", "idx_create_time", "1", "BTREE", "createTime"},
    {"report_records", "idx_device_create_time", "1", "BTREE", "device_id,createTime"},
    {"report_records", "idx_device_id", "1", "BTREE", "device_id"},
    {"report_records", "idx_serial", "1", "BTREE", "serial"},
    {"report_records", "idx_user_token", "1", "BTREE", "user_token"},
    {"report_records", "PRIMARY", "0", "BTREE", "id"},
    {"report_statistics", "idx_create_time", "1", "BTREE", "createTime"},
    {"report_statistics", "idx_device_create_time", "1", "BTREE", "device_id,createTime"},
    {"report_statistics", "idx_device_id", "1", "BTREE", "device_id"},
    {"report_statistics", "idx_serial", "1", "BTREE", "serial"},
    {"report_statistics", "idx_user_token", "1", "BTREE", "user_token"},
    {"report_statistics", "PRIMARY", "0", "BTREE", "id"},
    {"scripts_props", "index_scriptname", "1", "BTREE", "scriptName"},
    {"scripts_props", "index_scriptname_deviceid", "1", "BTREE", "scriptName,deviceId"},
    {"scripts_props", "PRIMARY", "0", "BTREE", "id"},
    {"users", "index_userNo", "0", "BTREE", "userNo"},
    {"users", "PRIMARY", "0", "BTREE", "id"},
};

const Rows EXPECTED_TABLES = {
    {"device_action_logs", "InnoDB", "utf8mb4_general_ci", "设备行为日志表"},
    {"login_attempts", "InnoDB", "utf8mb4_general_ci", "登录尝试记录表"},
    {"phone_info", "InnoDB", "utf8mb4_general_ci", "设备（手机）信息表"},
    {"records", "InnoDB", "utf8mb4_general_ci", "用户登录记录表"},
    {"report_cash_history", "InnoDB", "utf8mb4_general_ci", "脚本余额变更历史表"},
    {"report_income", "InnoDB", "utf8mb4_general_ci", "设备收益统计表"},
    {"report_income_history", "InnoDB", "utf8mb4_general_ci", "设备收益历史明细表"},
    {"report_records", "InnoDB", "utf8mb4_general_ci", "脚本报告记录表"},
    {"report_statistics", "InnoDB", "utf8mb4_general_ci", "脚本统计记录表"},
    {"scripts_props", "InnoDB", "utf8mb4_general_ci", "脚本属性设置表"},
    {"users", "InnoDB", "utf8mb4_general_ci", "用户信息表"},
};

std::string no_change(const std::string& table, const std::string& column, const std::string& type) {
  return "表" + table + "的" + column + "字段类型已经是" + type + "，无需修改";
}

TEST(MysqlSchema, FreshStartCreatesTheTablesAsDefinedAndASecondStartChangesNothing) {
  test::TestDatabase db(test::TestDatabase::Schema::Empty);
  db.exec("DROP DATABASE `" + db.name() + "`");  // the start creates it
  LogCapture log;
  ASSERT_TRUE(start(db.settings())) << log.all();

  EXPECT_EQ(db.query_strings("SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM "
                             "information_schema.schemata WHERE SCHEMA_NAME = DATABASE()"),
            (Rows{{"utf8mb4", "utf8mb4_general_ci"}}));
  Rows expected_columns = EXPECTED_COLUMNS;  // information_schema order: table name, then position
  std::stable_sort(expected_columns.begin(), expected_columns.end(), [](auto& a, auto& b) { return a[0] < b[0]; });
  EXPECT_EQ(columns_of(db), expected_columns);
  EXPECT_EQ(sorted(indexes_of(db)), sorted(EXPECTED_INDEXES));
  EXPECT_EQ(db.query_strings("SELECT TABLE_NAME, ENGINE, TABLE_COLLATION, TABLE_COMMENT FROM information_schema.tables "
                             "WHERE table_schema = DATABASE() ORDER BY TABLE_NAME"),
            EXPECTED_TABLES);

  // The listed migrations find nothing to do on a fresh database; only the password widening acts.
  const auto& migrations = mysql_process::column_migrations();
  for (std::size_t i = 0; i + 1 < migrations.size(); ++i) {
    const auto& m = migrations[i];
    EXPECT_TRUE(log.has(no_change(std::string(m.table), std::string(m.column), std::string(m.type)))) << log.all();
  }
  EXPECT_TRUE(log.has("表users的password字段类型为varchar(64)，需要修改为VARCHAR(255)")) << log.all();
  EXPECT_TRUE(log.has("表users的password字段类型已成功修改为VARCHAR(255)")) << log.all();
  EXPECT_TRUE(log.lines(spdlog::level::warn).empty()) << log.all();

  Rows before = columns_of(db);
  Rows indexes_before = indexes_of(db);
  log.clear();
  ASSERT_TRUE(start(db.settings())) << log.all();
  EXPECT_EQ(columns_of(db), before);
  EXPECT_EQ(indexes_of(db), indexes_before);
  std::vector<std::string> expected_log;
  for (const auto& m : migrations) {
    expected_log.push_back(no_change(std::string(m.table), std::string(m.column), std::string(m.type)));
  }
  EXPECT_EQ(log.lines(), expected_log);
}

TEST(MysqlSchema, OldShapedTablesAreMigratedKeepingNullability) {
  test::TestDatabase db(test::TestDatabase::Schema::Empty);
  db.exec("CREATE TABLE users (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, userNo VARCHAR(32) NOT NULL, "
          "userName VARCHAR(32) NOT NULL, password VARCHAR(64) NOT NULL, token VARCHAR(128) NULL)");
  db.exec("INSERT INTO users (userNo, userName, password) VALUES ('u1', 'U', '0123456789abcdef0123456789abcdef')");
  db.exec("CREATE TABLE phone_info (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, deviceId VARCHAR(32) NULL, "
          "deviceSn VARCHAR(32) NOT NULL, props VARCHAR(4096) NOT NULL, createTime DATETIME NULL)");
  db.exec("CREATE TABLE device_action_logs (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
          "device_id VARCHAR(64) NOT NULL, script_name VARCHAR(64) NOT NULL, invoker BIGINT NOT NULL DEFAULT 0)");
  LogCapture log;
  ASSERT_TRUE(start(db.settings())) << log.all();

  for (const std::string line : {
           "未找到表users的role字段",
           "表users的role字段已自动添加",
           "表phone_info的createTime字段类型为datetime，需要修改为TIMESTAMP",
           "表phone_info的createTime字段类型已成功修改为TIMESTAMP",
           "表phone_info的props字段类型为varchar(4096)，需要修改为VARCHAR(8192)",
           "表phone_info的props字段类型已成功修改为VARCHAR(8192)",
           "表device_action_logs的invoker字段类型已经是INT，无需修改",
           "表users的password字段类型已成功修改为VARCHAR(255)",
       }) {
    EXPECT_TRUE(log.has(line)) << line << "\n" << log.all();
  }
  auto column = [&](const std::string& table, const std::string& name) {
    return db.query_strings("SELECT COLUMN_TYPE, IS_NULLABLE, IFNULL(COLUMN_DEFAULT, '-'), COLUMN_COMMENT FROM "
                            "information_schema.columns WHERE table_schema = DATABASE() AND table_name = '" +
                            table + "' AND column_name = '" + name + "'");
  };
  EXPECT_EQ(column("users", "role"),
            (Rows{{"set('0','1','9')", "YES", "'0'", "用户角色：0-普通web用户，1-设备连接用户，9-超级管理用户"}}));
  EXPECT_EQ(column("phone_info", "props"),
            (Rows{{"varchar(8192)", "NO", "-", "属性json串，暂时存放了设备关联的任务计划，后续要分开"}}));
  EXPECT_EQ(column("phone_info", "createTime"), (Rows{{"timestamp", "YES", "current_timestamp()", ""}}));
  EXPECT_EQ(column("device_action_logs", "invoker"), (Rows{{"bigint(20)", "NO", "0", ""}}));
  EXPECT_EQ(column("users", "password"), (Rows{{"varchar(255)", "NO", "-", "用户密码哈希值"}}));
  // Existing rows keep their values; the added column takes its default.
  EXPECT_EQ(db.query_strings("SELECT userNo, password, role FROM users"),
            (Rows{{"u1", "0123456789abcdef0123456789abcdef", "0"}}));
}

TEST(MysqlSchema, ReportTablesWithoutTheQueryIndexesGainThemKeepingRowsAndIndexesOfTheSameName) {
  test::TestDatabase db(test::TestDatabase::Schema::Empty);
  db.exec("CREATE TABLE report_income_history (id BIGINT NOT NULL PRIMARY KEY AUTO_INCREMENT, "
          "device_id VARCHAR(64) NOT NULL, script_name VARCHAR(64) NOT NULL, coin INT NOT NULL DEFAULT 0, "
          "cash DOUBLE NOT NULL DEFAULT 0.0, serial VARCHAR(64) NOT NULL, description TEXT NULL, "
          "createTime TIMESTAMP NOT NULL, INDEX idx_create_time (serial))");
  db.exec("INSERT INTO report_income_history (device_id, script_name, serial, createTime) "
          "VALUES ('d', 's', 'x', '2024-01-01 00:00:00')");
  LogCapture log;
  ASSERT_TRUE(start(db.settings())) << log.all();
  EXPECT_TRUE(log.has("表report_income_history的索引idx_device_script_time已自动添加")) << log.all();
  EXPECT_FALSE(log.has("表report_income_history的索引idx_create_time已自动添加")) << log.all();
  EXPECT_EQ(db.query_strings("SELECT INDEX_NAME, GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX) FROM "
                             "information_schema.statistics WHERE table_schema = DATABASE() AND "
                             "table_name = 'report_income_history' AND INDEX_NAME LIKE 'idx_%' GROUP BY INDEX_NAME "
                             "ORDER BY INDEX_NAME"),
            (Rows{{"idx_create_time", "serial"}, {"idx_device_script_time", "device_id,script_name,createTime"}}));
  EXPECT_EQ(db.query_strings("SELECT COUNT(*) FROM report_income_history"), (Rows{{"1"}}));
  EXPECT_TRUE(log.lines(spdlog::level::err).empty()) << log.all();
}

TEST(MysqlSchema, AlterStatementsKeepTheirTemplateSpacing) {
  using mysql_process::alter_column_sql;
  struct Case {
    std::string got;
    std::string expected;
  };
  const Case cases[] = {
      {alter_column_sql("users", "role", "SET('0','1','9')", "", "'0'", "用户角色"),
       "ALTER TABLE users ADD COLUMN role SET('0','1','9') NULL  DEFAULT '0' COMMENT '用户角色'"},
      {alter_column_sql("phone_info", "props", "VARCHAR(8192)", "NOT NULL", std::nullopt, "属性"),
       "ALTER TABLE phone_info MODIFY COLUMN props VARCHAR(8192) NOT NULL  COMMENT '属性'"},
      {alter_column_sql("phone_info", "createTime", "TIMESTAMP", "NULL", "CURRENT_TIMESTAMP", std::nullopt),
       "ALTER TABLE phone_info MODIFY COLUMN createTime TIMESTAMP NULL  DEFAULT CURRENT_TIMESTAMP"},
      {alter_column_sql("t", "c", "INT", "", std::nullopt, std::nullopt), "ALTER TABLE t ADD COLUMN c INT NULL "},
      {alter_column_sql("t", "c", "INT", "NULL", std::nullopt, "it's"),
       "ALTER TABLE t MODIFY COLUMN c INT NULL  COMMENT 'it''s'"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(MysqlSchema, MigrationRefusesNamesThatAreNotIdentifiersAndNeverThrows) {
  test::TestDatabase db(test::TestDatabase::Schema::Empty);
  LogCapture log;
  test::run_coro(mysql_process::check_and_alter_table(db.pool(), "users; DROP TABLE x", "c", "INT"));
  test::run_coro(mysql_process::check_and_alter_table(db.pool(), "no_such_table", "c", "INT"));
  auto errors = log.lines(spdlog::level::err);
  ASSERT_EQ(errors.size(), 2u) << log.all();
  EXPECT_NE(errors[0].find("表名或字段名无效"), std::string::npos);
  EXPECT_EQ(errors[1].rfind("自动添加表no_such_table的c字段失败: ", 0), 0u) << errors[1];
}

// Two hosts migrating one database at once: both find the index (or column) missing, both ALTER, and
// the later ALTER finds it there. A transaction holding the table's metadata lock makes both ALTERs
// wait until both have passed their check.
TEST(MysqlSchema, AnIndexOrColumnAddedByAnotherHostMeanwhileIsSuccess) {
  namespace net = boost::asio;
  struct Case {
    const char* what;
    std::function<net::awaitable<void>(db::DbPool)> migrate;
    std::string added;      // Info of the host that added it
    std::string meanwhile;  // Info of the host that came second
  };
  const Case cases[] = {
      {"index", [](db::DbPool pool) { return mysql_process::ensure_index(pool, "t", "idx_c", "c"); },
       "表t的索引idx_c已自动添加", "表t的索引idx_c已由另一实例同时添加"},
      {"column",
       [](db::DbPool pool) { return mysql_process::check_and_alter_table(pool, "t", "extra", "INT"); },
       "表t的extra字段已自动添加", "表t的extra字段已由另一实例同时添加"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TestDatabase db(test::TestDatabase::Schema::Empty);
    db.exec("CREATE TABLE t (id INT NOT NULL PRIMARY KEY, c INT NULL)");
    net::io_context io;
    auto guard = net::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    struct Join {
      std::thread& t;
      decltype(guard)& g;
      ~Join() {
        g.reset();
        t.join();
      }
    } join{runner, guard};

    auto lease = net::co_spawn(io, db.pool().acquire(), net::use_future).get();
    // The metadata lock of the read is held until the commit.
    net::co_spawn(
        io,
        [&lease]() -> net::awaitable<void> {
          co_await lease.begin();
          auto rows = co_await lease.query("SELECT COUNT(*) FROM t");
          (void)rows;
        },
        net::use_future)
        .get();

    LogCapture log;
    auto host_a = net::co_spawn(io, c.migrate(db.pool()), net::use_future);
    auto host_b = net::co_spawn(io, c.migrate(db.pool()), net::use_future);
    const std::string waiting = "SELECT COUNT(*) FROM information_schema.processlist WHERE db = '" + db.name() +
                                "' AND info LIKE 'ALTER TABLE t %'";
    bool both_waiting = test::wait_until([&] { return db.query_strings(waiting) == Rows{{"2"}}; },
                                         std::chrono::seconds(20));
    net::co_spawn(io, [&lease]() -> net::awaitable<void> { co_await lease.commit(); }, net::use_future).get();
    host_a.get();
    host_b.get();
    ASSERT_TRUE(both_waiting) << log.all();

    EXPECT_TRUE(log.lines(spdlog::level::err).empty()) << log.all();
    EXPECT_TRUE(log.lines(spdlog::level::warn).empty()) << log.all();
    EXPECT_TRUE(log.has(c.added)) << log.all();
    EXPECT_TRUE(log.has(c.meanwhile)) << log.all();
  }
}

// Two services started at the same moment on a database that does not exist yet.
TEST(MysqlSchema, TwoHostsStartingAtOnceOnAFreshDatabaseBothServeWithoutErrors) {
  test::TestDatabase db(test::TestDatabase::Schema::Empty);
  db.exec("DROP DATABASE `" + db.name() + "`");  // the starts create it
  test::TestBroker broker;
  auto options = [&](std::uint16_t port) {
    test::ServiceOptions o;
    o.fake_bin_first = true;
    o.env["BRISVANE_INSTALL_FILE"] = "/nonexistent/install.ini";
    o.env["TMPDIR"] = "@SCRATCH@/tmp";
    o.env["FAKE_ADB_DIR"] = "@SCRATCH@/adb";
    o.scratch_files = {{"tmp/", ""}, {"adb/", ""}};
    o.config_ini = "[misc]\nmy_id=" + test::random_id() + "\n[tcp]\nhostip=127.0.0.1\nhostport=" +
                   std::to_string(port) + "\n[depends]\nmqtt_server_addr=" + broker.address() +
                   "\n[task]\nautostart=false\n" + test::test_mysql_section(db.name());
    return o;
  };
  const std::uint16_t port_a = test::free_tcp_port();
  std::uint16_t port_b = test::free_tcp_port();
  while (port_b == port_a) port_b = test::free_tcp_port();
  auto options_a = options(port_a);
  auto options_b = options(port_b);
  test::ServiceProcess a(options_a);
  test::ServiceProcess b(options_b);
  EXPECT_TRUE(a.wait_for_port(port_a, std::chrono::seconds(30))) << a.run_log() << a.err();
  EXPECT_TRUE(b.wait_for_port(port_b, std::chrono::seconds(30))) << b.run_log() << b.err();
  EXPECT_TRUE(a.wait_for_log("MQTT连接确认收到", std::chrono::seconds(30))) << a.run_log();
  EXPECT_TRUE(b.wait_for_log("MQTT连接确认收到", std::chrono::seconds(30))) << b.run_log();
  for (auto* service : {&a, &b}) {
    EXPECT_TRUE(service->is_running());
    const std::string log = service->run_log();
    EXPECT_EQ(log.find(" - ERROR: "), std::string::npos) << log;
    EXPECT_NE(log.find("数据库连接成功"), std::string::npos) << log;
  }
  EXPECT_EQ(sorted(indexes_of(db)), sorted(EXPECTED_INDEXES));
  a.stop(SIGINT);
  b.stop(SIGINT);
  EXPECT_EQ(a.wait_exit(std::chrono::seconds(30)), 0);
  EXPECT_EQ(b.wait_exit(std::chrono::seconds(30)), 0);
}

unsigned closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();  // closed again when `a` goes
}

TEST(MysqlSchema, UnreachableServerOrBadSettingsGiveNoPool) {
  const std::string secret = "s3cr3t@:/x";
  struct Case {
    std::string what;
    SRunParam settings;
    std::string record_prefix;
    std::string record_part;
  };
  SRunParam wrong_password = test::mysql_params();
  wrong_password.mysql_db = "brisvane_never_created";
  wrong_password.mysql_password = secret;
  SRunParam no_server = wrong_password;
  no_server.mysql_host = "127.0.0.1";
  no_server.mysql_port = static_cast<std::int32_t>(closed_port());
  SRunParam bad_name = test::mysql_params();
  bad_name.mysql_db = "x`; DROP DATABASE mysql; --";
  const Case cases[] = {
      {"wrong password", wrong_password, "无法连接到MySQL服务器以创建数据库: ", "Access denied"},
      {"nothing listening", no_server, "无法连接到MySQL服务器以创建数据库: ", "Can't connect"},
      {"database name not an identifier", bad_name, "数据库名称无效", ""},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_FALSE(start(c.settings)) << c.what;
    auto errors = log.lines(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u) << c.what << "\n" << log.all();
    EXPECT_EQ(errors[0].rfind(c.record_prefix, 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(c.record_part), std::string::npos) << errors[0];
    EXPECT_EQ(log.all().find(secret), std::string::npos) << "password in the log: " << log.all();
  }
  auto databases = test::TestDatabase(test::TestDatabase::Schema::Empty)
                       .query_strings("SHOW DATABASES LIKE 'brisvane_never_created'");
  EXPECT_TRUE(databases.empty());
}

// The server refuses the third table for real: a stray tablespace file of its name lies in the
// database's directory. The start ends with the error on standard error and a non-zero status;
// the tables created before it stay.
TEST(MysqlSchema, RefusedCreateTableEndsTheStartOnStandardError) {
  namespace fs = std::filesystem;
  test::TestDatabase db(test::TestDatabase::Schema::Empty);
  const fs::path stray = fs::path(db.query_strings("SELECT @@datadir").at(0).at(0)) / db.name() / "phone_info.ibd";
  if (!fs::is_directory(stray.parent_path())) GTEST_SKIP() << "the server's data directory is not on this machine";
  struct RemoveStray {  // before the database is dropped, which a stray file would stop
    fs::path path;
    ~RemoveStray() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove_stray{stray};
  std::ofstream(stray) << "not a tablespace";

  test::ServiceOptions o;
  o.fake_bin_first = true;
  o.env["BRISVANE_INSTALL_FILE"] = "/nonexistent/install.ini";
  o.env["TMPDIR"] = "@SCRATCH@/tmp";
  o.env["FAKE_ADB_DIR"] = "@SCRATCH@/adb";
  o.scratch_files = {{"tmp/", ""}, {"adb/", ""}};
  o.config_ini = test::test_mysql_section(db.name());
  test::ServiceProcess service(o);
  auto status = service.wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(status) << "still running";
  EXPECT_NE(*status, 0);
  const std::string err = service.err();
  EXPECT_NE(err.find("创建数据表失败: "), std::string::npos) << err;
  EXPECT_NE(err.find("phone_info"), std::string::npos) << err;
  EXPECT_NE(service.run_log().find("创建数据表phone_info失败: "), std::string::npos) << service.run_log();
  EXPECT_EQ(db.query_strings("SELECT TABLE_NAME FROM information_schema.tables WHERE table_schema = DATABASE() "
                             "ORDER BY TABLE_NAME"),
            (Rows{{"records"}, {"users"}}));
}

TEST(MysqlSchema, PasswordWithUrlCharactersWorks) {
  test::TestDatabase db(test::TestDatabase::Schema::Empty);
  std::string user = "bt_" + db.name().substr(db.name().size() - 12);
  const std::string password = "p@ss:w/rd?#%";
  db.exec("CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + password + "'");
  struct DropUser {
    const test::TestDatabase& db;
    std::string user;
    ~DropUser() {
      try {
        db.exec("DROP USER '" + user + "'@'%'");
      } catch (const std::exception&) {
      }
    }
  } drop{db, user};
  db.exec("GRANT ALL PRIVILEGES ON `" + db.name() + "`.* TO '" + user + "'@'%'");
  SRunParam settings = db.settings();
  settings.mysql_user = user;
  settings.mysql_password = password;
  LogCapture log;
  auto pool = start(settings);
  ASSERT_TRUE(pool) << log.all();
  auto rows = test::run_coro(pool->query("SELECT CURRENT_USER()"));
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0].get<std::string>(0), user + "@%");
  EXPECT_EQ(log.all().find(password), std::string::npos);
}

}  // namespace
}  // namespace brisvane
