// A sharded concurrent map: each shard is an unordered_map behind its own read-write lock.
// Calls lock only the shard of their key; visits lock the shards one after another.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brisvane::task_scheduler {

template <class V, std::size_t SHARDS = 16>
class ConcurrentMap {
 public:
  using Key = std::string;

  std::optional<V> get(const Key& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  bool contains(const Key& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mutex);
    return s.map.find(key) != s.map.end();
  }

  void insert_or_assign(const Key& key, V value) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    s.map.insert_or_assign(key, std::move(value));
  }

  // Returns the present value, or inserts the one `make` gives, in one step under the shard lock.
  template <class Make>
  V get_or_insert(const Key& key, Make&& make) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) it = s.map.emplace(key, make()).first;
    return it->second;
  }

  bool erase(const Key& key) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    return s.map.erase(key) > 0;
  }

  // Erases the entry only while `pred(value)` holds, checked under the shard's write lock.
  template <class Pred>
  bool erase_if(const Key& key, Pred&& pred) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end() || !pred(it->second)) return false;
    s.map.erase(it);
    return true;
  }

  // The entry step: holds the shard's write lock while `f(V*)` runs; V* is null when the key has no
  // entry. `f` returns an optional new value to insert when there was none.
  template <class F>
  void with_entry(const Key& key, F&& f) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it != s.map.end()) {
      f(&it->second);
      return;
    }
    std::optional<V> inserted = f(static_cast<V*>(nullptr));
    if (inserted) s.map.emplace(key, std::move(*inserted));
  }

  // Reads one entry under the shard's read lock; `f(const V&)` runs only when present.
  template <class F>
  bool read_entry(const Key& key, F&& f) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    f(it->second);
    return true;
  }

  // Visits every entry, one shard at a time under its read lock.
  template <class F>
  void for_each(F&& f) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mutex);
      for (const auto& [k, v] : s.map) f(k, v);
    }
  }

  std::vector<std::pair<Key, V>> snapshot() const {
    std::vector<std::pair<Key, V>> out;
    for_each([&](const Key& k, const V& v) { out.emplace_back(k, v); });
    return out;
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mutex);
      n += s.map.size();
    }
    return n;
  }

  void clear() {
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mutex);
      s.map.clear();
    }
  }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<Key, V> map;
  };

  Shard& shard(const Key& key) { return shards_[std::hash<Key>{}(key) % SHARDS]; }
  const Shard& shard(const Key& key) const { return shards_[std::hash<Key>{}(key) % SHARDS]; }

  std::array<Shard, SHARDS> shards_;
};

}  // namespace brisvane::task_scheduler
