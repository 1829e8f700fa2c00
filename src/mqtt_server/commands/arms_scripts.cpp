// Arms of the script packages and the script properties.
#include "mqtt_server/commands/arm_support.h"
#include "mqtt_server/commands/arms.h"

#include "http_server_units/script/script_props.h"
#include "pub_vars/runtime.h"
#include "server_core/air_scripts.h"

namespace brisvane::mqtt_server::arms {

namespace script = http_server_units::script;

net::awaitable<ArmResult> list_air_scripts(const MqttMessage& msg, const CommandContext&) {
  auto job = [] { return http_server::list_air_scripts_blocking(); };
  http_server::ScriptListReply listing = co_await run_blocking(std::move(job));
  co_return answer(msg, listing.status == 200, std::move(listing.body), FailureData::null);
}

net::awaitable<ArmResult> get_script_props(const MqttMessage& msg, const CommandContext& ctx) {
  auto reply = co_await script::get_script_props_core(ctx.pool, text_param(msg, ParamSource::extra, "scriptName"),
                                                      text_param(msg, ParamSource::extra, "deviceId"));
  co_return answer(msg, reply, FailureData::null);
}

net::awaitable<ArmResult> save_script_props(const MqttMessage& msg, const CommandContext& ctx) {
  if (auto e = require_data(msg)) co_return *e;
  script::ScriptPropsRequest request;
  auto script_name = text_param(msg, ParamSource::data, "scriptName");
  if (!script_name) co_return missing_param("scriptName");
  request.script_name = std::move(*script_name);
  auto script_path = text_param(msg, ParamSource::data, "scriptPath");
  if (!script_path) co_return missing_param("scriptPath");
  request.script_path = std::move(*script_path);
  const nlohmann::json* settings = param_value(msg, ParamSource::data, "settings");
  if (!settings) co_return missing_param("settings");
  request.settings = *settings;
  request.device_id = text_param(msg, ParamSource::data, "deviceId");
  request.script_icon = text_param(msg, ParamSource::data, "scriptIcon");
  request.script_desc = text_param(msg, ParamSource::data, "scriptDesc");
  request.script_type = int_param(msg, ParamSource::data, "scriptType");
  request.enabled = flag_param(msg, ParamSource::data, "enabled");
  request.is_template = flag_param(msg, ParamSource::data, "isTemplate");
  auto reply = co_await script::save_script_props_core(ctx.pool, std::move(request));
  co_return answer(msg, reply, FailureData::failure_object);
}

net::awaitable<ArmResult> delete_script_props(const MqttMessage& msg, const CommandContext& ctx) {
  if (auto e = require_data(msg)) co_return *e;
  auto script_name = text_param(msg, ParamSource::data, "scriptName");
  if (!script_name) co_return missing_param("scriptName");
  // Read as absent, a mistyped deviceId would delete the script's properties on every device.
  if (auto refusal = refuse_mistyped_text(msg, "deviceId")) co_return *refusal;
  auto reply = co_await script::delete_script_props_core(ctx.pool, std::move(*script_name),
                                                         text_param(msg, ParamSource::data, "deviceId"));
  co_return answer(msg, reply, FailureData::failure_object);
}

}  // namespace brisvane::mqtt_server::arms
