// The service dictionary: the deployment environment (VORN_ENV) and the base URLs of the
// outside services by name.
#pragma once

#include "pub_vars/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace brisvane::server_dictionary {

struct ServiceConfig {
  std::string sso_service_url;
  std::string attachment_service_url;

  // The entry of every environment.
  static ServiceConfig defaults();
};

inline constexpr const char* SERVICE_NOT_FOUND = "无法找到对应的服务URL";

// The URL of "ssoService" or "attachmentService" for the environment in VORN_ENV ("dev" when
// unset or not UTF-8); logs the environment's name (target brisvane::server_dictionary). Errors:
// SERVICE_NOT_FOUND for an unknown environment (nothing logged) or an unknown name.
pub_vars::Result<std::string> get_service(std::string_view name);
// The same with the environment value given (nullopt: not set).
pub_vars::Result<std::string> get_service_in(const std::optional<std::string>& env, std::string_view name);

}  // namespace brisvane::server_dictionary
