// Verified public keys, remembered across requests: a key's Base58 text maps to what
// decode_and_prepare_pubkey returns for it (the decompressed, subgroup-tested point, or the
// exact error). Signer keys rarely change, so each is decoded and tested once, not once per
// request. Bounded: least recently used entries go first, so a node that sends a new key every
// time cannot grow it. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bls/messages.hpp"

namespace bls {

struct KeyCacheStats {
  std::size_t entries = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;  // texts decoded, the uncached ones included
};

class KeyCache {
 public:
  // Entries over all shards; a text longer than kMaxCachedText is decoded but not remembered
  // (no valid key text is that long).
  static constexpr std::size_t kDefaultCapacity = 16384;
  static constexpr std::size_t kMaxCachedText = 128;

  explicit KeyCache(std::size_t capacity = kDefaultCapacity);
  ~KeyCache();
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  // Exactly decode_and_prepare_pubkey(text).
  DecodedPubkey get(std::string_view text);
  [[nodiscard]] KeyCacheStats stats() const;

 private:
  struct Shard;
  static constexpr std::size_t kShards = 16;
  std::size_t per_shard_;
  Shard* shards_;
};

}  // namespace bls
