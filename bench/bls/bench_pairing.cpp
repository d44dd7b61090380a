// Pairing costs: the tower's products, the Miller loop, the final exponentiation, whole
// pairings and the two-pair check that the signer cross-check makes.
#include <benchmark/benchmark.h>

#include <random>

#include "bench_inputs.hpp"
#include "bls/cross_check.hpp"
#include "bn254/msm.hpp"
#include "bn254/pairing.hpp"

namespace {

using namespace bn254;

using namespace bench_inputs;

// Inputs cycle through a pool, so that the branch predictor cannot learn one input.
constexpr std::size_t kPool = 16;

void fp12_mul(benchmark::State& state) {
  Fp12 a = random_fp12();
  const Fp12 b = random_fp12();
  for (auto _ : state) {
    a = a * b;
    benchmark::DoNotOptimize(a);
  }
}

void fp12_square(benchmark::State& state) {
  Fp12 a = random_fp12();
  for (auto _ : state) {
    a = a.square();
    benchmark::DoNotOptimize(a);
  }
}

void fp12_cyclotomic_square(benchmark::State& state) {
  const Fp12 f = random_fp12();
  const Fp12 t = f.conjugate() * f.inverse();
  Fp12 a = t.frobenius2() * t;
  for (auto _ : state) {
    a = a.cyclotomic_square();
    benchmark::DoNotOptimize(a);
  }
}

// kPool random pairs (P, Q).
struct PairPool {
  std::vector<G1Affine> ps;
  std::vector<G2Affine> qs;
  PairPool() {
    for (std::size_t i = 0; i < kPool; ++i) ps.push_back(random_g1()), qs.push_back(random_g2());
  }
};

void miller_loop_1(benchmark::State& state) {
  const PairPool pool;
  const auto& [ps, qs] = pool;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(miller_loop(std::span(&ps[i % kPool], 1), std::span(&qs[i % kPool], 1)));
    ++i;
  }
}

void final_exponentiation(benchmark::State& state) {
  std::vector<Fp12> in;
  for (std::size_t i = 0; i < kPool; ++i) in.push_back(random_fp12());
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(bn254::final_exponentiation(in[i++ % kPool]));
}

void pairing(benchmark::State& state) {
  const PairPool pool;
  const auto& [ps, qs] = pool;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bn254::pairing(ps[i % kPool], qs[i % kPool]));
    ++i;
  }
}

// e(P1, Q1) e(P2, Q2) = 1 with one shared Miller loop and one final exponentiation; with the
// first G2 point's lines prepared (the reference key of the cross-check could be).
void pairing_check_2(benchmark::State& state) {
  const bool prepared = state.range(0) != 0;
  std::vector<std::array<G1Affine, 2>> ps;
  std::vector<std::array<G2Affine, 2>> qs;
  for (std::size_t i = 0; i < kPool; ++i) {
    ps.push_back({random_g1(), random_g1()});
    qs.push_back({random_g2(), random_g2()});
  }
  std::vector<G2Prepared> lines;
  for (const auto& q : qs) lines.emplace_back(q[0]);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % kPool;
    if (prepared) {
      const G2Prepared second(qs[k][1]);
      const G2Prepared* both[] = {&lines[k], &second};
      benchmark::DoNotOptimize(pairing_check(ps[k], both));
    } else {
      benchmark::DoNotOptimize(pairing_check(ps[k], qs[k]));
    }
  }
}

// sum_i k_i P_i for N distinct points and uniform 64-bit scalars: the cross-check's sums.
template <class Jac>
void msm(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<typename Jac::Affine> points;
  std::vector<std::uint64_t> scalars;
  for (std::size_t i = 0; i < n; ++i) {
    if constexpr (std::is_same_v<Jac, G1>) points.push_back(random_g1());
    else points.push_back(random_g2());
    scalars.push_back(rng()());
  }
  for (auto _ : state) benchmark::DoNotOptimize(msm_u64(points, scalars));
}

// N answers of signers over one message (s_i = x_i H, pk_i = x_i G2 for random x_i), with
// `bad` of them over another message (spread over the set), through the cross-check with the
// operating system's random weights. Counters: the checks (pairing products) made.
void cross_check(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto bad = static_cast<std::size_t>(state.range(1));
  const G1 h = G1::from_affine(random_g1()), other = G1::from_affine(random_g1());
  std::vector<G1Affine> sigs;
  std::vector<G2Affine> keys;
  for (std::size_t i = 0; i < n; ++i) {
    const Scalar x = random_scalar();
    const bool is_bad = bad != 0 && i % (n / bad) == n / bad / 2;
    sigs.push_back((is_bad ? other : h).mul(x).to_affine());
    keys.push_back(G2::from_affine(g2_generator()).mul(x).to_affine());
  }
  std::size_t checks = 0, runs = 0;
  for (auto _ : state) {
    const auto r = bls::cross_check(sigs, keys);
    checks += r.checks;
    ++runs;
    benchmark::DoNotOptimize(r);
  }
  state.counters["checks"] = static_cast<double>(checks) / static_cast<double>(runs);
}

}  // namespace

BENCHMARK(fp12_mul);
BENCHMARK(fp12_square);
BENCHMARK(fp12_cyclotomic_square);
BENCHMARK(miller_loop_1)->Unit(benchmark::kMicrosecond);
BENCHMARK(final_exponentiation)->Unit(benchmark::kMicrosecond);
BENCHMARK(pairing)->Unit(benchmark::kMicrosecond);
BENCHMARK(pairing_check_2)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(msm<G1>)->Arg(16)->Arg(100)->Arg(500)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(msm<G2>)->Arg(16)->Arg(100)->Arg(500)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(cross_check)->Args({100, 0})->Args({1000, 0})->Args({1000, 1})->Args({1000, 10})->Unit(benchmark::kMillisecond);
// The worst case: two classes of half each, interleaved (no class of more than half).
BENCHMARK(cross_check)->Args({1000, 500})->Iterations(2)->Unit(benchmark::kMillisecond);
