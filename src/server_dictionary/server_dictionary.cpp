#include "server_dictionary/server_dictionary.h"

#include "logs/logs.h"
#include "pub_vars/ini_reader.h"

#include <cstdlib>

namespace brisvane::server_dictionary {

ServiceConfig ServiceConfig::defaults() {
  static constexpr const char* BASE = "https://services.brisvane.example";
  return ServiceConfig{BASE, BASE};
}

pub_vars::Result<std::string> get_service_in(const std::optional<std::string>& env, std::string_view name) {
  using R = pub_vars::Result<std::string>;
  const std::string e = env.value_or("dev");
  const char* label = nullptr;
  if (e == "dev") label = "研发环境";
  else if (e == "test") label = "测试环境";
  else if (e == "pre") label = "预发环境";
  else if (e == "prod") label = "生产环境";
  if (!label) return R::fail(SERVICE_NOT_FOUND);
  logs::get("brisvane::server_dictionary")->info("{}", label);
  auto config = ServiceConfig::defaults();
  if (name == "ssoService") return R::ok(config.sso_service_url);
  if (name == "attachmentService") return R::ok(config.attachment_service_url);
  return R::fail(SERVICE_NOT_FOUND);
}

pub_vars::Result<std::string> get_service(std::string_view name) {
  const char* v = std::getenv("VORN_ENV");
  std::optional<std::string> env;
  if (v && pub_vars::is_valid_utf8(v)) env = v;
  return get_service_in(env, name);
}

}  // namespace brisvane::server_dictionary
