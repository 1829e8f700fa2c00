#include "http_server_units/report/store_retry.h"

#include "http_server_units/report/impl/store_try.h"

#include <fmt/format.h>

namespace brisvane::http_server_units::report {

const std::shared_ptr<spdlog::logger>& impl::store_log() {
  static const auto logger = logs::get("brisvane::websocket_server");
  return logger;
}

std::string store_identity_text(const std::string& device_id, const std::optional<std::string>& script_name,
                                const std::string& serial) {
  return fmt::format("device_id={}, script_name={}, serial={}", logs::esc(device_id),
                     script_name ? logs::esc(*script_name) : std::string("None"), logs::esc(serial));
}

std::string unknown_outcome_text(std::string_view step, std::string_view identity, const OutcomeUnknown& e) {
  return fmt::format("{}({}) {}", step, identity, e.what());
}

RetryPacing RetryPacing::for_options(const db::PoolOptions& o) {
  RetryPacing pacing;
  pacing.settle = o.lock_wait_timeout + o.idle_session_timeout + std::chrono::seconds(5);
  return pacing;
}

std::chrono::milliseconds store_worst_case(const db::PoolOptions& o) {
  const RetryPacing pacing = RetryPacing::for_options(o);
  return pacing.total() + o.acquire_timeout + o.connect_timeout + o.read_timeout + 2 * o.lock_wait_timeout;
}

bool is_server_state_error(const db::DbError& e) {
  if (e.is_connection_lost()) return false;
  switch (e.code()) {
    case LOCK_WAIT_TIMEOUT:
    case LOCK_DEADLOCK:
    case 1021:  // ER_DISK_FULL
    case 1114:  // ER_RECORD_FILE_FULL: the table is full
    case 1206:  // ER_LOCK_TABLE_FULL
    case 1290:  // ER_OPTION_PREVENTS_STATEMENT: --read-only
    case 1317:  // ER_QUERY_INTERRUPTED
    case 1792:  // ER_CANT_EXECUTE_IN_READ_ONLY_TRANSACTION
    case 1836:  // ER_READ_ONLY_MODE
    case 1969:  // ER_STATEMENT_TIMEOUT (max_statement_time)
      return true;
    default:
      return false;
  }
}

void log_store_retry(const char* what, const db::DbError& error) {
  impl::store_log()->warn("{}未送达数据库，稍后重试: {}", what, logs::esc(error.what()));
}

void log_store_conflict(const char* what, const db::DbError& error) {
  impl::store_log()->info("{}与并发写入锁冲突，稍后重试: {}", what, logs::esc(error.what()));
}

void log_store_retry_end(const char* what, int retries, const db::DbError* error) {
  if (error == nullptr) {
    impl::store_log()->info("{}重试{}次后成功", what, retries);
  } else {
    impl::store_log()->warn("{}重试{}次后失败: {}", what, retries, logs::esc(error->what()));
  }
}

}  // namespace brisvane::http_server_units::report
