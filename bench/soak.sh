#!/usr/bin/env bash
# A soak that proves its answers: korvax-devnet with a mix of faults across ten signers, the
# service pointed at it, and bench/soak/driver.mjs asking for intent signatures of all three
# types with random accounts (and now and then the merkle-root signature) for MINUTES. Every 200
# answer is checked against the devnet's definitions; the service's RSS and open descriptors
# are sampled every 10 s. Fails (status 1) on a wrong answer, a non-200 answer (two signers never
# fail, so every request can be answered), RSS above the warm-up peak + 25% + 16 MiB or
# descriptors above the warm-up peak + 64 after warm-up (the first third, at most 2 minutes),
# or a process that exits.
#
# Signers: 0 honest; 1 latency 5-60 ms; 2 JSON-RPC errors 30%; 3 429s 30%; 4 502s 30%;
# 5 malformed 15% and wrong shapes 15%; 6 closes mid-reply 30%; 7 silent 2% with latency
# 0-30 ms; 8 a key outside the G2 subgroup on every answer; 9 a hostile mode that changes each
# minute (off_curve, x_ge_p, zero_key, infinity_key, signature_length, key_length, non_base58,
# huge_error 50%, huge_body 20%, endless_chunked 20%). Epochs last 30 s.
#
# Usage: bench/soak.sh [minutes]   (default 10)
# Environment: BUILD_DIR (default build), JOBS (build jobs, default 2), SOAK_WORKERS (concurrent
# requests, default 8), SOAK_SEED (default 1), SOAK_NODE_TIMEOUT_MS (the service's
# NODE_CALL_TIMEOUT_MS, default 2000), SOAK_PAIRING_EVERY (a full pairing for one answer in K,
# default 25; 1 for every answer).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
minutes=${1:-10}
build=${BUILD_DIR:-build}
seed=${SOAK_SEED:-1}
[[ $minutes =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "usage: bench/soak.sh [minutes]" >&2; exit 2; }

scripts/deps python3 >/dev/null
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"${JOBS:-2}" --target signature-service korvax-devnet >/dev/null
modules="$build/bench/soak"
mkdir -p "$modules"
if ! cmp -s bench/soak/package-lock.json "$modules/package-lock.json" || [[ ! -d $modules/node_modules ]]; then
  cp bench/soak/package.json bench/soak/package-lock.json "$modules/"
  npm ci --ignore-scripts --no-audit --no-fund --loglevel=error --prefix "$modules" >/dev/null
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tools/devnet/korvax-devnet" --signers 10 --port 0 --seed "$seed" --epoch-seconds 30 --quorum 2 \
  --fault configured:latency=0-5 \
  --fault 1:latency=5-60 \
  --fault 2:error=0.3 \
  --fault 3:rate_limit=0.3 \
  --fault 4:http5xx=0.3,status=502 \
  --fault 5:malformed=0.15,wrong_shape=0.15 \
  --fault 6:close=0.3 \
  --fault 7:silent=0.02,latency=0-30 \
  --fault 8:hostile=non_subgroup \
  --fault 9:hostile=off_curve \
  >"$work/devnet.out" 2>"$work/devnet.err" &
devnet=$!; pids+=("$devnet")
for _ in $(seq 200); do grep -q '^ready ' "$work/devnet.out" && break; sleep 0.05; done
url=$(awk '/^ready / {print $2}' "$work/devnet.out")
[[ -n $url ]] || { echo "the devnet did not start: $(cat "$work/devnet.err")" >&2; exit 1; }
port=$(free_port)
(cd "$work" && PORT=$port KORVAX_RPC_URL=$url NODE_CALL_TIMEOUT_MS=${SOAK_NODE_TIMEOUT_MS:-2000} NO_COLOR=1 \
  exec "$OLDPWD/$build/src/service/signature-service") >"$work/service.log" 2>&1 &
svc=$!; pids+=("$svc")
wait_port "$port"

echo "soak: $minutes min against $url, service pid $svc on port $port; load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
status=0
NODE_PATH="$PWD/$modules/node_modules" \
SOAK_SERVICE_URL="http://127.0.0.1:$port" SOAK_DEVNET_URL="$url" SOAK_SERVICE_PID=$svc SOAK_DEVNET_PID=$devnet \
SOAK_SEED=$seed SOAK_MINUTES=$minutes SOAK_ALWAYS_HONEST=0,1 SOAK_NEVER_IN=8 \
SOAK_ROTATE=9:off_curve,9:x_ge_p,9:zero_key,9:infinity_key,9:signature_length,9:key_length,9:non_base58,9:huge_error:0.5,9:huge_body:0.2,9:endless_chunked:0.2 \
  node bench/soak/driver.mjs || status=$?
if ! kill -0 "$svc" 2>/dev/null; then
  echo "soak: FAILED: the service is gone" >&2
  status=1
fi
echo "service log: $(wc -c <"$work/service.log") bytes, $(wc -l <"$work/service.log") lines; load: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
