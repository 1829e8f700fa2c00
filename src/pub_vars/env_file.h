// The .env loader: KEY=VALUE lines added to the process environment without replacing a
// variable that is already set.
#pragma once

#include <string>
#include <vector>

namespace brisvane::pub_vars {

struct EnvFileResult {
  bool found = false;                 // the file was read
  int applied = 0;                    // variables set
  std::vector<std::string> warnings;  // one text per line that was skipped
};

// Dialect: blank lines and lines starting with '#' are skipped; an optional "export " prefix;
// KEY is [A-Za-z_][A-Za-z0-9_]*; VALUE is trimmed; '...' is literal; "..." decodes \n \r \t \" \\ \$;
// an unquoted value ends at " #". A missing or unreadable file gives found == false.
EnvFileResult load_env_file(const std::string& path = ".env");

}  // namespace brisvane::pub_vars
