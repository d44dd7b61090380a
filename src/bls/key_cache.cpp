#include "bls/key_cache.hpp"

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace bls {

// One LRU list per shard, most recent first; the map points into it.
struct KeyCache::Shard {
  struct Entry {
    std::string text;
    DecodedPubkey value;
  };
  std::mutex mu;
  std::list<Entry> lru;                                                   // guarded by mu
  std::unordered_map<std::string_view, std::list<Entry>::iterator> map;  // views of lru texts
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> misses{0};
};

KeyCache::KeyCache(std::size_t capacity)
    : per_shard_(capacity / kShards > 0 ? capacity / kShards : 1), shards_(new Shard[kShards]) {}

KeyCache::~KeyCache() { delete[] shards_; }

DecodedPubkey KeyCache::get(std::string_view text) {
  Shard& shard = shards_[std::hash<std::string_view>{}(text) % kShards];
  if (text.size() <= kMaxCachedText) {
    std::lock_guard lock(shard.mu);
    if (auto it = shard.map.find(text); it != shard.map.end()) {
      shard.lru.splice(shard.lru.begin(), shard.lru, it->second);
      shard.hits.fetch_add(1, std::memory_order_relaxed);
      return it->second->value;
    }
  }
  shard.misses.fetch_add(1, std::memory_order_relaxed);
  // Decoded outside the lock: the subgroup test is the bulk of the work. Two threads may both
  // decode a new key; the second insert is then dropped.
  DecodedPubkey value = decode_and_prepare_pubkey(text);
  if (text.size() > kMaxCachedText) return value;
  std::lock_guard lock(shard.mu);
  if (shard.map.find(text) != shard.map.end()) return value;
  shard.lru.push_front({std::string(text), value});
  shard.map.emplace(shard.lru.front().text, shard.lru.begin());
  if (shard.lru.size() > per_shard_) {
    shard.map.erase(shard.lru.back().text);
    shard.lru.pop_back();
  }
  return value;
}

KeyCacheStats KeyCache::stats() const {
  KeyCacheStats s;
  for (std::size_t i = 0; i < kShards; ++i) {
    Shard& shard = shards_[i];
    {
      std::lock_guard lock(shard.mu);
      s.entries += shard.lru.size();
    }
    s.hits += shard.hits.load(std::memory_order_relaxed);
    s.misses += shard.misses.load(std::memory_order_relaxed);
  }
  return s;
}

}  // namespace bls
