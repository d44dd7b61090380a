#!/usr/bin/env bash
# The service end to end under wrk: korvax-devnet with N signer nodes, the service pointed at
# it, GET /intent-signature driven with keep-alive connections. Reports requests/s, p50 and
# p99 latency, the service's CPU milliseconds per request and its peak RSS.
#
# Usage: bench/e2e.sh [scenario ...]   scenario = N:CONNECTIONS[:LATENCY_MS]   (default: the
#        four goals: 16:32 16:1 100:32 100:1:50). LATENCY_MS delays every signer's answer to
#        the signing call. Environment: DURATION (s, default 10), DEVNET_THREADS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
duration=${DURATION:-10}
scenarios=("$@")
((${#scenarios[@]})) || scenarios=(16:32 16:1 100:32 100:1:50)
scripts/deps wrk python3 >/dev/null
scripts/build --target signature-service korvax-devnet >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
peak_rss_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
account=4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKi   # 32 bytes in Base58
hz=$(getconf CLK_TCK)
printf '%-6s %-5s %-8s %10s %9s %9s %12s %10s %14s\n' nodes conns latency "req/s" "p50 ms" "p99 ms" "cpu ms/req" "peak MiB" "devnet ms/req"
peak_overall=0
for s in "${scenarios[@]}"; do
  IFS=: read -r nodes conns latency <<<"$s"
  latency=${latency:-0}
  fault=()
  # Every signer answers the signing call after the latency; other calls are not delayed.
  ((latency > 0)) && fault=(--fault "signers:latency=$latency,methods=signCrossChainSwap")
  build/tools/devnet/korvax-devnet --signers "$nodes" --port 0 --epoch 1000 --threads "${DEVNET_THREADS:-2}" "${fault[@]}" >"$work/devnet.out" 2>"$work/devnet.err" &
  devnet=$!; pids+=("$devnet")
  for _ in $(seq 200); do grep -q '^ready ' "$work/devnet.out" && break; sleep 0.05; done
  url=$(awk '/^ready / {print $2}' "$work/devnet.out")
  port=$(free_port)
  (cd "$work" && PORT=$port KORVAX_RPC_URL=$url exec "$OLDPWD/build/src/service/signature-service") >/dev/null 2>&1 &
  svc=$!; pids+=("$svc")
  wait_port "$port"
  target="http://127.0.0.1:$port/intent-signature?request_pda=$account&request_type=Swap"
  body=$(curl -s "$target")
  [[ $body == *aggregated_signature* ]] || { echo "warm-up request failed: $body" >&2; exit 1; }

  threads=$((conns < 2 ? 1 : 2))
  before=$(cpu_ticks "$svc")
  devnet_before=$(cpu_ticks "$devnet")
  out=$(wrk -t"$threads" -c"$conns" -d"${duration}s" --latency --timeout 30s "$target")
  after=$(cpu_ticks "$svc")
  devnet_after=$(cpu_ticks "$devnet")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  p99=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  non2xx=$(awk '/Non-2xx/ {print $5}' <<<"$out")
  cpu_ms=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$requests" 'BEGIN { printf "%.2f", t * 1000 / hz / n }')
  devnet_ms=$(awk -v t=$((devnet_after - devnet_before)) -v hz="$hz" -v n="$requests" 'BEGIN { printf "%.2f", t * 1000 / hz / n }')
  rss_kib=$(peak_rss_kib "$svc")
  ((rss_kib > peak_overall)) && peak_overall=$rss_kib
  printf '%-6s %-5s %-8s %10.1f %9.2f %9.2f %12s %10.1f %14s\n' "$nodes" "$conns" "${latency}ms" "$rate" "$p50" "$p99" "$cpu_ms" "$(awk -v k="$rss_kib" 'BEGIN{print k/1024}')" "$devnet_ms"
  [[ -z "$non2xx" ]] || echo "  warning: $non2xx answers were not 2xx" >&2
  kill "$svc" "$devnet"; wait "$svc" "$devnet" 2>/dev/null || true
  pids=()
done
echo "peak RSS over all scenarios: $(awk -v k="$peak_overall" 'BEGIN{printf "%.1f", k/1024}') MiB"
