// The statistic store's rules on the real binary: a refused statistic counts as failed and no other
// does ("refused", and "refused_latin1" on a latin1 database), a daily row ends with the figures its
// session sent last ("order"), and the pool's connections outlive a quiet spell ("idle").
#pragma once

#include <string>

namespace brisvane::bench {

// Whether `name` is one of "refused", "refused_latin1", "order", "idle".
bool is_store_rules_scenario(const std::string& name);
// Runs the scenario `name` against the service `binary` on the database `db` (created, without
// tables): whether its targets are met. Throws when it cannot run.
bool run_store_rules(const std::string& name, const std::string& binary, const std::string& db);

}  // namespace brisvane::bench
