#!/usr/bin/env bash
# The service end to end under wrk: korvax-devnet with N signer nodes, the service pointed at
# it, GET /intent-signature driven with keep-alive connections. Reports the first request after
# start-up (every key new to the service), requests/s, p50 and p99 latency, the service's CPU
# milliseconds per request and its peak RSS, the devnet's CPU per request, and the TCP
# connections the nodes accepted per request (from the devnet's counts).
#
# Usage: bench/e2e.sh [scenario ...]
#   scenario = N:CONNECTIONS[:LATENCY_MS[:OPTIONS]]
#   LATENCY_MS delays every signer's answer to the signing call.
#   OPTIONS, joined by '+':
#     close        the nodes close every connection after replying (the cost without reuse)
#     silent=K     the last K signers never answer (any method)
#     timeout=MS   the service's per-node call time-out (NODE_CALL_TIMEOUT_MS)
#     max=N        the signing requests it works on at once (MAX_REQUESTS_IN_FLIGHT)
#   Default: 16:32 16:1 100:32 100:1:50 1000:8. Also, e.g.: 100:32:0:close and, for one silent
#   signer of 16 (p50 is then the time per request), 16:1:0:silent=1+timeout=2000.
# The service and the devnet run with the open-file limit of deploy/signature-service.service
# (65536) where the shell may raise it, else the hard limit.
# Before the measured run, WARMUP seconds of the same load fill the connection pools (a thousand
# nodes at 8 connections open about 8,000 node connections); the first-request time is the cold
# figure, and WARMUP=0 measures with the pools' growth included.
# Environment: DURATION (s, default 10), WARMUP (s, default 3), DEVNET_THREADS (default 2),
#   BUILD_DIR (default build), JOBS (build jobs, default: ninja's).
set -euo pipefail
cd "$(dirname "$0")/.."
# The open-file limit of the systemd unit (LimitNOFILE=65536), where this shell may raise it:
# the service sizes its connection bounds from it, and a thousand nodes need thousands.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
source bench/lib.sh
duration=${DURATION:-10}
warmup=${WARMUP:-3}
build=${BUILD_DIR:-build}
scenarios=("$@")
((${#scenarios[@]})) || scenarios=(16:32 16:1 100:32 100:1:50 1000:8)
scripts/deps wrk python3 >/dev/null
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" ${JOBS:+-j"$JOBS"} --target signature-service korvax-devnet >/dev/null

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
# TCP connections accepted by all nodes so far.
accepted() { curl -s "$1/control" | python3 -c 'import json,sys; print(sum(n["connections"] for n in json.load(sys.stdin)["nodes"]))'; }
account=4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKi   # 32 bytes in Base58
hz=$(getconf CLK_TCK)
printf '%-6s %-5s %-8s %-22s %9s %10s %9s %9s %12s %10s %14s %9s\n' nodes conns latency options "first ms" "req/s" "p50 ms" "p99 ms" "cpu ms/req" "peak MiB" "devnet ms/req" "conn/req"
peak_overall=0
for s in "${scenarios[@]}"; do
  IFS=: read -r nodes conns latency options <<<"$s"
  latency=${latency:-0}
  devnet_args=()
  service_env=()
  # Every signer answers the signing call after the latency; other calls are not delayed.
  ((latency > 0)) && devnet_args+=(--fault "signers:latency=$latency,methods=signCrossChainSwap")
  IFS=+ read -ra opts <<<"${options:-}"
  for o in "${opts[@]}"; do
    case $o in
      close) devnet_args+=(--close-after-reply) ;;
      silent=*) k=${o#silent=}; devnet_args+=(--fault "$((nodes - k))-$((nodes - 1)):silent=1") ;;
      timeout=*) service_env+=("NODE_CALL_TIMEOUT_MS=${o#timeout=}") ;;
      max=*) service_env+=("MAX_REQUESTS_IN_FLIGHT=${o#max=}") ;;
      *) echo "unknown scenario option '$o' in $s" >&2; exit 2 ;;
    esac
  done
  "$build/tools/devnet/korvax-devnet" --signers "$nodes" --port 0 --epoch 1000 --threads "${DEVNET_THREADS:-2}" "${devnet_args[@]}" >"$work/devnet.out" 2>"$work/devnet.err" &
  devnet=$!; pids+=("$devnet")
  for _ in $(seq 200); do grep -q '^ready ' "$work/devnet.out" && break; sleep 0.05; done
  url=$(awk '/^ready / {print $2}' "$work/devnet.out")
  port=$(free_port)
  (cd "$work" && env PORT="$port" KORVAX_RPC_URL="$url" "${service_env[@]}" "$OLDPWD/$build/src/service/signature-service") >/dev/null 2>&1 &
  svc=$!; pids+=("$svc")
  wait_port "$port"
  target="http://127.0.0.1:$port/intent-signature?request_pda=$account&request_type=Swap"
  # The first request: every signer key is new to the service.
  first=$(curl -s --max-time 300 -o "$work/first" -w '%{time_total}' "$target" || true)
  [[ $(cat "$work/first" 2>/dev/null) == *aggregated_signature* ]] || { echo "first request failed: $(cat "$work/first" 2>/dev/null)" >&2; exit 1; }
  first_ms=$(awk -v t="$first" 'BEGIN { printf "%.1f", t * 1000 }')

  threads=$((conns < 2 ? 1 : 2))
  ((warmup > 0)) && wrk -t"$threads" -c"$conns" -d"${warmup}s" --timeout 30s "$target" >/dev/null
  before=$(cpu_ticks "$svc")
  devnet_before=$(cpu_ticks "$devnet")
  conn_before=$(accepted "$url")
  out=$(wrk -t"$threads" -c"$conns" -d"${duration}s" --latency --timeout 30s "$target")
  after=$(cpu_ticks "$svc")
  devnet_after=$(cpu_ticks "$devnet")
  conn_after=$(accepted "$url")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  if ((requests == 0)); then
    printf '%-6s %-5s %-8s %-22s %9s %10s %9s %9s %12s %10s %14s %9s\n' "$nodes" "$conns" "${latency}ms" "${options:--}" "$first_ms" 0 - - - - - -
    echo "  warning: no request completed in ${duration} s" >&2
    kill "$svc" "$devnet"; wait "$svc" "$devnet" 2>/dev/null || true
    pids=()
    continue
  fi
  rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  p99=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  non2xx=$(awk '/Non-2xx/ {print $5}' <<<"$out")
  cpu_ms=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$requests" 'BEGIN { printf "%.2f", t * 1000 / hz / n }')
  devnet_ms=$(awk -v t=$((devnet_after - devnet_before)) -v hz="$hz" -v n="$requests" 'BEGIN { printf "%.2f", t * 1000 / hz / n }')
  # The second control read is itself one of the connections counted.
  conn_req=$(awk -v c=$((conn_after - conn_before - 1)) -v n="$requests" 'BEGIN { printf "%.2f", c / n }')
  rss_kib=$(peak_rss_kib "$svc")
  ((rss_kib > peak_overall)) && peak_overall=$rss_kib
  printf '%-6s %-5s %-8s %-22s %9s %10.1f %9.2f %9.2f %12s %10.1f %14s %9s\n' "$nodes" "$conns" "${latency}ms" "${options:--}" "$first_ms" "$rate" "$p50" "$p99" "$cpu_ms" "$(awk -v k="$rss_kib" 'BEGIN{print k/1024}')" "$devnet_ms" "$conn_req"
  [[ -z "$non2xx" ]] || echo "  warning: $non2xx answers were not 2xx" >&2
  kill "$svc" "$devnet"; wait "$svc" "$devnet" 2>/dev/null || true
  pids=()
done
echo "peak RSS over all scenarios: $(awk -v k="$peak_overall" 'BEGIN{printf "%.1f", k/1024}') MiB"
