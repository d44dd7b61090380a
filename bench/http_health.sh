#!/usr/bin/env bash
# GET /health under wrk (keep-alive, 64 connections, 10 s), beside nginx serving the same
# 45-byte JSON body from a static location, in the same run. Prints both rates, both p99
# latencies and the ratios.
# Usage: bench/http_health.sh [seconds] [connections]     (builds first; needs wrk and nginx)
# SIGSVC_PREBUILT_DIR=<build directory> measures the binary built there instead (no build), to
# compare two builds.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
duration=${1:-10}
connections=${2:-64}
scripts/deps wrk nginx-light python3 >/dev/null
bin=${SIGSVC_PREBUILT_DIR:-build}/src/service/signature-service
[[ -n "${SIGSVC_PREBUILT_DIR:-}" ]] || scripts/build --target signature-service >/dev/null
bin=$(realpath "$bin")

work=$(mktemp -d)
chmod 755 "$work"
svc_pid=""; nginx_pid=""
cleanup() {
  [[ -n "$svc_pid" ]] && kill "$svc_pid" 2>/dev/null && wait "$svc_pid" 2>/dev/null || true
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

svc_port=$(free_port)
(cd "$work" && PORT=$svc_port KORVAX_RPC_URL=http://127.0.0.1:9 exec "$bin") >/dev/null &
svc_pid=$!

nginx_port=$(free_port)
printf '%s' '{"status":"ok","service":"signature-service"}' >"$work/health"
chmod 644 "$work/health"
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health { default_type application/json; alias $work/health; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
wait_port "$svc_port"; wait_port "$nginx_port"
[[ $(curl -s "http://127.0.0.1:$nginx_port/health") == $(curl -s "http://127.0.0.1:$svc_port/health") ]] \
  || { echo "bodies differ" >&2; exit 1; }

measure() {  # url -> "rate p99_ms"
  local out rate p99
  out=$(wrk -t2 -c"$connections" -d"${duration}s" --latency "$1")
  rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  echo "$rate $p99"
}

read -r svc_rate svc_p99 < <(measure "http://127.0.0.1:$svc_port/health")
read -r ngx_rate ngx_p99 < <(measure "http://127.0.0.1:$nginx_port/health")
printf '%-18s %12s %10s\n' "server" "requests/s" "p99 ms"
printf '%-18s %12.0f %10.3f\n' "signature-service" "$svc_rate" "$svc_p99" "nginx" "$ngx_rate" "$ngx_p99"
awk -v a="$svc_rate" -v b="$ngx_rate" -v c="$svc_p99" -v d="$ngx_p99" \
  'BEGIN { printf "rate ratio (service/nginx): %.2f   p99 ratio (service/nginx): %.2f\n", a/b, c/d }'
