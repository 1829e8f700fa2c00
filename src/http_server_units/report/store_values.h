// What a store binds for an optional value, and how it names the row it stores in its lines.
#pragma once

#include "mysql_process/db.h"

#include <optional>
#include <string>

namespace brisvane::http_server_units::report {

// An optional text as a bound parameter: NULL when absent.
inline db::Param text_or_null(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return *v;
}

// How a stored row is named in the lines of its store: "device_id=…, script_name=…, serial=…".
std::string store_identity_text(const std::string& device_id, const std::optional<std::string>& script_name,
                                const std::string& serial);

}  // namespace brisvane::http_server_units::report
