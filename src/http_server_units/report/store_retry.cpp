#include "http_server_units/report/store_retry.h"

#include "http_server_units/report/impl/store_try.h"

namespace brisvane::http_server_units::report {

const std::shared_ptr<spdlog::logger>& impl::store_log() {
  static const auto logger = logs::get("brisvane::websocket_server");
  return logger;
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
