#include "http_server_units/test/test_handlers.h"

#include <nlohmann/json.hpp>

#include <map>

#include "pub_func/ws_records.h"
#include "pub_vars/config.h"
#include "server_core/reply.h"
#include "task_manager/task_manager.h"

namespace brisvane::http_server_units::test {

namespace {

web::Response answer(web::Status status, int ret, const char* msg) {
  nlohmann::json body = nlohmann::json::object();
  body["msg"] = msg;
  body["ret"] = ret;
  return http_server::json_response(status, body);
}

}  // namespace

net::awaitable<web::Response> test_inform_shutdown(web::Request& req, const http_server::AppState& app) {
  // The last occurrence of a key counts.
  std::map<std::string, std::string> query;
  for (const auto& [k, v] : req.query) query[k] = v;
  auto device = query.find("device_id");
  if (device == query.end()) co_return answer(web::Status::bad_request, -1, "缺少device_id参数");
  auto pid_text = query.find("pid");
  if (pid_text == query.end()) co_return answer(web::Status::bad_request, -1, "缺少pid参数");
  auto pid = pub_vars::parse_unsigned(pid_text->second, 0xFFFFFFFFull);
  if (!pid) co_return answer(web::Status::bad_request, -1, "pid必须是有效的数字");

  bool delivered = co_await pub_func::inform_device_shutdown(device->second, static_cast<std::uint32_t>(pid.value()),
                                                             app.db, app.tasks->ws_sessions);
  if (delivered) co_return answer(web::Status::ok, 0, "停止命令发送成功");
  co_return answer(web::Status::internal_server_error, -1, "停止命令发送失败");
}

}  // namespace brisvane::http_server_units::test
