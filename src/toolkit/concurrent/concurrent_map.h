// ConcurrentMap: a hash map for many routines at once, in shards with a read-write lock
// each.
//
// LoadOrStore is one atomic step per key: of two callers storing under the same key, one
// stores and the other gets the stored value back. Range calls the function on a copy of
// each shard's entries with no lock held, so the function may Delete or store; entries
// changed during a Range may or may not be seen.
// Thread safety: any number of routines at once.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "toolkit/base/mutex.h"

namespace toolkit::concurrent {

template <class K, class V, class Hash = std::hash<K>>
class ConcurrentMap {
 public:
  // (the value stored under key, true) when there is one; otherwise stores value and
  // returns (value, false).
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    Shard& shard = ShardOf(key);
    {
      toolkit::base::ReaderLock guard(shard.lock);
      auto it = shard.map.find(key);
      if (it != shard.map.end()) return {it->second, true};
    }
    toolkit::base::WriterLock guard(shard.lock);
    auto [it, stored] = shard.map.try_emplace(key, std::move(value));
    return {it->second, !stored};
  }

  std::optional<V> Load(const K& key) const {
    const Shard& shard = ShardOf(key);
    toolkit::base::ReaderLock guard(shard.lock);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    return it->second;
  }

  void Delete(const K& key) {
    Shard& shard = ShardOf(key);
    toolkit::base::WriterLock guard(shard.lock);
    shard.map.erase(key);
  }

  // Calls fn(const K&, const V&) for each entry until fn returns false.
  template <class F>
  void Range(F&& fn) const {
    std::vector<std::pair<K, V>> entries;
    for (const Shard& shard : shards_) {
      entries.clear();
      {
        toolkit::base::ReaderLock guard(shard.lock);
        entries.assign(shard.map.begin(), shard.map.end());
      }
      for (const auto& [key, value] : entries)
        if (!fn(key, value)) return;
    }
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable toolkit::base::SharedMutex lock;
    std::unordered_map<K, V, Hash> map GUARDED_BY(lock);
  };

  Shard& ShardOf(const K& key) { return shards_[Hash{}(key) % kShards]; }
  const Shard& ShardOf(const K& key) const { return shards_[Hash{}(key) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace toolkit::concurrent
