// Installation settings: the default MySQL and MQTT passwords and the default encryption key of
// this installation, kept in a file that scripts/run.sh creates with fresh random values.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace brisvane::pub_vars {

// "./var/install.ini", or the path in BRISVANE_INSTALL_FILE when that is set.
std::string installation_file_path();

struct InstallationDefaults {
  std::optional<std::string> mysql_password;
  std::optional<std::string> mqtt_password;
  std::optional<std::array<unsigned char, 32>> encryption_key;
};

// Reads the file anew on every call (section [install]: mysql_password, mqtt_password,
// encryption_key as Base64 of 32 bytes). A missing or unreadable file, or a bad entry, gives
// no value for that entry: there is no built-in default.
InstallationDefaults read_installation_defaults();

// Puts the installation's default passwords into RUN_PARAMS (before config.ini is read).
void apply_installation_defaults();

// A stable 19-digit decimal id of this host, derived from /etc/machine-id (or the host name).
std::string stable_host_id();
// The same derivation from given texts (tests).
std::string host_id_from(const std::string& machine_id, const std::string& hostname);

// When RUN_PARAMS holds no my_id, stores stable_host_id() and logs a warning.
void ensure_host_id();

}  // namespace brisvane::pub_vars
