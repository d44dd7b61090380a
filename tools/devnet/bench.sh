#!/usr/bin/env bash
# Call rate of one devnet node under wrk: signing (cached answer) and merkle proofs, each on
# fresh connections ("connection: close", as the service's per-request clients connect) and
# on keep-alive connections. Prints one line per case.
# Usage: tools/devnet/bench.sh [seconds] [connections]   (BUILD_DIR=build by default)
set -euo pipefail
cd "$(dirname "$0")/../.."
duration=${1:-5}
connections=${2:-32}
build=${BUILD_DIR:-build}
scripts/deps wrk >/dev/null
if [[ "$build" == build ]]; then scripts/build --target korvax-devnet >/dev/null; fi

work=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tools/devnet/korvax-devnet" --signers 4 --epoch 1 >"$work/out" 2>/dev/null &
pid=$!
for _ in $(seq 100); do grep -q '^ready ' "$work/out" && break; sleep 0.1; done
url=$(sed -n 's/^ready //p' "$work/out")
[[ -n "$url" ]] || { echo "devnet did not start" >&2; exit 1; }
state=$(curl -sf "$url/control")
signer=$(grep -o '"node":0,"url":"[^"]*"' <<<"$state" | sed 's/.*"url":"//; s/"$//')
key=$(grep -o '"bls_pubkey":"[^"]*"' <<<"$state" | head -1 | sed 's/.*:"//; s/"$//')

script() {  # method, params
  cat >"$work/$1.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"$1","params":$2}'
wrk.headers["Content-Type"] = "application/json"
LUA
  echo "$work/$1.lua"
}
sign=$(script signCrossChainSwap '["HftZ8p5CfDAnT6UYwdsps6TJv3w5oyJ5b5QNMr1z39Z1"]')
proof=$(script getBlsMerkleProof "[\"$key\"]")

run() {  # label, lua, target url, extra wrk args
  local out
  out=$(wrk -t1 -c"$connections" -d"${duration}s" -s "$2" "${@:4}" "$3/")
  printf '%-34s %10s req/s   p50 %s\n' "$1" "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
    "$(awk '/Latency/ {print $2}' <<<"$out")"
  if grep -q 'Non-2xx\|Socket errors' <<<"$out"; then grep 'Non-2xx\|Socket errors' <<<"$out"; fi
}
run "signature, fresh connections" "$sign" "$signer" -H "Connection: close"
run "merkle proof, fresh connections" "$proof" "$url" -H "Connection: close"
run "signature, keep-alive" "$sign" "$signer"
run "merkle proof, keep-alive" "$proof" "$url"
