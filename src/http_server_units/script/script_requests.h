// Request records of the script-property endpoints and commands, and how the strict body reader
// reads them (as an object, or as an array of the values in field order).
#pragma once

#include "server_core/extract.h"
#include "web/extract.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace brisvane::http_server_units::script {

// One set of script properties. `settings` is required (null included); the optional members are
// written only when given.
struct ScriptPropsRequest {
  std::string script_name;
  std::string script_path;
  std::optional<std::string> device_id;
  nlohmann::json settings;
  std::optional<std::string> script_icon;
  std::optional<std::string> script_desc;
  std::optional<std::int32_t> script_type;
  std::optional<bool> enabled;
  std::optional<bool> is_template;
};
inline auto describe(web::RecordTag<ScriptPropsRequest>) {
  using R = ScriptPropsRequest;
  return web::record<R>("ScriptPropsRequest", web::field("scriptName", &R::script_name),
                        web::field("scriptPath", &R::script_path), web::field("deviceId", &R::device_id),
                        web::field("settings", &R::settings), web::field("scriptIcon", &R::script_icon),
                        web::field("scriptDesc", &R::script_desc), web::field("scriptType", &R::script_type),
                        web::field("enabled", &R::enabled), web::field("isTemplate", &R::is_template));
}

struct DeleteScriptPropsRequest {
  std::string script_name;
  std::optional<std::string> device_id;
};
inline auto describe(web::RecordTag<DeleteScriptPropsRequest>) {
  using R = DeleteScriptPropsRequest;
  return web::record<R>("DeleteScriptPropsRequest", web::field("scriptName", &R::script_name),
                        web::field("deviceId", &R::device_id));
}

}  // namespace brisvane::http_server_units::script
