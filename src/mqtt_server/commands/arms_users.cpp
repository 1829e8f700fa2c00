// Arms of the user accounts and sessions. Passwords pass straight to the cores, which hash them as
// the HTTP API does; no parameter value is logged here.
#include "mqtt_server/commands/arm_support.h"
#include "mqtt_server/commands/arms.h"

#include "http_server_units/auth/login.h"
#include "http_server_units/user/user_core.h"

#include <algorithm>

namespace brisvane::mqtt_server::arms {

namespace {

MqttResponse answer_core(const MqttMessage& msg, http_server_units::CoreResult result) {
  return answer(msg, result.ok, std::move(result.value), FailureData::failure_object);
}

}  // namespace

net::awaitable<ArmResult> get_users(const MqttMessage& msg, const CommandContext& ctx) {
  auto user_no = text_param(msg, ParamSource::extra, "userNo");
  auto user_name = text_param(msg, ParamSource::extra, "userName");
  auto role = text_param(msg, ParamSource::extra, "role");
  std::int32_t page_size =
      std::min(int_param(msg, ParamSource::extra, "pageSize").value_or(10), MQTT_PAGE_SIZE_LIMIT);
  std::int32_t page_num = int_param(msg, ParamSource::extra, "pageNum").value_or(1);
  auto result = co_await http_server_units::user::get_users_core(ctx.pool, std::move(user_no), std::move(user_name),
                                                                 std::move(role), page_size, page_num);
  co_return answer_core(msg, std::move(result));
}

net::awaitable<ArmResult> user_update(const MqttMessage& msg, const CommandContext& ctx) {
  if (auto e = require_data(msg)) co_return *e;
  auto user_no = text_param(msg, ParamSource::data, "userNo");
  if (!user_no) co_return missing_param("userNo");
  auto user_name = text_param(msg, ParamSource::data, "userName");
  if (!user_name) co_return missing_param("userName");
  auto password = text_param(msg, ParamSource::data, "password");
  if (!password) co_return missing_param("password");
  auto role = text_param(msg, ParamSource::data, "role");
  auto result = co_await http_server_units::user::add_or_update_user_core(
      ctx.pool, std::move(*user_no), std::move(*user_name), std::move(*password), std::move(role));
  co_return answer_core(msg, std::move(result));
}

net::awaitable<ArmResult> user_delete(const MqttMessage& msg, const CommandContext& ctx) {
  if (auto e = require_data(msg)) co_return *e;
  auto user_no = text_param(msg, ParamSource::data, "userNo");
  if (!user_no) co_return missing_param("userNo");
  auto result = co_await http_server_units::user::delete_user_core(ctx.pool, std::move(*user_no));
  co_return answer_core(msg, std::move(result));
}

// Over MQTT the bare login: no lock-out, attempt or login record, session or cookie.
net::awaitable<ArmResult> login(const MqttMessage& msg, const CommandContext& ctx) {
  if (auto e = require_data(msg)) co_return *e;
  auto account_no = text_param(msg, ParamSource::data, "accountNo");
  if (!account_no) co_return missing_param("accountNo");
  auto password = text_param(msg, ParamSource::data, "password");
  if (!password) co_return missing_param("password");
  auto result =
      co_await http_server_units::auth::login_core(ctx.pool, std::move(*account_no), std::move(*password));
  co_return answer_core(msg, std::move(result));
}

net::awaitable<ArmResult> logout(const MqttMessage& msg, const CommandContext& ctx) {
  if (auto e = require_data(msg)) co_return *e;
  auto account_no = text_param(msg, ParamSource::data, "accountNo");
  if (!account_no) co_return missing_param("accountNo");
  auto result =
      co_await http_server_units::auth::logout_revoking_account_token_core(ctx.pool, std::move(*account_no));
  co_return answer_core(msg, std::move(result));
}

}  // namespace brisvane::mqtt_server::arms
