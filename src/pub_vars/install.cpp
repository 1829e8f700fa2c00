#include "pub_vars/install.h"

#include "logs/logs.h"
#include "pub_vars/ini_reader.h"
#include "pub_vars/run_params.h"
#include "pub_vars/secrets.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace brisvane::pub_vars {

std::string installation_file_path() {
  const char* p = std::getenv("BRISVANE_INSTALL_FILE");
  if (p && *p) return p;
  return "./var/install.ini";
}

InstallationDefaults read_installation_defaults() {
  InstallationDefaults d;
  auto ini = IniFile::load(installation_file_path());
  if (!ini) return d;
  d.mysql_password = ini.value().get("install", "mysql_password");
  d.mqtt_password = ini.value().get("install", "mqtt_password");
  if (auto k = ini.value().get("install", "encryption_key")) {
    auto bytes = base64_decode(*k);
    if (bytes && bytes.value().size() == 32) {
      Key key;
      std::copy(bytes.value().begin(), bytes.value().end(), key.begin());
      d.encryption_key = key;
    }
  }
  return d;
}

void apply_installation_defaults() {
  auto d = read_installation_defaults();
  RUN_PARAMS().write([&](SRunParam& p) {
    if (d.mysql_password) p.mysql_password = *d.mysql_password;
    if (d.mqtt_password) p.mqtt_authorized_passwd = *d.mqtt_password;
  });
}

std::string host_id_from(const std::string& machine_id, const std::string& hostname) {
  std::string seed = "brisvane-host:" + (machine_id.empty() ? "hostname:" + hostname : machine_id);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(seed.data(), seed.size(), md, &len, EVP_sha256(), nullptr);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | md[i];
  // Always 19 digits: 10^18 .. 10^19 - 1.
  constexpr std::uint64_t LOW = 1000000000000000000ULL;
  return std::to_string(LOW + v % (9 * LOW));
}

std::string stable_host_id() {
  std::string machine_id;
  std::ifstream f("/etc/machine-id");
  if (f) std::getline(f, machine_id);
  while (!machine_id.empty() && (machine_id.back() == ' ' || machine_id.back() == '\r')) machine_id.pop_back();
  char host[256] = {};
  if (machine_id.empty() && ::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return host_id_from(machine_id, host);
}

void ensure_host_id() {
  bool missing = RUN_PARAMS().read([](const SRunParam& p) { return p.my_id.empty(); });
  if (!missing) return;
  std::string id = stable_host_id();
  RUN_PARAMS().write([&](SRunParam& p) { p.my_id = id; });
  logs::get("brisvane::pub_vars")->warn("未配置my_id，使用本机稳定标识: {}", id);
}

}  // namespace brisvane::pub_vars
