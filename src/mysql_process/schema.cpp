#include "mysql_process/mysql_process.h"

namespace brisvane::mysql_process {

const std::vector<TableDefinition>& table_definitions() {
  static const std::vector<TableDefinition> tables = {
      {"users",
       "CREATE TABLE IF NOT EXISTS users ("
       "id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
       "userNo VARCHAR(32) NOT NULL COMMENT '用户登录名', "
       "userName VARCHAR(32) NOT NULL COMMENT '用户姓名', "
       "password VARCHAR(64) NOT NULL COMMENT '用户密码md5值', "
       "token VARCHAR(128) NULL DEFAULT NULL COMMENT '用户token', "
       "role SET('0','1','9') NULL DEFAULT '0' COMMENT '用户角色：0-普通web用户，1-设备连接用户，9-超级管理用户', "
       "modifyTime TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
       "UNIQUE KEY `index_userNo` (`userNo`) USING BTREE"
       ") COMMENT='用户信息表'"},
      {"records",
       "CREATE TABLE IF NOT EXISTS records ("
       "id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
       "userNo VARCHAR(32) NOT NULL, "
       "loginResult TINYINT NOT NULL DEFAULT 0, "
       "loginTime TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
       "loginIp VARCHAR(24) NOT NULL DEFAULT '' COMMENT '登录IP和端口，格式ip:port', "
       "KEY `index_userno` (`userNo`) USING BTREE"
       ") COMMENT='用户登录记录表'"},
      {"phone_info",
       "CREATE TABLE IF NOT EXISTS phone_info ("
       "id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
       "deviceId VARCHAR(32) NULL DEFAULT NULL COMMENT '设备唯一id', "
       "deviceName VARCHAR(64) NULL DEFAULT NULL COMMENT '设备名称', "
       "deviceSn VARCHAR(32) NOT NULL COMMENT '设备SN', "
       "displayCaption VARCHAR(32) NULL DEFAULT NULL COMMENT '设备标题，用于显示', "
       "tags VARCHAR(512) NULL DEFAULT NULL COMMENT '设备标签，采用json数组格式，用于业务流程', "
       "props VARCHAR(8192) NULL DEFAULT NULL COMMENT '属性json串，暂时存放了设备关联的任务计划，后续要分开', "
       "ipAddress VARCHAR(32) NULL DEFAULT NULL COMMENT '设备ipv4地址端口号，格式为ip:port', "
       "status INT NULL DEFAULT 0 COMMENT '0:离线 1:在线', "
       "createTime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
       "modifyTime TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
       "UNIQUE INDEX `index_devicesn` (`deviceId`) USING BTREE"
       ") COMMENT='设备（手机）信息表'"},
      {"scripts_props",
       "CREATE TABLE IF NOT EXISTS scripts_props ("
       "id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
       "scriptId VARCHAR(32) NULL DEFAULT NULL COMMENT '脚本唯一ID', "
       "scriptName VARCHAR(64) NOT NULL COMMENT '脚本（应用）名称', "
       "scriptIcon VARCHAR(64) NULL DEFAULT NULL COMMENT '脚本图标', "
       "scriptPath VARCHAR(256) NULL DEFAULT NULL COMMENT '脚本路径', "
       "scriptDesc VARCHAR(256) NULL DEFAULT NULL COMMENT '脚本描述', "
       "scriptType INT NULL DEFAULT 0 COMMENT '脚本类型，0:（手机应用）脚本 1:任务脚本', "
       "settings VARCHAR(8192) NULL DEFAULT NULL COMMENT '设置json串', "
       "enabled INT NULL DEFAULT 0 COMMENT '0:未用 1:启用', "
       "deviceId VARCHAR(32) NOT NULL DEFAULT '' COMMENT '关联使用本记录的设备id', "
       "isTemplate INT NULL DEFAULT 0 COMMENT '0:非模板 1:模板', "
       "createTime TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP, "
       "modifyTime TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
       "INDEX `index_scriptname` (`scriptName`) USING BTREE, "
       "INDEX `index_scriptname_deviceid` (`scriptName`, `deviceId`)"
       ") COMMENT='脚本属性设置表'"},
      {"report_records",
       "CREATE TABLE IF NOT EXISTS report_records ("
       "id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
       "device_id VARCHAR(64) NOT NULL COMMENT '设备ID', "
       "user_token VARCHAR(64) NULL COMMENT '用户token', "
       "script_name VARCHAR(64) NULL COMMENT '脚本名称', "
       "serial VARCHAR(64) NOT NULL COMMENT '唯一序号', "
       "report_type VARCHAR(32) NOT NULL COMMENT '报告类型', "
       "description TEXT NULL COMMENT '报告描述', "
       "content JSON NULL COMMENT '报告内容', "
       "createTime TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP, "
       "modifyTime TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
       "INDEX idx_device_id (device_id), INDEX idx_user_token (user_token), INDEX idx_serial (serial)"
       ") COMMENT='脚本报告记录表'"},
      {"report_statistics",
       "CREATE TABLE IF NOT EXISTS report_statistics ("
       "id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
       "device_id VARCHAR(64) NOT NULL COMMENT '设备ID', "
       "user_token VARCHAR(64) NULL COMMENT '用户token', "
       "script_name VARCHAR(64) NULL COMMENT '脚本名称', "
       "serial VARCHAR(64) NOT NULL COMMENT '唯一序号', "
       "statistic_type VARCHAR(32) NOT NULL COMMENT '统计类型', "
       "description TEXT NULL COMMENT '统计描述', "
       "content JSON NULL COMMENT '统计内容', "
       "createTime TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP, "
       "modifyTime TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
       "INDEX idx_device_id (device_id), INDEX idx_user_token (user_token), INDEX idx_serial (serial)"
       ") COMMENT='脚本统计记录表'"},
      {"report_income",
       "CREATE TABLE IF NOT EXISTS report_income ("
       "id BIGINT NOT NULL PRIMARY KEY AUTO_INCREMENT, "
       "device_id VARCHAR(64) NOT NULL COMMENT '设备ID', "
       "script_name VARCHAR(64) NOT NULL COMMENT '脚本名称', "
       "coin INT NOT NULL DEFAULT 0 COMMENT '金币数量', "
       "cash DOUBLE NOT NULL DEFAULT 0.0 COMMENT '现金金额', "
       "createTime TIMESTAMP NOT NULL COMMENT '创建时间', "
       "modifyTime TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
       "INDEX idx_device_date (device_id, createTime), INDEX idx_script_date (script_name, createTime)"
       ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='设备收益统计表'"},
      {"report_income_history",
       "CREATE TABLE IF NOT EXISTS report_income_history ("
       "id BIGINT NOT NULL PRIMARY KEY AUTO_INCREMENT, "
       "device_id VARCHAR(64) NOT NULL COMMENT '设备ID', "
       "script_name VARCHAR(64) NOT NULL COMMENT '脚本名称', "
       "coin INT NOT NULL DEFAULT 0 COMMENT '金币数量', "
       "cash DOUBLE NOT NULL DEFAULT 0.0 COMMENT '现金金额', "
       "serial VARCHAR(64) NOT NULL COMMENT '上报序列号', "
       "description TEXT NULL COMMENT '描述信息', "
       "createTime TIMESTAMP NOT NULL COMMENT '创建时间', "
       "INDEX idx_device_time (device_id, createTime), INDEX idx_script_time (script_name, createTime), "
       "INDEX idx_serial (serial)"
       ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='设备收益历史明细表'"},
      {"report_cash_history",
       "CREATE TABLE IF NOT EXISTS report_cash_history ("
       "id BIGINT NOT NULL PRIMARY KEY AUTO_INCREMENT, "
       "device_id VARCHAR(64) NOT NULL COMMENT '设备ID', "
       "script_name VARCHAR(64) NOT NULL COMMENT '脚本名称', "
       "`time` VARCHAR(32) NOT NULL COMMENT '变更时间', "
       "`change` DOUBLE NOT NULL COMMENT '变更金额', "
       "balance DOUBLE NULL COMMENT '变更后余额', "
       "origin VARCHAR(32) NOT NULL COMMENT '变更来源', "
       "description VARCHAR(64) NULL COMMENT '描述', "
       "createTime TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP, "
       "INDEX idx_device_time (device_id, `time`), INDEX idx_script_time (script_name, `time`)"
       ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='脚本余额变更历史表'"},
      {"device_action_logs",
       "CREATE TABLE IF NOT EXISTS device_action_logs ("
       "id BIGINT NOT NULL PRIMARY KEY AUTO_INCREMENT, "
       "device_id VARCHAR(64) NOT NULL COMMENT '设备ID', "
       "script_name VARCHAR(64) NOT NULL COMMENT '脚本名称', "
       "content JSON NULL COMMENT '日志内容', "
       "comments VARCHAR(64) NULL COMMENT '备注', "
       "invoker INT NOT NULL DEFAULT 0 COMMENT '调用方类型：0-脚本；1-web操作', "
       "createTime TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP, "
       "INDEX idx_device (device_id), INDEX idx_device_script (device_id, script_name)"
       ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='设备行为日志表'"},
      {"login_attempts",
       "CREATE TABLE IF NOT EXISTS login_attempts ("
       "id BIGINT NOT NULL PRIMARY KEY AUTO_INCREMENT, "
       "userNo VARCHAR(64) NOT NULL COMMENT '用户账号', "
       "ip VARCHAR(64) NOT NULL COMMENT '客户端IP', "
       "attemptTime TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP COMMENT '尝试时间', "
       "success TINYINT(1) NOT NULL COMMENT '是否成功', "
       "deleted TINYINT(1) NOT NULL DEFAULT 0 COMMENT '软删除标记', "
       "INDEX idx_userNo (userNo), INDEX idx_ip (ip), INDEX idx_attemptTime (attemptTime)"
       ") COMMENT='登录尝试记录表'"},
  };
  return tables;
}

const std::vector<ColumnMigration>& column_migrations() {
  static const std::vector<ColumnMigration> migrations = {
      {"users", "role", "SET('0','1','9')", "'0'", "用户角色：0-普通web用户，1-设备连接用户，9-超级管理用户"},
      {"report_income", "createTime", "TIMESTAMP", std::nullopt, "创建时间"},
      {"report_income_history", "createTime", "TIMESTAMP", std::nullopt, "创建时间"},
      {"report_cash_history", "time", "VARCHAR(32)", std::nullopt, "变更时间"},
      {"scripts_props", "settings", "VARCHAR(8192)", std::nullopt, "设置json串"},
      {"device_action_logs", "invoker", "INT", std::nullopt, "调用方类型：0-脚本；1-web操作"},
      {"phone_info", "createTime", "TIMESTAMP", "CURRENT_TIMESTAMP", std::nullopt},
      {"phone_info", "props", "VARCHAR(8192)", std::nullopt, "属性json串，暂时存放了设备关联的任务计划，后续要分开"},
      // Passwords are stored as salted slow hashes, longer than the 32 hex digits of old rows.
      {"users", "password", "VARCHAR(255)", std::nullopt, "用户密码哈希值"},
  };
  return migrations;
}

// The report queries filter by device (and script) and order by createTime; the analysis reads one
// device and script over a time range.
const std::vector<IndexMigration>& index_migrations() {
  static const std::vector<IndexMigration> indexes = {
      {"report_records", "idx_create_time", "createTime"},
      {"report_records", "idx_device_create_time", "device_id, createTime"},
      {"report_statistics", "idx_create_time", "createTime"},
      {"report_statistics", "idx_device_create_time", "device_id, createTime"},
      {"report_income", "idx_create_time", "createTime"},
      {"report_income_history", "idx_create_time", "createTime"},
      {"report_income_history", "idx_device_script_time", "device_id, script_name, createTime"},
      {"report_cash_history", "idx_create_time", "createTime"},
      {"report_cash_history", "idx_device_script_time", "device_id, script_name, `time`"},
  };
  return indexes;
}

}  // namespace brisvane::mysql_process
