#include "http_server_units/report/store_values.h"

#include "logs/logs.h"

#include <fmt/format.h>

namespace brisvane::http_server_units::report {

std::string store_identity_text(const std::string& device_id, const std::optional<std::string>& script_name,
                                const std::string& serial) {
  return fmt::format("device_id={}, script_name={}, serial={}", logs::esc(device_id),
                     script_name ? logs::esc(*script_name) : std::string("None"), logs::esc(serial));
}

}  // namespace brisvane::http_server_units::report
