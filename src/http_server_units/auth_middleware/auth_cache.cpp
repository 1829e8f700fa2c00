#include "http_server_units/auth_middleware/auth_cache.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace brisvane::http_server_units::auth_middleware {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<AuthCache*> caches;
};

// Never destroyed: caches with static storage may outlive any other static.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

std::atomic<std::uint64_t> next_cache_id{1};

// A worker thread's recent hits: valid while their cache's generation is the one they were read at.
struct LocalHit {
  std::uint64_t cache_id;
  std::uint64_t generation;
  AuthUser user;
  AuthCache::Clock::time_point expires;
};
constexpr std::size_t LOCAL_HITS = 64;

std::unordered_map<std::string, LocalHit>& local_hits() {
  thread_local std::unordered_map<std::string, LocalHit> hits;
  return hits;
}

}  // namespace

std::optional<std::optional<AuthUser>> LookupFlight::result_or_notify(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (done_) return result_;
  wakers_.push_back(std::move(wake));
  return std::nullopt;
}

std::optional<AuthUser> LookupFlight::result() {
  std::lock_guard lock(mutex_);
  return result_;
}

void LookupFlight::finish(std::optional<AuthUser> result) {
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    result_ = std::move(result);
    wakers.swap(wakers_);
  }
  for (auto& wake : wakers) wake();
}

AuthCache::AuthCache(Options options, Now now)
    : options_(options),
      per_shard_limit_(std::max<std::size_t>(1, (options.max_entries + SHARDS - 1) / SHARDS)),
      now_(std::move(now)),
      id_(next_cache_id.fetch_add(1, std::memory_order_relaxed)),
      shards_(new Shard[SHARDS]) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.caches.push_back(this);
}

AuthCache::~AuthCache() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.caches.erase(std::remove(r.caches.begin(), r.caches.end(), this), r.caches.end());
}

AuthCache::Shard& AuthCache::shard_of(const std::string& digest) const {
  return shards_[std::hash<std::string>{}(digest) % SHARDS];
}

std::optional<AuthUser> AuthCache::find(const std::string& digest) const {
  const auto t = now();
  // Read before the shard: clear() bumps the generation before it empties the shards, so a hit copied
  // from a shard that a clear() is about to empty is already stale here.
  const auto gen = generation();
  auto& local = local_hits();
  if (auto it = local.find(digest); it != local.end()) {
    const auto& hit = it->second;
    if (hit.cache_id == id_ && hit.generation == gen && t < hit.expires) return hit.user;
  }
  std::optional<Entry> found;
  {
    const Shard& shard = shard_of(digest);
    std::shared_lock lock(shard.mutex);
    auto it = shard.entries.find(digest);
    if (it == shard.entries.end() || t >= it->second.expires) return std::nullopt;
    found = it->second;
  }
  if (local.size() >= LOCAL_HITS) local.clear();
  local.insert_or_assign(digest, LocalHit{id_, gen, found->user, found->expires});
  return std::move(found->user);
}

void AuthCache::insert(const AuthUser& user, std::uint64_t generation, Clock::time_point looked_up_at) {
  if (options_.lifetime <= std::chrono::milliseconds::zero()) return;
  const auto expires = looked_up_at + options_.lifetime;
  const auto t = now();
  if (t >= expires) return;
  Shard& shard = shard_of(user.token_digest);
  std::unique_lock lock(shard.mutex);
  // Checked under the shard lock: clear() bumps the generation before it empties the shards, so an
  // entry either sees the new generation here or is removed by that clear().
  if (generation_.load(std::memory_order_acquire) != generation) return;
  if (shard.entries.size() >= per_shard_limit_ && !shard.entries.contains(user.token_digest)) {
    std::erase_if(shard.entries, [t](const auto& kv) { return t >= kv.second.expires; });
    if (shard.entries.size() >= per_shard_limit_) shard.entries.erase(shard.entries.begin());
  }
  shard.entries.insert_or_assign(user.token_digest, Entry{user, expires});
}

void AuthCache::clear() noexcept {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  for (std::size_t i = 0; i < SHARDS; ++i) {
    std::unique_lock lock(shards_[i].mutex);
    shards_[i].entries.clear();
  }
}

std::size_t AuthCache::size() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < SHARDS; ++i) {
    std::shared_lock lock(shards_[i].mutex);
    n += shards_[i].entries.size();
  }
  return n;
}

std::pair<std::shared_ptr<LookupFlight>, bool> AuthCache::join_lookup(const std::string& digest) {
  std::lock_guard lock(flights_mutex_);
  auto [it, fresh] = flights_.try_emplace(digest);
  if (fresh) it->second = std::make_shared<LookupFlight>();
  return {it->second, fresh};
}

void AuthCache::end_lookup(const std::string& digest, const std::shared_ptr<LookupFlight>& flight,
                           std::optional<AuthUser> result) {
  {
    std::lock_guard lock(flights_mutex_);
    auto it = flights_.find(digest);
    if (it != flights_.end() && it->second == flight) flights_.erase(it);
  }
  flight->finish(std::move(result));
}

AuthCache& auth_cache() {
  static AuthCache cache;
  return cache;
}

void invalidate_auth_cache() noexcept {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto* cache : r.caches) cache->clear();
}

}  // namespace brisvane::http_server_units::auth_middleware
