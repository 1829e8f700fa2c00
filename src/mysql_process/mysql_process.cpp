#include "mysql_process/mysql_process.h"

#include "logs/logs.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace brisvane::mysql_process {

namespace {

std::shared_ptr<spdlog::logger> logger() { return logs::get("brisvane::mysql_process"); }

// Server errors of an ALTER that another host's identical migration got ahead of.
constexpr unsigned ER_DUPLICATE_COLUMN = 1060;
constexpr unsigned ER_DUPLICATE_KEY_NAME = 1061;

std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

bool is_yes(const std::string& text) {
  return text.size() == 3 && (text[0] | 0x20) == 'y' && (text[1] | 0x20) == 'e' && (text[2] | 0x20) == 's';
}

// A comment is written between single quotes; a quote inside it is doubled.
std::string quote_comment(std::string_view comment) {
  std::string out = "'";
  for (char c : comment) {
    if (c == '\'') out += '\'';
    if (c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

db::PoolOptions base_options(const SRunParam& params) {
  db::PoolOptions o;
  o.host = params.mysql_host;
  o.port = params.mysql_port > 0 ? static_cast<unsigned>(params.mysql_port) : 0;
  o.user = params.mysql_user;
  o.password = params.mysql_password;
  o.acquire_timeout = std::chrono::seconds(3);
  o.connect_timeout = std::chrono::seconds(3);
  return o;
}

}  // namespace

std::string alter_column_sql(const std::string& table, const std::string& column, const std::string& type,
                             const std::string& nullability, const std::optional<std::string>& default_value,
                             const std::optional<std::string>& comment) {
  std::string default_clause = default_value ? " DEFAULT " + *default_value : std::string();
  std::string comment_clause = comment ? " COMMENT " + quote_comment(*comment) : std::string();
  if (nullability.empty()) {
    return "ALTER TABLE " + table + " ADD COLUMN " + column + " " + type + " NULL " + default_clause + comment_clause;
  }
  return "ALTER TABLE " + table + " MODIFY COLUMN " + column + " " + type + " " + nullability + " " + default_clause +
         comment_clause;
}

bool is_valid_identifier(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
    if (!ok) return false;
  }
  return true;
}

std::string describe_open_error(const db::DbError& error) {
  std::string text = logs::esc(error.what());
  switch (error.kind()) {
    case db::DbErrorKind::Auth:
      return "Authentication Error: Invalid username or password.\n" + text;
    case db::DbErrorKind::Database:
      return "Database Error: " + text;
    case db::DbErrorKind::Timeout:
      if (error.is_acquire_timeout()) return "Connection Timeout Error: Connection to MySQL server timed out.";
      return "Connection Timeout Error: Connection to MySQL server timed out.\n" + text;
    case db::DbErrorKind::Io:
      return "IO Error: " + text;
    default:
      return "Error: " + text;
  }
}

db::PoolOptions server_pool_options(const SRunParam& params) {
  db::PoolOptions o = base_options(params);
  o.max_lifetime = std::chrono::seconds(600);
  o.idle_timeout = std::chrono::seconds(300);
  o.max_connections = 3;
  o.min_connections = 1;
  return o;
}

db::PoolOptions database_pool_options(const SRunParam& params) {
  db::PoolOptions o = base_options(params);
  o.database = params.mysql_db;
  o.max_lifetime = std::chrono::seconds(1800);
  o.idle_timeout = std::chrono::seconds(600);
  o.max_connections = 10;
  o.min_connections = 5;
  return o;
}

net::awaitable<void> check_and_alter_table(db::DbPool pool, std::string table, std::string column,
                                           std::string type, std::optional<std::string> default_value,
                                           std::optional<std::string> comment) {
  auto log = logger();
  // Names go into the ALTER statement as they are: only plain identifiers get that far.
  if (!is_valid_identifier(table) || !is_valid_identifier(column)) {
    log->error("表名或字段名无效，跳过字段检查: {}.{}", logs::esc(table), logs::esc(column));
    co_return;
  }
  std::optional<db::QueryResult> found;
  std::string error;
  std::string lookup =
      "SELECT COLUMN_TYPE, IS_NULLABLE FROM information_schema.columns WHERE table_schema = DATABASE() "
      "AND table_name = ? AND column_name = ?";
  db::Params names{table, column};
  try {
    auto result = co_await pool.query(std::move(lookup), std::move(names));
    found.emplace(std::move(result));
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!found) {
    log->error("{}", "查询表" + table + "的" + column + "字段类型时出错: " + logs::esc(error));
    co_return;
  }
  std::string sql;
  bool adding = found->rows.empty();
  if (adding) {
    log->info("{}", "未找到表" + table + "的" + column + "字段");
    sql = alter_column_sql(table, column, type, "", default_value, comment);
  } else {
    const db::Row& row = found->rows.front();
    std::string current = row.size() > 0 && !row.is_null(0) ? *row.raw(0) : std::string();
    std::string nullability = row.size() > 1 && !row.is_null(1) && is_yes(*row.raw(1)) ? "NULL" : "NOT NULL";
    if (upper_ascii(current).find(type) != std::string::npos) {
      log->info("{}", "表" + table + "的" + column + "字段类型已经是" + type + "，无需修改");
      co_return;
    }
    log->info("{}", "表" + table + "的" + column + "字段类型为" + logs::esc(current) + "，需要修改为" + type);
    sql = alter_column_sql(table, column, type, nullability, default_value, comment);
  }

  bool done = false;
  bool added_meanwhile = false;
  try {
    co_await pool.execute(sql);
    done = true;
  } catch (const db::DbError& e) {
    // Another host starting on the same database added it between the check and the ALTER.
    added_meanwhile = adding && e.code() == ER_DUPLICATE_COLUMN;
    error = e.what();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (adding) {
    if (done) {
      log->info("{}", "表" + table + "的" + column + "字段已自动添加");
    } else if (added_meanwhile) {
      log->info("{}", "表" + table + "的" + column + "字段已由另一实例同时添加");
    } else {
      log->error("{}", "自动添加表" + table + "的" + column + "字段失败: " + logs::esc(error));
    }
  } else {
    if (done) {
      log->info("{}", "表" + table + "的" + column + "字段类型已成功修改为" + type);
    } else {
      log->error("{}", "修改表" + table + "的" + column + "字段类型失败: " + logs::esc(error));
    }
  }
}

net::awaitable<void> ensure_index(db::DbPool pool, std::string table, std::string name, std::string columns) {
  auto log = logger();
  if (!is_valid_identifier(table) || !is_valid_identifier(name)) {
    log->error("表名或索引名无效，跳过索引检查: {}.{}", logs::esc(table), logs::esc(name));
    co_return;
  }
  std::optional<bool> exists;
  std::string error;
  try {
    db::Params names{table, name};
    auto result = co_await pool.query(
        "SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = DATABASE() AND table_name = ? "
        "AND index_name = ?",
        std::move(names));
    exists = !result.rows.empty() && result.rows.front().get<std::int64_t>(0) > 0;
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!exists) {
    log->error("{}", "查询表" + table + "的索引" + name + "时出错: " + logs::esc(error));
    co_return;
  }
  if (*exists) co_return;
  bool done = false;
  bool added_meanwhile = false;
  try {
    co_await pool.execute("ALTER TABLE " + table + " ADD INDEX " + name + " (" + columns + ")");
    done = true;
  } catch (const db::DbError& e) {
    // Another host starting on the same database added it between the check and the ALTER.
    added_meanwhile = e.code() == ER_DUPLICATE_KEY_NAME;
    error = e.what();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (done) {
    log->info("{}", "表" + table + "的索引" + name + "已自动添加");
  } else if (added_meanwhile) {
    log->info("{}", "表" + table + "的索引" + name + "已由另一实例同时添加");
  } else {
    log->error("{}", "自动添加表" + table + "的索引" + name + "失败: " + logs::esc(error));
  }
}

net::awaitable<std::optional<std::string>> create_schema(db::DbPool pool) {
  for (const auto& table : table_definitions()) {
    std::optional<std::string> error;
    try {
      co_await pool.execute(std::string(table.create_sql));
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (error) {
      logger()->error("{}", "创建数据表" + std::string(table.name) + "失败: " + logs::esc(*error));
      co_return error;
    }
  }
  for (const auto& m : column_migrations()) {
    std::optional<std::string> default_value;
    std::optional<std::string> comment;
    if (m.default_value) default_value.emplace(*m.default_value);
    if (m.comment) comment.emplace(*m.comment);
    co_await check_and_alter_table(pool, std::string(m.table), std::string(m.column), std::string(m.type),
                                   std::move(default_value), std::move(comment));
  }
  for (const auto& index : index_migrations()) {
    co_await ensure_index(pool, std::string(index.table), std::string(index.name), std::string(index.columns));
  }
  co_return std::nullopt;
}

net::awaitable<std::optional<db::DbPool>> connect_to_mysql(const SRunParam& params) {
  auto log = logger();
  // Copied before the first suspension: the caller's record may change meanwhile.
  const db::PoolOptions server_options = server_pool_options(params);
  const db::PoolOptions database_options = database_pool_options(params);
  const std::string& database = database_options.database;

  // The name becomes part of CREATE DATABASE: only plain identifiers are accepted.
  if (!is_valid_identifier(database)) {
    log->error("数据库名称无效（只允许字母、数字、_ 和 $，最长64个字符）: {}", logs::esc(database));
    co_return std::nullopt;
  }

  std::optional<db::DbPool> server_pool;
  std::string error;
  try {
    auto opened = co_await db::DbPool::open(server_options);
    server_pool.emplace(std::move(opened));
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!server_pool) {
    log->error("{}", "无法连接到MySQL服务器以创建数据库: " + logs::esc(error));
    co_return std::nullopt;
  }
  bool created = false;
  try {
    std::string sql =
        "CREATE DATABASE IF NOT EXISTS `" + database + "` DEFAULT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci";
    co_await server_pool->execute(std::move(sql));
    created = true;
  } catch (const std::exception& e) {
    error = e.what();
  }
  server_pool.reset();
  if (!created) {
    log->error("{}", "创建数据库失败: " + logs::esc(error));
    co_return std::nullopt;
  }

  std::optional<db::DbPool> pool;
  std::optional<std::string> open_error;
  try {
    auto opened = co_await db::DbPool::open(database_options);
    pool.emplace(std::move(opened));
  } catch (const db::DbError& e) {
    open_error = describe_open_error(e);
  } catch (const std::exception& e) {
    open_error = std::string("Error: ") + e.what();
  }
  if (!pool) {
    log->error("{}", *open_error);
    co_return std::nullopt;
  }

  auto schema_error = co_await create_schema(*pool);
  if (schema_error) {
    logs::print_bounded(STDERR_FILENO, "创建数据表失败: " + *schema_error + "\n");
    std::exit(2);
  }
  co_return pool;
}

}  // namespace brisvane::mysql_process
