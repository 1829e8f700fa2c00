// Whether the service may fix the allocator's settings itself: not when the operator has set them.
#pragma once

namespace brisvane::pub_vars {

// True when `env` (NAME=value entries up to a null pointer, as `environ`) holds settings of the
// operator's for the allocator: GLIBC_TUNABLES naming glibc.malloc.*, or a MALLOC_ variable
// (MALLOC_TRIM_THRESHOLD_, MALLOC_ARENA_MAX, ...).
bool has_operator_malloc_settings(const char* const* env);

}  // namespace brisvane::pub_vars
