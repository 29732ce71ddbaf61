#!/usr/bin/env bash
# fathom against a real StatsD server: the Etsy statsd daemon (npm package statsd 0.9.0,
# installed into the build tree on first use), with dumpMessages and its console
# backend. Every line fathom sends must be accepted (bad_lines_seen stays 0) and the
# flushed series must carry fathom's gauges and its per-peer figures under their tags;
# with per_flow_gauges false only the per-peer ones.
# Usage: etsy_statsd_test.sh FATHOM_BINARY SOURCE_DIR WORK_DIR. Exit 77: skipped.
set -uo pipefail
fathom=$1 src=$2 work=$3
skip() { echo "SKIPPED: $*"; exit 77; }

command -v node >/dev/null && command -v npm >/dev/null || skip "node and npm are not installed"
statsd_dir="$work/etsy-statsd"
if [ ! -f "$statsd_dir/node_modules/statsd/stats.js" ]; then
  mkdir -p "$statsd_dir"
  timeout 180 npm install --no-audit --no-fund --prefix "$statsd_dir" statsd@0.9.0 >"$statsd_dir/npm.log" 2>&1 ||
    skip "npm cannot install statsd@0.9.0 (no registry?): $(tail -n 2 "$statsd_dir/npm.log")"
fi

tmp=$(mktemp -d)
port=$((20000 + $$ % 20000))
trap 'kill $statsd_pid 2>/dev/null; rm -rf "$tmp"' EXIT
# No socket_mod setting: it crashes on current Node.js.
cat >"$tmp/statsd.js" <<JS
{ port: $port, mgmt_port: $((port + 1)), backends: ["./backends/console"], dumpMessages: true, flushInterval: 500 }
JS
(cd "$statsd_dir/node_modules/statsd" && exec node stats.js "$tmp/statsd.js") >"$tmp/statsd.out" 2>&1 &
statsd_pid=$!
for _ in $(seq 100); do grep -q "server is up" "$tmp/statsd.out" 2>/dev/null && break; sleep 0.1; done

# Two runs on the same server, told apart by their env tag: one with the per-flow gauges
# (the default) and one without. The capture holds 3 connections of 100 exchanges each
# (scripts/record-sample), one sample per exchange, all to the same peer.
run_fathom() { # ENV PER_FLOW_GAUGES
  cat >"$tmp/$1.yaml" <<YAML
init_config:
  idle_ttl: 300
  statsd_ip: 127.0.0.1
  statsd_port: $port
  log_level: warn
  per_flow_gauges: $2
instances:
  - interface: file
    pcap: $src/examples/sample.pcap
    ips: [10.77.0.2]
    tags: [env:$1]
YAML
  "$fathom" -cfg "$tmp/$1.yaml" -log "$tmp/$1.log" || { echo "fathom failed ($1)"; exit 1; }
}
run_fathom etsy-on true
run_fathom etsy-off false

tags() { echo "src=10.77.0.1;dst=10.77.0.2;env=$1;iface=file"; }
# The values one series took in one block (counters, gauges, ...) of the console
# backend's flushes, one line per flush that had it.
flushed() { # BLOCK SERIES
  awk -v block="$1:" -v key="'$2':" '/^  [a-z_]+: \{/ { in_block = ($1 == block) }
    in_block && $1 == key { v = $2; sub(/,$/, "", v); print v }' "$tmp/statsd.out"
}
# Whether a value is there and within [LO, HI].
within() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v != "" && v >= lo && v <= hi) }'; }

# Gauges stay in every later flush: once the second run's last gauge is there, so is
# everything both runs sent.
for _ in $(seq 50); do [ -n "$(flushed gauges "system.net.tcp.rtt.max;$(tags etsy-off)")" ] && break; sleep 0.1; done
status=0
fail() { echo "$*"; status=1; }

# The per-flow gauges, only from the run that has them. The same pattern finds them in
# the dumped messages and the flushed names, and must find the first run's.
per_flow() { grep -cE "system\.net\.tcp\.rtt(\.avg|\.jitter)?[:;][^ ]*env[:=]$1([,;|']|$)" "$tmp/statsd.out"; }
series="system.net.tcp.rtt.avg;$(tags etsy-on)"
within "$(flushed gauges "$series" | tail -n 1)" 20 21 || fail "no flushed series $series near 20 ms"
for m in system.net.tcp.rtt.jitter system.net.tcp.rtt; do
  [ -n "$(flushed gauges "$m;$(tags etsy-on)")" ] || fail "no series $m for etsy-on"
done
[ "$(per_flow etsy-on)" -gt 0 ] || fail "the per-flow pattern finds nothing of the run that sends them"
[ "$(per_flow etsy-off)" -eq 0 ] || fail "per-flow gauges arrived from the run with per_flow_gauges false"

# The peer's series, from both runs.
for env in etsy-on etsy-off; do
  samples=$(flushed counters "system.net.tcp.rtt.samples;$(tags $env)" | awk '{ s += $1 } END { print s + 0 }')
  [ "$samples" = 300 ] || fail "$env: samples counted $samples over the flushes, not 300"
  flows=$(flushed gauges "system.net.tcp.rtt.flows;$(tags $env)" | tail -n 1)
  [ "$flows" = 3 ] || fail "$env: flows gauge '$flows', not 3"
  p50=$(flushed gauges "system.net.tcp.rtt.p50;$(tags $env)" | tail -n 1)
  within "$p50" 19.5 21 || fail "$env: p50 '$p50' not near 20 ms"
  prev=0
  for q in min p50 p90 p99 max; do
    v=$(flushed gauges "system.net.tcp.rtt.$q;$(tags $env)" | tail -n 1)
    within "$v" "$prev" 1000 || fail "$env: $q '$v' missing or below the figure before it ($prev)"
    prev=${v:-0}
  done
done

if grep -E "'statsd.bad_lines_seen': [1-9]" "$tmp/statsd.out"; then fail "statsd rejected lines"; fi
grep -q "'statsd.bad_lines_seen': 0" "$tmp/statsd.out" || fail "statsd never flushed"
[ $status -eq 0 ] || tail -n 80 "$tmp/statsd.out"
[ $status -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $status
