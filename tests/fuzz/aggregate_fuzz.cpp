// Aggregation against the literal step-by-step algorithm (tests/bls/reference_aggregate), on
// lists of up to eight signatures or keys: raw bytes, multiples of the generator, negations and
// copies of earlier elements (so that sums cancel), identity forms, and as Base58 texts,
// sometimes broken. Both give the same bytes and the same errors at every level: points,
// prepared elements, and texts with the EVM forms. The reference carries the one documented
// rule added to the fold (a lone key is validated too); that rule is also checked on its own:
// an aggregate key exists only when every key is a subgroup point other than the identity.
#include <algorithm>
#include <string>
#include <vector>

#include "bls/aggregate.hpp"
#include "bls/base58.hpp"
#include "bls/messages.hpp"
#include "bls/reference_aggregate.hpp"
#include "bn254/encoding.hpp"
#include "fuzz_check.hpp"

namespace {

template <class A, class B>
bool same(const A& a, const B& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error() == b.error();
}

bn254::Scalar small_scalar(fuzz::Input& in) {
  std::array<std::uint8_t, 32> be{};
  auto bytes = in.take(8);
  std::copy(bytes.begin(), bytes.end(), be.end() - 8);
  return bn254::Scalar::from_be_bytes(be);
}

// One element of N bytes per the tag byte: raw, k*G, the other root of an earlier element (its
// negation), a copy of one; then optionally turned into an identity form.
template <std::size_t N, class MakeMultiple>
std::vector<std::array<std::uint8_t, N>> elements(fuzz::Input& in, std::size_t count, MakeMultiple multiple,
                                                  std::vector<std::uint8_t>& tags) {
  std::vector<std::array<std::uint8_t, N>> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t tag = in.byte();
    tags.push_back(tag);
    std::array<std::uint8_t, N> e{};
    switch (i == 0 ? tag & 1 : tag & 3) {
      case 0: {
        auto raw = in.take(N);
        std::copy(raw.begin(), raw.end(), e.begin());
        break;
      }
      case 1: e = multiple(small_scalar(in)); break;
      case 2: e = out[in.byte() % i]; e[0] ^= bn254::kGreaterRootFlag; break;
      default: e = out[in.byte() % i]; break;
    }
    switch ((tag >> 2) & 7) {
      case 1: e[0] |= bn254::kInfinityFlag; break;
      case 2: e.fill(0); break;
      default: break;
    }
    out.push_back(e);
  }
  return out;
}

// Base58 texts of the elements; tag bits 5-6 sometimes cut one character or insert a
// character outside the alphabet.
template <std::size_t N>
std::vector<std::string> texts_of(const std::vector<std::array<std::uint8_t, N>>& elems,
                                  const std::vector<std::uint8_t>& tags) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < elems.size(); ++i) {
    std::string t = bls::base58_encode(elems[i]);
    switch (tags[i] >> 5) {
      case 1: if (!t.empty()) t.pop_back(); break;
      case 2: t.insert(t.begin() + static_cast<std::ptrdiff_t>(t.size() / 2), '0'); break;
      default: break;
    }
    out.push_back(std::move(t));
  }
  return out;
}

bool valid_key(const std::array<std::uint8_t, 64>& bytes) {
  auto q = bn254::g2_decode_compressed(bytes);
  return q && !q->infinity && bn254::g2_is_in_subgroup_by_order(*q);
}

void signatures(fuzz::Input& in, std::size_t count) {
  std::vector<std::uint8_t> tags;
  auto raw = elements<32>(in, count, [](const bn254::Scalar& k) {
    return bn254::g1_encode_compressed(bn254::g1_mul(bn254::G1::from_affine(bn254::g1_generator()), k).to_affine());
  }, tags);
  std::vector<bls::BlsSignature> sigs;
  std::vector<bls::PreparedSignature> prepared;
  for (const auto& r : raw) {
    sigs.push_back(bls::BlsSignature{r});
    prepared.push_back(bls::prepare_signature(sigs.back()));
  }

  auto fast = bls::aggregate_signature_points(sigs);
  auto ref = bls_reference::aggregate_signatures(sigs);
  FUZZ_CHECK(same(fast, ref));
  FUZZ_CHECK(same(bls::aggregate_prepared_signatures(prepared), ref));

  // Texts: decoding, aggregation and the 64-byte form, as the service does them.
  auto texts = texts_of(raw, tags);
  auto ref_texts = bls_reference::aggregate_signature_texts(texts);
  std::vector<bls::PreparedSignature> decoded;
  std::optional<bls::MessageError> first_error;
  for (const auto& t : texts) {
    auto d = bls::decode_and_prepare_signature(t);
    auto plain = bls::decode_bls_signature(t);
    FUZZ_CHECK(d.error.has_value() == !plain.has_value());
    if (d.error) {
      FUZZ_CHECK(*d.error == plain.error());
      if (!first_error) first_error = d.error;
    } else {
      FUZZ_CHECK(d.prepared.signature == *plain);
      decoded.push_back(d.prepared);
    }
  }
  if (first_error) {
    FUZZ_CHECK(!ref_texts && ref_texts.error() == *first_error);
    return;
  }
  auto sum = bls::aggregate_signatures(std::span<const bls::PreparedSignature>(decoded));
  if (!sum) {
    FUZZ_CHECK(!ref_texts && ref_texts.error() == sum.error());
    return;
  }
  auto expanded = bls::expand_evm_signature(*sum);
  if (!expanded) {
    FUZZ_CHECK(!ref_texts && ref_texts.error() == expanded.error());
    return;
  }
  FUZZ_CHECK(ref_texts && ref_texts->signature == *sum && ref_texts->expanded == *expanded);
}

void keys(fuzz::Input& in, std::size_t count) {
  std::vector<std::uint8_t> tags;
  auto raw = elements<64>(in, count, [](const bn254::Scalar& k) {
    return bn254::g2_encode_compressed(bn254::g2_mul(bn254::G2::from_affine(bn254::g2_generator()), k).to_affine());
  }, tags);
  std::vector<bls::BlsPubkey> list;
  std::vector<bls::PreparedKey> prepared;
  for (const auto& r : raw) {
    list.push_back(bls::BlsPubkey{r});
    prepared.push_back(bls::prepare_key(list.back()));
    FUZZ_CHECK(prepared.back().valid() == valid_key(r));
  }

  auto fast = bls::aggregate_pubkey_points(list);
  auto ref = bls_reference::aggregate_pubkeys(list);
  FUZZ_CHECK(same(fast, ref));
  auto with_point = bls::aggregate_pubkey_points_with_point(list);
  FUZZ_CHECK(with_point.has_value() == fast.has_value());
  auto from_prepared = bls::aggregate_prepared_keys(prepared);
  FUZZ_CHECK(from_prepared.has_value() == fast.has_value());
  if (fast) {
    FUZZ_CHECK(with_point->key == *fast && from_prepared->key == *fast);
    FUZZ_CHECK(from_prepared->point == with_point->point);
    auto expanded = bn254::alt_bn128_g2_decompress(fast->bytes);
    FUZZ_CHECK(expanded && std::equal(expanded->begin(), expanded->end(), with_point->point.bytes.begin()));
    // The added rule: every key of an aggregate is valid on its own; a lone valid key comes
    // back as the literal fold returns it (decompressed and compressed again).
    for (const auto& r : raw) FUZZ_CHECK(valid_key(r));
    if (count == 1) {
      auto q = bn254::g2_decode_compressed(raw[0]);
      FUZZ_CHECK(fast->bytes == bn254::g2_encode_compressed(*q));
    }
  } else {
    FUZZ_CHECK(with_point.error() == fast.error() && from_prepared.error() == fast.error());
    if (count == 1) FUZZ_CHECK(!valid_key(raw[0]));
  }

  // Texts: decoding, aggregation and the 128-byte form, as the service does them.
  auto texts = texts_of(raw, tags);
  auto ref_texts = bls_reference::aggregate_key_texts(texts);
  auto service = bls::aggregate_evm_pubkeys(texts);
  FUZZ_CHECK(service.has_value() == ref_texts.has_value());
  if (service) {
    FUZZ_CHECK(service->first == ref_texts->key && service->second == ref_texts->expanded);
  } else {
    FUZZ_CHECK(service.error() == ref_texts.error());
  }
  std::vector<bls::PreparedKey> decoded;
  std::optional<bls::MessageError> first_error;
  for (const auto& t : texts) {
    auto d = bls::decode_and_prepare_pubkey(t);
    if (d.error) {
      if (!first_error) first_error = d.error;
    } else {
      FUZZ_CHECK(!bls::fault_of(d) == d.prepared.valid());
      decoded.push_back(d.prepared);
    }
  }
  if (first_error) {
    FUZZ_CHECK(!ref_texts && ref_texts.error() == *first_error);
    return;
  }
  auto one_pass = bls::aggregate_pubkeys_with_evm(std::span<const bls::PreparedKey>(decoded));
  FUZZ_CHECK(one_pass.has_value() == ref_texts.has_value());
  if (one_pass) {
    FUZZ_CHECK(one_pass->first == ref_texts->key);
    FUZZ_CHECK(std::equal(ref_texts->expanded.begin(), ref_texts->expanded.end(), one_pass->second.bytes.begin()));
  } else {
    FUZZ_CHECK(one_pass.error() == ref_texts.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t head = in.byte();
  const std::size_t count = 1 + (head & 7);
  if (head & 8)
    keys(in, count);
  else
    signatures(in, count);
  return 0;
}
