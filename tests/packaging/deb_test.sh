#!/usr/bin/env bash
# Checks of the Debian package that `make deb` builds, and of the manual pages it ships.
# Usage: deb_test.sh CHECK SOURCE_DIR VERSION [FATHOM_BINARY]
#   CHECK: contents (the package's files, extracted into a scratch root), lintian (no
#   error), manpages (the sources render without a warning and name every flag and
#   every configuration key). VERSION is project()'s in CMakeLists.txt.
# Exit 77: skipped (the package is not built, or a tool is missing).
set -uo pipefail
check=$1 src=$2 version=$3 binary=${4:-}
skip() { echo "SKIPPED: $*"; exit 77; }
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

find_deb() {
  command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"
  local arch
  arch=$(dpkg --print-architecture)
  shopt -s nullglob
  local debs=("$src"/build-deb/fathom_"$version"-*_"$arch".deb)
  shopt -u nullglob
  [ ${#debs[@]} -gt 0 ] || skip "no package of fathom $version in $src/build-deb (make deb builds it): $(ls "$src"/build-deb/*.deb 2>/dev/null | tr '\n' ' ')"
  [ ${#debs[@]} -eq 1 ] || skip "several packages of fathom $version in $src/build-deb: ${debs[*]}"
  deb=${debs[0]}
}

check_contents() {
  find_deb
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  local root=$tmp/root
  dpkg-deb -x "$deb" "$root" || { fail "dpkg-deb -x $deb"; return; }
  dpkg-deb -e "$deb" "$tmp/DEBIAN" || { fail "dpkg-deb -e $deb"; return; }

  local got
  got=$(dpkg-deb -f "$deb" Version)
  [ "${got%-*}" = "$version" ] || fail "package version $got is not CMakeLists.txt's $version"

  # The daemon, where the unit starts it: -h is the usage text and exit code 2.
  local fathom=$root/usr/sbin/fathom
  if [ -x "$fathom" ]; then
    "$fathom" -h >"$tmp/h.out" 2>"$tmp/h.err"
    local rc=$?
    [ $rc -eq 2 ] || fail "usr/sbin/fathom -h exited with $rc, not 2"
    grep -q '^Usage of .*fathom:' "$tmp/h.err" || fail "usr/sbin/fathom -h printed no usage text: $(head -c 300 "$tmp/h.err")"
  else
    fail "no executable usr/sbin/fathom"
  fi

  # The unit is the repository's with the package's paths; its hardening is unchanged.
  local unit=$root/lib/systemd/system/fathom.service
  if [ -f "$unit" ]; then
    grep -qx 'ExecStart=/usr/sbin/fathom -cfg /etc/ov-agent/checks.d/fathom.yaml -log /var/log/orvane/fathom.log' "$unit" ||
      fail "the unit's ExecStart is not /usr/sbin/fathom with the configuration and log: $(grep '^ExecStart=' "$unit")"
    grep -q '^Documentation=man:fathom(8) ' "$unit" || fail "the unit's Documentation does not name fathom(8)"
    local strip='^(ExecStart|Documentation)='
    diff <(grep -Ev "$strip" "$src/packaging/fathom.service") <(grep -Ev "$strip" "$unit") >"$tmp/unit.diff" ||
      fail "the packaged unit differs from packaging/fathom.service beyond ExecStart and Documentation: $(cat "$tmp/unit.diff")"
  else
    fail "no lib/systemd/system/fathom.service"
  fi

  # The configuration is a conffile, and as shipped it runs: it reads the sample
  # capture of the package (its path moved into the scratch root) and measures it.
  local conf=/etc/ov-agent/checks.d/fathom.yaml
  grep -qx "$conf" "$tmp/DEBIAN/conffiles" 2>/dev/null || fail "$conf is not in DEBIAN/conffiles: $(cat "$tmp/DEBIAN/conffiles" 2>/dev/null)"
  if [ -f "$root$conf" ] && [ -x "$fathom" ]; then
    local sample
    sample=$(sed -n 's/^ *pcap: //p' "$root$conf")
    [ -f "$root$sample" ] || fail "the conffile reads $sample, which the package does not hold"
    sed "s|^\( *pcap: \).*|\1$root$sample|" "$root$conf" >"$tmp/conf.yaml"
    timeout 60 "$fathom" -cfg "$tmp/conf.yaml" -log "$tmp/fathom.log" >"$tmp/run.out" 2>"$tmp/run.err"
    local rc=$?
    [ $rc -eq 0 ] || fail "the packaged daemon on its conffile exited with $rc: $(head -c 500 "$tmp/run.err")"
    grep -q 'Peer 10.77.0.1-10.77.0.2: 300 samples over 3 flows' "$tmp/run.out" ||
      fail "the packaged daemon did not measure the sample's 3 flows: $(grep -E 'Flow|Peer' "$tmp/run.out" | head -5)"
  else
    fail "no $conf"
  fi

  # Manual pages, compressed; the documentation directory.
  local page
  for page in usr/share/man/man8/fathom.8.gz usr/share/man/man5/fathom.yaml.5.gz \
    usr/share/doc/fathom/changelog.Debian.gz usr/share/doc/fathom/README.md.gz; do
    if [ -f "$root/$page" ]; then
      gzip -t "$root/$page" || fail "$page is not gzip data"
    else
      fail "no $page"
    fi
  done
  head -n 1 "$root/usr/share/doc/fathom/copyright" 2>/dev/null |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "usr/share/doc/fathom/copyright is not in the machine-readable format"
}

check_lintian() {
  find_deb
  command -v lintian >/dev/null || skip "lintian is not installed"
  local out
  out=$(lintian --allow-root "$deb" 2>&1)
  local rc=$?
  echo "$out"
  [ $rc -eq 0 ] || fail "lintian exited with $rc"
  if grep -q '^E: ' <<<"$out"; then fail "lintian reports errors"; fi
}

check_manpages() {
  command -v groff >/dev/null || skip "groff is not installed"
  local man=$src/packaging/man page warnings
  for page in fathom.8 fathom.yaml.5; do
    warnings=$(groff -man -ww -z "$man/$page" 2>&1)
    [ -z "$warnings" ] || fail "$page renders with warnings: $warnings"
  done

  # Every flag of the usage text has an entry in fathom(8).
  [ -x "$binary" ] || { fail "no fathom binary at $binary"; return; }
  local flags flag
  flags=$("$binary" -h 2>&1 | sed -n 's/^  -\([A-Za-z0-9_-]*\).*/\1/p')
  [ -n "$flags" ] || fail "fathom -h lists no flag"
  for flag in $flags; do
    grep -Eq "^\.B[IR]? \\\\-$flag( |$)" "$man/fathom.8" || fail "fathom.8 has no entry for -$flag"
  done

  # Every key the configuration reader takes has an entry in fathom.yaml(5).
  local keys key
  keys=$(sed -n 's/^ *{"\([a-z_]*\)", &\(Init\)\{0,1\}Config::.*/\1/p' "$src/src/config/config.cpp")
  [ -n "$keys" ] || fail "no configuration keys found in src/config/config.cpp"
  for key in $keys; do
    grep -Eq "^\.BR $key \"" "$man/fathom.yaml.5" || fail "fathom.yaml.5 has no entry for $key"
  done
  echo "checked flags: $(echo $flags); keys: $(echo $keys)"
}

case $check in
  contents) check_contents ;;
  lintian) check_lintian ;;
  manpages) check_manpages ;;
  *) echo "unknown check $check" >&2; exit 2 ;;
esac
[ $fails -eq 0 ] || { echo "$fails check(s) failed"; exit 1; }
echo "passed"
