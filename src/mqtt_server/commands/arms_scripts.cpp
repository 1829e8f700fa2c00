// Arms of the script packages.
#include "mqtt_server/commands/arm_support.h"
#include "mqtt_server/commands/command_arms.h"

#include "http_server/air_scripts.h"
#include "pub_vars/runtime.h"

namespace brisvane::mqtt_server::arms {

net::awaitable<ArmResult> list_air_scripts(const MqttMessage& msg, const CommandContext&) {
  auto job = [] { return http_server::list_air_scripts_blocking(); };
  http_server::ScriptListReply listing = co_await run_blocking(std::move(job));
  co_return answer(msg, listing.status == 200, std::move(listing.body), FailureData::null);
}

}  // namespace brisvane::mqtt_server::arms
