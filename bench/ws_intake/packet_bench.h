// Large statistics on one daily row under a small max_allowed_packet: the real binary and a baseline
// binary in turns, each run on a fresh service and database ("packet").
#pragma once

#include <string>

namespace brisvane::bench {

// Runs the scenario against the service `binary`, its databases named after `db`; sets the server's
// global max_allowed_packet and restores it before returning. Whether every statistic of every run
// of `binary` was stored. Throws when it cannot run.
bool run_packet(const std::string& binary, const std::string& db);

}  // namespace brisvane::bench
