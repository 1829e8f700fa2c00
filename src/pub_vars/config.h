// Reading ./config.ini into RUN_PARAMS.
#pragma once

#include "pub_vars/ini_reader.h"
#include "pub_vars/result.h"
#include "pub_vars/run_params.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace brisvane::pub_vars {

// Reads ./config.ini into RUN_PARAMS under its write lock (held for the whole reading). Logs under
// brisvane::pub_vars. Errors: "读取配置文件'./config.ini'失败：" + the reader's text (nothing
// stored), or "Parsing error: " + cause for a bad [tcp] hostport (later sections not read).
Result<Unit> read_local_config();

// The same for a given file and record (tests).
Result<Unit> read_config_file(const std::string& path, SRunParam& params);
// Applies a parsed file to `params`; the rules of read_local_config after loading.
Result<Unit> apply_config(const IniFile& ini, SRunParam& params);

// "true" in any ASCII case.
bool parse_flag(std::string_view text);

// Unsigned decimal: optional '+', digits only, at most `max`. The error is the description of the
// fault: "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace brisvane::pub_vars
