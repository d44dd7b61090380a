#!/usr/bin/env bash
# The service under more callers than it can serve: korvax-devnet with N signers (default
# 1000), the service pointed at it, then wrk on GET /intent-signature with random accounts and
# request types at each connection count. While wrk runs, /health (its latency), /ready (its
# status), one more signing request (its status and latency) and the service's RSS are sampled
# every 0.2 s. Reported per load: answers by status, the 200 rate against the unloaded one (8
# connections), latency p50/p99/max of all answers, the /health p50/p99/max, the /ready samples
# that were not 200, the slowest 503 of the sampled signing requests, the peak RSS, the RSS
# before the load and how long after it the RSS took to come back within 10 % (+ 8 MiB) of
# that. Last, the largest load again, SIGTERM in the middle of it, and the time and status of
# the exit.
#
# Usage: bench/overload.sh [CONNECTIONS ...]        (default: 64 256 1024)
# Environment: NODES (1000), DURATION (s per load, 60), BASE_DURATION (s of the unloaded run,
#   20), WARMUP (s at 8 connections before it, 20), ACCOUNTS (distinct random accounts, 64: with
#   the three request types, the signers' answer caches hold them all after the warm-up, so the
#   devnet's own signing does not set the pace), DEVNET_THREADS (2), BUILD_DIR (build),
#   SERVICE_ENV (extra NAME=value settings of the service, space-separated), DEVNET_ARGS (extra
#   devnet options, e.g. faults: "--fault 16-63:silent=1").
# Each load also prints the service's node calls in it by outcome (from /metrics).
set -euo pipefail
cd "$(dirname "$0")/.."
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
source bench/lib.sh
nodes=${NODES:-1000}
duration=${DURATION:-60}
base_duration=${BASE_DURATION:-20}
build=${BUILD_DIR:-build}
loads=("$@")
((${#loads[@]})) || loads=(64 256 1024)
scripts/deps wrk python3 curl >/dev/null
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target signature-service korvax-devnet >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 - "${ACCOUNTS:-64}" >"$work/accounts" <<'PY'
import os, sys
alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
def b58(b):
    n = int.from_bytes(b, "big"); out = ""
    while n: n, r = divmod(n, 58); out = alphabet[r] + out
    return "1" * (len(b) - len(b.lstrip(b"\0"))) + out
for _ in range(int(sys.argv[1])): print(b58(os.urandom(32)))
PY
# Random account and type per request; answers counted by status in each wrk thread.
cat >"$work/random.lua" <<'LUA'
local accounts = {}
for line in io.lines(os.getenv("ACCOUNTS_FILE")) do accounts[#accounts + 1] = line end
local types = {"Swap", "Withdrawal", "RequestInvalidation"}
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init() math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16)); statuses = {} end
function request()
  return wrk.format("GET", "/intent-signature?request_pda=" .. accounts[math.random(#accounts)] ..
                    "&request_type=" .. types[math.random(#types)])
end
function response(status) statuses[status] = (statuses[status] or 0) + 1 end
function done(summary, latency, requests)
  local all = {}
  for _, t in ipairs(threads) do
    for s, n in pairs(t:get("statuses")) do all[s] = (all[s] or 0) + n end
  end
  local line = "statuses"
  for s, n in pairs(all) do line = line .. " " .. s .. "=" .. n end
  io.write(line .. "\n")
  io.write(string.format("latency_ms p50=%.1f p99=%.1f max=%.1f\n", latency:percentile(50) / 1000,
                         latency:percentile(99) / 1000, latency.max / 1000))
  io.write(string.format("errors connect=%d read=%d write=%d timeout=%d\n", summary.errors.connect,
                         summary.errors.read, summary.errors.write, summary.errors.timeout))
end
LUA
export ACCOUNTS_FILE="$work/accounts"

# Node calls so far by outcome, summed over methods: "ok=N timeout=N ...".
node_calls() {
  curl -s --max-time 5 "http://127.0.0.1:$1/metrics" | awk -F'[{}]' '/^signature_service_node_calls_total\{/ {
    split($2, labels, ","); for (i in labels) if (labels[i] ~ /^outcome=/) { o = labels[i]; gsub(/outcome=|"/, "", o) }
    n[o] += $3 } END { for (o in n) printf "%s=%d ", o, n[o] }'
}
# The difference of two node_calls() lines, outcomes with calls only.
calls_between() {
  awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); for (i in x) { split(x[i], kv, "="); before[kv[1]] = kv[2] }
    split(b, y, " "); for (i in y) { split(y[i], kv, "="); d = kv[2] - before[kv[1]]; if (d > 0) printf "%s=%d ", kv[1], d } }'
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
# Samples until $work/stop exists: "<t> <rss KiB>", "<health s> <status>", "<ready status>".
sample() {
  local pid=$1 port=$2
  : >"$work/rss" ; : >"$work/health" ; : >"$work/ready" ; : >"$work/probe"
  while [[ ! -e "$work/stop" ]]; do
    echo "$(rss_kib "$pid")" >>"$work/rss"
    curl -s -o /dev/null --max-time 5 -w '%{time_total} %{http_code}\n' "http://127.0.0.1:$port/health" >>"$work/health" || echo "5 000" >>"$work/health"
    curl -s -o /dev/null --max-time 5 -w '%{http_code}\n' "http://127.0.0.1:$port/ready" >>"$work/ready" || echo 000 >>"$work/ready"
    curl -s -o /dev/null --max-time 30 -w '%{time_total} %{http_code}\n' \
      "http://127.0.0.1:$port/intent-signature?request_pda=$(shuf -n1 "$work/accounts")&request_type=Swap" >>"$work/probe" || true
    sleep 0.2
  done
}
stats() {  # p50 p99 max of a column of seconds, in ms
  sort -n | awk '{v[NR] = $1 * 1000} END { if (NR == 0) { print "- - -"; exit }
    p50 = v[int((NR - 1) * 0.50) + 1]; p99 = v[int((NR - 1) * 0.99) + 1]; printf "%.1f %.1f %.1f", p50, p99, v[NR] }'
}

# shellcheck disable=SC2086
"$build/tools/devnet/korvax-devnet" --signers "$nodes" --port 0 --epoch 1000 --threads "${DEVNET_THREADS:-2}" ${DEVNET_ARGS:-} >"$work/devnet.out" 2>"$work/devnet.err" &
devnet=$!; pids+=("$devnet")
for _ in $(seq 600); do grep -q '^ready ' "$work/devnet.out" && break; sleep 0.05; done
url=$(awk '/^ready / {print $2}' "$work/devnet.out")

start_service() {
  port=$(free_port)
  # shellcheck disable=SC2086
  (cd "$work" && exec env PORT="$port" KORVAX_RPC_URL="$url" ${SERVICE_ENV:-} "$OLDPWD/$build/src/service/signature-service") >"$work/service.log" 2>&1 &
  svc=$!; pids+=("$svc")
  wait_port "$port"
  curl -s --max-time 300 -o /dev/null "http://127.0.0.1:$port/intent-signature?request_pda=$(head -1 "$work/accounts")&request_type=Swap"
}

start_service
echo "service: $nodes signers, admission limit $(curl -s "http://127.0.0.1:$port/metrics" | awk '/^signature_service_signing_requests_limit / {print $2}')"
wrk -t2 -c8 -d"${WARMUP:-20}s" --timeout 30s -s "$work/random.lua" "http://127.0.0.1:$port/" >/dev/null
base=$(wrk -t2 -c8 -d"${base_duration}s" --timeout 30s -s "$work/random.lua" "http://127.0.0.1:$port/")
base_ok=$(awk '/^statuses/ {for (i = 2; i <= NF; ++i) { split($i, kv, "="); if (kv[1] == 200) print kv[2] }}' <<<"$base")
base_rate=$(awk -v n="${base_ok:-0}" -v d="$base_duration" 'BEGIN { printf "%.1f", n / d }')
echo "unloaded (8 connections, ${base_duration} s): $base_rate answers 200 per s ($(awk '/^statuses/ {$1 = ""; print substr($0, 2)}' <<<"$base"))"
printf '%-6s %-34s %8s %7s %-24s %-22s %9s %-13s %9s %9s %10s\n' conns "statuses" "200/s" "of base" "latency p50/p99/max ms" "health p50/p99/max ms" "ready!=200" "503 max ms" "peak MiB" "idle MiB" "back in s"
for c in "${loads[@]}"; do
  rm -f "$work/stop"
  idle=$(rss_kib "$svc")
  calls_before=$(node_calls "$port")
  sample "$svc" "$port" &
  sampler=$!
  out=$(wrk -t2 -c"$c" -d"${duration}s" --timeout 10s -s "$work/random.lua" "http://127.0.0.1:$port/")
  touch "$work/stop"; wait "$sampler"
  statuses=$(awk '/^statuses/ {$1 = ""; print substr($0, 2)}' <<<"$out")
  ok=$(tr ' ' '\n' <<<"$statuses" | awk -F= '$1 == 200 {print $2}')
  rate=$(awk -v n="${ok:-0}" -v d="$duration" 'BEGIN { printf "%.1f", n / d }')
  share=$(awk -v r="$rate" -v b="$base_rate" 'BEGIN { printf "%.0f%%", 100 * r / b }')
  lat=$(awk '/^latency_ms/ {sub(/p50=/, ""); sub(/p99=/, ""); sub(/max=/, ""); print $2 "/" $3 "/" $4}' <<<"$out")
  health=$(awk '{print $1}' "$work/health" | stats | tr ' ' '/')
  not_ready=$(awk '$1 != 200' "$work/ready" | wc -l)
  refusals=$(awk '$2 == 503 {n++; if ($1 > m) m = $1} END { printf "%.0f (%d)", m * 1000, n }' "$work/probe")
  peak=$(sort -n "$work/rss" | tail -1)
  # Back to idle: the first moment the RSS is within 10 % + 8 MiB of the RSS before the load.
  back=">30"
  for i in $(seq 0 60); do
    now=$(rss_kib "$svc")
    if ((now <= idle + idle / 10 + 8192)); then back=$(awk -v i="$i" 'BEGIN { printf "%.1f", i * 0.5 }'); break; fi
    sleep 0.5
  done
  printf '%-6s %-34s %8s %7s %-24s %-22s %5s/%-4s %-13s %9.1f %9.1f %10s\n' "$c" "$statuses" "$rate" "$share" "$lat" "$health" \
    "$not_ready" "$(wc -l <"$work/ready")" "$refusals" "$(awk -v k="$peak" 'BEGIN{print k/1024}')" "$(awk -v k="$idle" 'BEGIN{print k/1024}')" "$back"
  echo "  node calls: $(calls_between "$calls_before" "$(node_calls "$port")")"
  grep -v "^statuses\|^latency_ms" <<<"$out" | awk '/errors connect/ && !/connect=0 read=0 write=0 timeout=0/' | sed 's/^/  wrk /'
done

# SIGTERM in the middle of the largest load.
c=${loads[-1]}
wrk -t2 -c"$c" -d"$((duration / 2 + 5))s" --timeout 10s -s "$work/random.lua" "http://127.0.0.1:$port/" >/dev/null &
load=$!
sleep "$((duration / 4 + 1))"
t0=$(date +%s.%N)
kill -TERM "$svc"
status=0
wait "$svc" || status=$?
t1=$(date +%s.%N)
kill "$load" 2>/dev/null || true; wait "$load" 2>/dev/null || true
echo "SIGTERM under $c connections: exit status $status after $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }') s"
