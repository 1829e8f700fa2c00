#include "pub_vars/allocator_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace brisvane::pub_vars {
namespace {

TEST(AllocatorPolicyTest, TheOperatorsMallocSettingsAreHonoured) {
  struct Case {
    const char* name;
    std::vector<const char*> env;
    bool operators;
  };
  const Case cases[] = {
      {"nothing set", {"PATH=/usr/bin", "HOME=/root"}, false},
      {"an empty environment", {}, false},
      {"GLIBC_TUNABLES with a malloc tunable", {"PATH=/usr/bin", "GLIBC_TUNABLES=glibc.malloc.trim_threshold=1"}, true},
      {"GLIBC_TUNABLES with a malloc tunable after another",
       {"GLIBC_TUNABLES=glibc.rtld.nns=2:glibc.malloc.arena_max=1"}, true},
      {"GLIBC_TUNABLES with other tunables only", {"GLIBC_TUNABLES=glibc.rtld.nns=2:glibc.pthread.rseq=0"}, false},
      {"glibc.malloc. in another variable", {"NOTES=glibc.malloc.arena_max=1"}, false},
      {"MALLOC_TRIM_THRESHOLD_", {"PATH=/usr/bin", "MALLOC_TRIM_THRESHOLD_=131072"}, true},
      {"MALLOC_MMAP_THRESHOLD_", {"MALLOC_MMAP_THRESHOLD_=65536"}, true},
      {"MALLOC_TOP_PAD_", {"MALLOC_TOP_PAD_=0"}, true},
      {"MALLOC_MMAP_MAX_", {"MALLOC_MMAP_MAX_=0"}, true},
      {"MALLOC_ARENA_MAX", {"MALLOC_ARENA_MAX=2"}, true},
      {"MALLOC_ARENA_MAX set empty", {"MALLOC_ARENA_MAX="}, true},
      {"a name that only contains MALLOC_", {"MY_MALLOC_ARENA_MAX=2", "XMALLOC_TOP_PAD_=1"}, false},
      {"MALLOC_ only in a value", {"OPTS=MALLOC_ARENA_MAX=2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const char*> env = c.env;
    env.push_back(nullptr);
    EXPECT_EQ(has_operator_malloc_settings(env.data()), c.operators);
  }
}

}  // namespace
}  // namespace brisvane::pub_vars
