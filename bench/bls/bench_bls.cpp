// Field, curve and aggregation costs. Inputs are fixed pseudo-random values, made once.
#include <benchmark/benchmark.h>

#include <random>

#include "bls/base58.hpp"
#include "bls/messages.hpp"
#include "bn254/encoding.hpp"
#include "bn254/fp_batch.hpp"
#include "bench_inputs.hpp"
#include "reference_aggregate.hpp"

namespace {

using namespace bn254;

using namespace bench_inputs;

// The texts of n valid keys / signatures, as the nodes send them.
const std::vector<std::string>& key_texts(std::size_t n) {
  static std::vector<std::string> texts;
  while (texts.size() < n) texts.push_back(bls::base58_encode(g2_encode_compressed(random_g2())));
  static std::vector<std::string> prefix;
  prefix.assign(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(n));
  return prefix;
}
const std::vector<std::string>& signature_texts(std::size_t n) {
  static std::vector<std::string> texts;
  while (texts.size() < n) texts.push_back(bls::base58_encode(g1_encode_compressed(random_g1())));
  static std::vector<std::string> prefix;
  prefix.assign(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(n));
  return prefix;
}

// Single operations cycle through kPool distinct inputs: with one repeated input the branch
// predictor learns the data-dependent branches and the figures come out optimistic.
constexpr std::size_t kPool = 64;

template <class T, class Make>
std::vector<T> pool(Make make) {
  std::vector<T> v;
  for (std::size_t i = 0; i < kPool; ++i) v.push_back(make());
  return v;
}

void fp_mul(benchmark::State& state) {
  Fp a = random_fp();
  const Fp b = random_fp();
  for (auto _ : state) {
    a = a * b;  // dependent chain: measures latency
    benchmark::DoNotOptimize(a);
  }
}

void fp_square(benchmark::State& state) {
  Fp a = random_fp();
  for (auto _ : state) {
    a = a.square();
    benchmark::DoNotOptimize(a);
  }
}

void fp2_mul(benchmark::State& state) {
  Fp2 a = random_fp2();
  const Fp2 b = random_fp2();
  for (auto _ : state) {
    a = a * b;
    benchmark::DoNotOptimize(a);
  }
}

void fp2_square(benchmark::State& state) {
  Fp2 a = random_fp2();
  for (auto _ : state) {
    a = a.square();
    benchmark::DoNotOptimize(a);
  }
}

void fp_sqrt(benchmark::State& state) {
  const auto in = pool<Fp>([] { return random_fp().square(); });
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(in[i++ % kPool].sqrt());
}

// Per element, in batches of state.range(0).
void fp_sqrt_many(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<Fp> in(4 * n);
  for (auto& a : in) a = random_fp().square();
  std::vector<std::optional<Fp>> out(n);
  std::size_t at = 0;
  for (auto _ : state) {
    if (at + n > in.size()) at = 0;
    bn254::fp_sqrt_many(std::span(in).subspan(at, n), out);
    benchmark::DoNotOptimize(out.data());
    at += n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void fp_inverse(benchmark::State& state) {
  const auto in = pool<Fp>(random_fp);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(in[i++ % kPool].inverse());
}

void fp2_sqrt(benchmark::State& state) {
  const auto in = pool<Fp2>([] { return random_fp2().square(); });
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(in[i++ % kPool].sqrt());
}

void g2_subgroup_test(benchmark::State& state) {
  const auto in = pool<G2Affine>(random_g2);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(g2_is_in_subgroup(in[i++ % kPool]));
}

void g2_subgroup_test_by_order(benchmark::State& state) {
  const auto in = pool<G2Affine>(random_g2);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(g2_is_in_subgroup_by_order(in[i++ % kPool]));
}

void g1_decompress(benchmark::State& state) {
  const auto in = pool<Bytes<32>>([] { return g1_encode_compressed(random_g1()); });
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(alt_bn128_g1_decompress(in[i++ % kPool]));
}

void g2_decompress(benchmark::State& state) {
  const auto in = pool<Bytes<64>>([] { return g2_encode_compressed(random_g2()); });
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(alt_bn128_g2_decompress(in[i++ % kPool]));
}

// Base58 key texts -> aggregate key and 128-byte EVM form, both as Base58 text.
void aggregate_keys(benchmark::State& state) {
  const auto& texts = key_texts(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const auto r = bls::aggregate_evm_pubkeys(texts);
    if (!r) state.SkipWithError("aggregation failed");
    benchmark::DoNotOptimize(r->first.to_base58());
    benchmark::DoNotOptimize(bls::base58_encode(r->second));
  }
}

// The same with the literal steps: decode, aggregate with compress/re-derive/r*Q test/add/
// decompress per step, then decode and aggregate again for the EVM form.
void aggregate_keys_literal(benchmark::State& state) {
  const auto& texts = key_texts(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const auto r = bls_reference::aggregate_key_texts(texts);
    if (!r) state.SkipWithError("aggregation failed");
    benchmark::DoNotOptimize(r->key.to_base58());
    benchmark::DoNotOptimize(bls::base58_encode(r->expanded));
  }
}

// Base58 signature texts -> aggregate signature and 64-byte EVM form, both as Base58 text.
void aggregate_signatures(benchmark::State& state) {
  const auto& texts = signature_texts(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<bls::BlsSignature> signatures;
    signatures.reserve(texts.size());
    for (const std::string& t : texts) signatures.push_back(*bls::decode_bls_signature(t));
    const auto sum = bls::aggregate_signatures(signatures);
    if (!sum) state.SkipWithError("aggregation failed");
    const auto expanded = bls::expand_evm_signature(*sum);
    benchmark::DoNotOptimize(sum->to_base58());
    benchmark::DoNotOptimize(bls::base58_encode(*expanded));
  }
}

// One attempt's signature work as the service does it once the nodes have answered
// (settle_signatures and the signature half of make_aggregates in korvax/repository.cpp): the
// answers' signatures, already decoded from Base58 as each arrived, decompressed together; each
// answer checked; the valid ones copied into the attempt; their sum and its 64-byte EVM form.
// The answers' cross-check by pairing, between the check and the copy, is the cross_check row.
void signatures(benchmark::State& state) {
  const auto& texts = signature_texts(static_cast<std::size_t>(state.range(0)));
  std::vector<bls::PreparedSignature> answers(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) answers[i].signature = *bls::decode_bls_signature(texts[i]);
  for (auto _ : state) {
    std::vector<bls::PreparedSignature*> pending;
    pending.reserve(answers.size());
    for (auto& a : answers) pending.push_back(&a);
    bls::prepare_signatures(pending);
    std::vector<bls::PreparedSignature> prepared;
    for (const auto& a : answers) {
      if (bls::fault_of(bls::DecodedSignature{std::nullopt, a})) {
        state.SkipWithError("invalid signature");
        break;
      }
      prepared.push_back(a);
    }
    const auto sum = bls::aggregate_signatures(std::span<const bls::PreparedSignature>(prepared));
    if (!sum) state.SkipWithError("aggregation failed");
    const auto expanded = bls::expand_evm_signature(*sum);
    benchmark::DoNotOptimize(sum->bytes);
    benchmark::DoNotOptimize(expanded->data());
  }
}

}  // namespace

BENCHMARK(fp_mul);
BENCHMARK(fp_square);
BENCHMARK(fp2_mul);
BENCHMARK(fp2_square);
BENCHMARK(fp_sqrt)->Unit(benchmark::kMicrosecond);
BENCHMARK(fp_sqrt_many)->Arg(8)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(fp_inverse)->Unit(benchmark::kMicrosecond);
BENCHMARK(fp2_sqrt)->Unit(benchmark::kMicrosecond);
BENCHMARK(g2_subgroup_test)->Unit(benchmark::kMicrosecond);
BENCHMARK(g2_subgroup_test_by_order)->Unit(benchmark::kMicrosecond);
BENCHMARK(g1_decompress)->Unit(benchmark::kMicrosecond);
BENCHMARK(g2_decompress)->Unit(benchmark::kMicrosecond);
BENCHMARK(aggregate_keys)->Arg(1)->Arg(16)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(aggregate_signatures)->Arg(1)->Arg(16)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(signatures)->Arg(16)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(aggregate_keys_literal)->Arg(100)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Which field kernels ran (SIGNATURE_SERVICE_PORTABLE_FP=1 forces the portable ones).
  benchmark::AddCustomContext("fp_kernels", bn254::fp_fast_path_active() ? "mulx-adx" : "portable");
  benchmark::AddCustomContext("fp_batch_kernels", std::string(bn254::fp_batch_kernels()));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
