#!/usr/bin/env bash
# fathom against a real StatsD server: the Etsy statsd daemon (npm package statsd 0.9.0,
# installed into the build tree on first use), with dumpMessages and its console
# backend. Every line fathom sends must be accepted (bad_lines_seen stays 0) and the
# flushed series must carry fathom's gauges under their tags.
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

cat >"$tmp/fathom.yaml" <<YAML
init_config:
  idle_ttl: 300
  statsd_ip: 127.0.0.1
  statsd_port: $port
  log_level: warn
instances:
  - interface: file
    pcap: $src/examples/sample.pcap
    ips: [10.77.0.2]
    tags: [env:etsy]
YAML
"$fathom" -cfg "$tmp/fathom.yaml" -log "$tmp/fathom.log" || { echo "fathom failed"; exit 1; }

series="system.net.tcp.rtt.avg;src=10.77.0.1;dst=10.77.0.2;env=etsy;iface=file"
for _ in $(seq 50); do grep -q "'$series'" "$tmp/statsd.out" && break; sleep 0.1; done
status=0
grep -q "'$series': 20\." "$tmp/statsd.out" || { echo "no flushed series $series near 20 ms"; status=1; }
for m in system.net.tcp.rtt.jitter system.net.tcp.rtt; do
  grep -q "'$m;src=10.77.0.1;dst=10.77.0.2;env=etsy;iface=file'" "$tmp/statsd.out" || { echo "no series $m"; status=1; }
done
if grep -E "'statsd.bad_lines_seen': [1-9]" "$tmp/statsd.out"; then echo "statsd rejected lines"; status=1; fi
grep -q "'statsd.bad_lines_seen': 0" "$tmp/statsd.out" || { echo "statsd never flushed"; status=1; }
[ $status -eq 0 ] || tail -n 40 "$tmp/statsd.out"
[ $status -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $status
