#include "pub_vars/config.h"

#include "logs/logs.h"
#include "pub_vars/secrets.h"

#include <cstdlib>
#include <limits>

namespace brisvane::pub_vars {

namespace {

constexpr const char* CONFIG_PATH = "./config.ini";

const char* flag_text(bool b) { return b ? "true" : "false"; }

// `text` equals the lower-case `word` in any ASCII case.
bool equals_any_case(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// "false" in any ASCII case, spaces around it allowed.
bool is_false_text(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return equals_any_case(text, "false");
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

bool parse_flag(std::string_view text) { return equals_any_case(text, "true"); }

Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  using R = Result<std::uint64_t>;
  if (text.empty()) return R::fail("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return R::fail("invalid digit found in string");
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return R::fail("invalid digit found in string");
    auto d = static_cast<std::uint64_t>(c - '0');
    if (!overflow && (v > (max - d) / 10 || v * 10 + d > max)) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return R::fail("number too large to fit in target type");
  return R::ok(v);
}

namespace {

// One function per section of the file, each reading its keys into `p` and logging what it set.
using Log = spdlog::logger;

void apply_misc_section(const IniFile& ini, SRunParam& p, Log& log) {
  if (!ini.section("misc")) {
    log.trace("配置文件中不存在misc小节");
    return;
  }
  auto get = [&](const char* k) { return ini.get("misc", k); };
  if (auto v = get("myname")) {
    log.info("当前工作副本名称:{}", logs::esc(*v));
    p.myname = *v;
  } else {
    std::string name = env_text("HOSTNAME").value_or(env_text("COMPUTERNAME").value_or("MacBookPro"));
    log.info("未配置myname，使用主机名:{}", logs::esc(name));
    p.myname = name;
  }
  if (auto v = get("my_id")) {
    log.info("当前前置id为:{}", logs::esc(*v));
    p.my_id = *v;
  }
  if (auto v = get("convert_profile_img")) {
    log.info("是否自动转换用户头像图片:{}", logs::esc(*v));
    p.convert_profile_img = *v != "false";
  }
  if (auto v = get("print_to_console")) {
    p.print_to_console = parse_flag(*v);
    log.info("控制台输出设置为: {}", flag_text(p.print_to_console));
  }
  if (auto v = get("no_full_log")) {
    p.no_full_log = parse_flag(*v);
    log.info("完整日志输出设置为: {}", flag_text(!p.no_full_log));
  }
  if (auto v = get("stop_method")) {
    p.stop_method = *v;
    log.info("进程停止方式设置为: {}", logs::esc(*v));
  }
  if (auto v = get("device_init_password")) {
    auto plain = decrypt_string(*v);
    p.device_init_password = plain ? plain.value() : *v;
  }
}

void apply_mysql_section(const IniFile& ini, SRunParam& p, Log& log) {
  if (!ini.has_section("mysql")) return;
  auto get = [&](const char* k) { return ini.get("mysql", k); };
  if (auto v = get("host")) p.mysql_host = *v;
  if (auto v = get("port")) {
    if (auto n = parse_unsigned(*v, 65535)) p.mysql_port = static_cast<std::int32_t>(n.value());
  }
  if (auto v = get("db")) p.mysql_db = *v;
  if (auto v = get("user")) p.mysql_user = *v;
  if (auto v = get("password")) {
    auto plain = decrypt_string(*v);
    if (plain) {
      p.mysql_password = plain.value();
      log.info("MySQL密码已解密");
    } else {
      p.mysql_password = *v;
      log.info("MySQL密码使用明文（解密失败）");
    }
  }
}

// Fails on an unreadable hostport (the caller stops reading there).
Result<Unit> apply_tcp_section(const IniFile& ini, SRunParam& p) {
  if (!ini.has_section("tcp")) return Result<Unit>::ok({});
  if (auto v = ini.get("tcp", "hostip")) p.hostip = *v;
  if (auto v = ini.get("tcp", "hostport")) {
    auto n = parse_unsigned(*v, 65535);
    if (!n) return Result<Unit>::fail("Parsing error: " + n.error());
    p.hostport = static_cast<std::uint16_t>(n.value());
  }
  if (auto v = ini.get("tcp", "cors_allowed_origins")) p.cors_allowed_origins = *v;
  // Only an explicit "false" opens the WebSocket writes; anything else keeps them closed.
  if (auto v = ini.get("tcp", "ws_require_auth")) p.ws_require_auth = !is_false_text(*v);
  return Result<Unit>::ok({});
}

// The MQTT broker's SSL files; an empty value keeps what is set.
void apply_mqtt_ssl_files(const IniFile& ini, SRunParam& p, Log& log) {
  struct FileKey {
    const char* key;
    std::optional<std::string> SRunParam::*field;
    const char* text;
  };
  static const FileKey files[] = {
      {"mqtt_ssl_ca_file", &SRunParam::mqtt_ssl_ca_file, "MQTT SSL CA证书文件: "},
      {"mqtt_ssl_cert_file", &SRunParam::mqtt_ssl_cert_file, "MQTT SSL客户端证书文件: "},
      {"mqtt_ssl_key_file", &SRunParam::mqtt_ssl_key_file, "MQTT SSL客户端私钥文件: "},
  };
  for (const auto& f : files) {
    auto v = ini.get("depends", f.key);
    if (!v || v->empty()) continue;
    p.*(f.field) = *v;
    log.info("{}{}", f.text, logs::esc(*v));
  }
}

void apply_depends_section(const IniFile& ini, SRunParam& p, Log& log) {
  if (!ini.has_section("depends")) return;
  auto get = [&](const char* k) { return ini.get("depends", k); };
  if (auto v = get("mqtt_server_addr")) p.mqtt_server_addr = *v;
  if (auto v = get("mqtt_authorized_user")) p.mqtt_authorized_user = *v;
  if (auto v = get("mqtt_authorized_passwd")) {
    auto plain = decrypt_string(*v);
    if (plain) {
      p.mqtt_authorized_passwd = plain.value();
      log.info("MQTT密码已解密");
    } else {
      p.mqtt_authorized_passwd = *v;
      log.info("MQTT密码使用明文（解密失败）");
    }
  }
  if (auto v = get("mqtt_keep_alive")) {
    if (auto n = parse_unsigned(*v, std::numeric_limits<std::uint64_t>::max())) {
      p.mqtt_keep_alive = n.value();
      log.info("MQTT保持连接间隔时间: {}秒", n.value());
    }
  }
  if (auto v = get("mqtt_clean_session")) {
    p.mqtt_clean_session = parse_flag(*v);
    log.info("MQTT清理会话设置为: {}", flag_text(p.mqtt_clean_session));
  }
  if (auto v = get("mqtt_use_ssl")) {
    p.mqtt_use_ssl = parse_flag(*v);
    log.info("MQTT SSL连接设置为: {}", flag_text(p.mqtt_use_ssl));
  }
  apply_mqtt_ssl_files(ini, p, log);
  if (auto v = get("mqtt_ssl_insecure")) {
    p.mqtt_ssl_insecure = parse_flag(*v);
    log.info("MQTT SSL跳过证书验证设置为: {}", flag_text(p.mqtt_ssl_insecure));
  }
  if (auto v = get("mqtt_up_topic_template")) {
    p.mqtt_up_topic_template = *v;
    log.info("MQTT上行主题模板: {}", logs::esc(*v));
  }
  if (auto v = get("mqtt_down_topic_template")) {
    p.mqtt_down_topic_template = *v;
    log.info("MQTT下行主题模板: {}", logs::esc(*v));
  }
  if (auto v = get("mqtt_adb_cmd_timeout")) {
    // A zero or unreadable limit would leave a shell command unbounded: keep the built-in one.
    auto n = parse_unsigned(*v, 24 * 3600);
    if (n && n.value() > 0) {
      p.mqtt_adb_cmd_timeout = n.value();
      log.info("MQTT设备shell命令时限: {}秒", n.value());
    } else {
      log.warn("mqtt_adb_cmd_timeout 无效，使用默认值 {}秒", p.mqtt_adb_cmd_timeout);
    }
  }
}

void apply_airtest_section(const IniFile& ini, SRunParam& p, Log& log) {
  if (!ini.has_section("airtest")) return;
  auto get = [&](const char* k) { return ini.get("airtest", k); };
  if (auto v = get("airtest_path")) p.airtest_path = *v;
  if (auto v = get("air_script_path")) p.air_script_path = *v;
  if (p.air_script_path.empty()) {
    p.air_script_path_was_empty = true;
    log.warn("air_script_path 为空，将使用临时路径解压缩scripts目录下的air压缩包");
  }
  if (auto v = get("air_log_path")) p.air_log_path = *v;
  if (auto v = get("air_device_template")) p.air_device_template = *v;
  if (auto v = get("no_image")) {
    p.no_image = parse_flag(*v);
    log.info("无图模式设置为: {}", flag_text(p.no_image));
  }
}

void apply_upload_section(const IniFile& ini, SRunParam& p, Log& log) {
  if (!ini.has_section("upload")) return;
  struct CapKey {
    const char* key;
    std::uint64_t SRunParam::*field;
  };
  static const CapKey caps[] = {
      {"max_body_bytes", &SRunParam::upload_max_body_bytes},
      {"max_unpacked_bytes", &SRunParam::upload_max_unpacked_bytes},
      {"max_entries", &SRunParam::upload_max_entries},
      {"extract_dir_lifetime_secs", &SRunParam::extract_dir_lifetime_secs},
  };
  for (const auto& c : caps) {
    auto v = ini.get("upload", c.key);
    if (!v) continue;
    auto n = parse_unsigned(*v, std::numeric_limits<std::uint64_t>::max());
    if (n && n.value() > 0) {
      p.*(c.field) = n.value();
      log.info("上传设置 {} = {}", c.key, n.value());
    } else {
      log.warn("上传设置 {} 无效，保留默认值: {}", c.key, logs::esc(*v));
    }
  }
}

void apply_upgrade_section(const IniFile& ini, SRunParam& p, Log& log) {
  if (!ini.has_section("upgrade")) return;
  struct CountKey {
    const char* key;
    std::uint64_t SRunParam::*field;
    const char* text;
  };
  static const CountKey counts[] = {
      {"download_connect_timeout_secs", &SRunParam::download_connect_timeout_secs, "升级下载连接超时(秒): "},
      {"download_low_speed_bytes", &SRunParam::download_low_speed_bytes, "升级下载最低速度(字节/秒): "},
      {"download_low_speed_secs", &SRunParam::download_low_speed_secs, "升级下载低速持续上限(秒): "},
      {"download_max_bytes", &SRunParam::download_max_bytes, "升级下载大小上限(字节): "},
      {"download_progress_interval_ms", &SRunParam::download_progress_interval_ms, "升级下载进度间隔(毫秒): "},
  };
  for (const auto& c : counts) {
    auto v = ini.get("upgrade", c.key);
    if (!v) continue;
    // Zero would switch a bound off (or refuse every body): only positive values count.
    auto n = parse_unsigned(*v, std::numeric_limits<std::uint32_t>::max() * std::uint64_t{1024});
    if (!n || n.value() == 0) {
      log.warn("upgrade.{} 的值无效: {}，使用默认值 {}", c.key, logs::esc(*v), p.*(c.field));
      continue;
    }
    p.*(c.field) = n.value();
    log.info("{}{}", c.text, n.value());
  }
  if (auto v = ini.get("upgrade", "download_ca_file"); v && !v->empty()) {
    p.download_ca_file = *v;
    log.info("升级下载CA证书文件: {}", logs::esc(*v));
  }
}

void apply_task_section(const IniFile& ini, SRunParam& p, Log& log) {
  if (!ini.has_section("task")) {
    log.trace("配置文件中不存在 task 节点");
  } else if (auto v = ini.get("task", "autostart")) {
    p.autostart = parse_flag(*v);
    log.info("配置文件中 task.autostart 设置为: {}", flag_text(p.autostart));
  } else {
    p.autostart = false;
    log.trace("配置文件中不存在 task.autostart 配置项，使用默认值 false");
  }
}

}  // namespace

Result<Unit> apply_config(const IniFile& ini, SRunParam& p) {
  auto log = logs::get("brisvane::pub_vars");
  apply_misc_section(ini, p, *log);
  apply_mysql_section(ini, p, *log);
  if (auto tcp = apply_tcp_section(ini, p); !tcp) return tcp;
  apply_depends_section(ini, p, *log);
  apply_airtest_section(ini, p, *log);
  apply_upload_section(ini, p, *log);
  apply_upgrade_section(ini, p, *log);
  apply_task_section(ini, p, *log);
  return Result<Unit>::ok({});
}

Result<Unit> read_config_file(const std::string& path, SRunParam& params) {
  auto ini = IniFile::load(path);
  if (!ini) return Result<Unit>::fail("读取配置文件'./config.ini'失败：" + ini.error());
  return apply_config(ini.value(), params);
}

Result<Unit> read_local_config() {
  // The write lock is held through the whole reading, decryption included, so an early reader
  // never sees a half-read record.
  return RUN_PARAMS().write([](SRunParam& p) { return read_config_file(CONFIG_PATH, p); });
}

}  // namespace brisvane::pub_vars
