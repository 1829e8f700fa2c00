// A short-lived cache of the authentication layer's successful token lookups, keyed by the token
// digest, and the one call every writer of `users` in this process makes after its write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brisvane::http_server_units::auth_middleware {

// The authenticated caller, in the request's typed slot (`req.local<AuthUser>()`) after a checked
// request passed; absent on public routes.
struct AuthUser {
  std::string user_no;
  std::string role;          // "0", "1" or "9"
  std::string token_digest;  // pub_func::token_digest of the presented token
};

struct AuthCacheOptions {
  std::chrono::milliseconds lifetime{1000};
  std::size_t max_entries = 4096;
};

// One database lookup of a digest that concurrent requests for the same token share.
class LookupFlight {
 public:
  // The lookup's result once it has finished; otherwise nullopt, and `wake` is called (on the thread
  // that finishes the lookup) when it does.
  std::optional<std::optional<AuthUser>> result_or_notify(std::function<void()> wake);
  std::optional<AuthUser> result();
  void finish(std::optional<AuthUser> result);

 private:
  std::mutex mutex_;
  bool done_ = false;
  std::optional<AuthUser> result_;
  std::vector<std::function<void()>> wakers_;
};

// Thread-safe; a hit is answered from the worker thread's own recent hits while the cache's generation
// is unchanged, so the hit path writes no shared memory; otherwise lookups share only a shard's read lock. Only successful lookups
// are kept, so an unknown token always reaches the database. A write to `users` made by this process
// takes effect at once (invalidate_auth_cache); one made elsewhere within the lifetime.
class AuthCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  using Options = AuthCacheOptions;

  // `now` empty: the steady clock. Every cache registers itself for invalidate_auth_cache().
  explicit AuthCache(Options options = {}, Now now = {});
  ~AuthCache();
  AuthCache(const AuthCache&) = delete;
  AuthCache& operator=(const AuthCache&) = delete;

  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  // The generation a lookup notes before it queries the database and hands back to insert().
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

  // The caller of `digest` when a lookup of it is kept and younger than the lifetime.
  std::optional<AuthUser> find(const std::string& digest) const;

  // Keeps `user` (found by a lookup that started at `looked_up_at`, after generation() gave
  // `generation`) until `looked_up_at` plus the lifetime. Dropped when clear() ran since then, so a
  // lookup that raced a write can never bring back what the write removed.
  void insert(const AuthUser& user, std::uint64_t generation, Clock::time_point looked_up_at);

  void clear() noexcept;
  std::size_t size() const;

  // The lookup of `digest` under way, joined, or a new one that the caller leads (second: true) and
  // ends with end_lookup().
  std::pair<std::shared_ptr<LookupFlight>, bool> join_lookup(const std::string& digest);
  void end_lookup(const std::string& digest, const std::shared_ptr<LookupFlight>& flight,
                  std::optional<AuthUser> result);

  // Database lookups made for this cache's layer (counted by the layer, not on the hit path).
  void count_lookup() noexcept { lookups_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t lookups() const noexcept { return lookups_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t SHARDS = 16;
  struct Entry {
    AuthUser user;
    Clock::time_point expires;
  };
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, Entry> entries;
  };

  Shard& shard_of(const std::string& digest) const;

  Options options_;
  std::size_t per_shard_limit_;
  Now now_;
  std::uint64_t id_;  // tells the caches apart in the per-thread hits (an address can be reused)
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> lookups_{0};
  std::unique_ptr<Shard[]> shards_;
  std::mutex flights_mutex_;
  std::unordered_map<std::string, std::shared_ptr<LookupFlight>> flights_;
};

// The cache of the HTTP workers of this process.
AuthCache& auth_cache();

// Empties every AuthCache of the process. Every write to `users` that can change a token, a role or
// an account's existence calls it after the statement, also when it failed (a lost reply may hide a
// committed write).
void invalidate_auth_cache() noexcept;

}  // namespace brisvane::http_server_units::auth_middleware
