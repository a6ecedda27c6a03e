#!/usr/bin/env bash
# The Windows build under Wine, each run in a fresh Wine prefix under /tmp.
#   scripts/windows/test.sh unit      the unit tests (tesk_unit_tests.exe)
#   scripts/windows/test.sh cluster   the command line against the simulated cluster: the
#                                     connection test of all four servers and the pre-check, with
#                                     the settings and the user's folders under a non-ASCII name;
#                                     afterwards no password may be left in the prefix
# Run the cluster part under `flock -o /tmp/tesk-sim.lock`; it brings the cluster up when down.
set -uo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD=${TESK_WINDOWS_BUILD:-$ROOT/build-windows}

say() { printf '==> %s\n' "$*" >&2; }
die() { printf 'windows test: %s\n' "$*" >&2; exit 1; }

new_prefix() {
  export WINEPREFIX
  WINEPREFIX=$(mktemp -d /tmp/tesk-wine.XXXXXX)
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # The build machine's temporary folder would otherwise reach the program through Wine.
  unset TMPDIR
  wineboot -i >/dev/null 2>&1 || true
}

unit() {
  [ -f "$BUILD/tesk_unit_tests.exe" ] || die "no $BUILD/tesk_unit_tests.exe (./dev windows builds it)"
  new_prefix
  trap 'wineserver -k >/dev/null 2>&1; rm -rf "$WINEPREFIX"' EXIT
  say "unit tests under Wine ($WINEPREFIX)"
  wine "$BUILD/tesk_unit_tests.exe" --gtest_brief=1 </dev/null
}

cluster() {
  local exe=$BUILD/tesk-ipchange.exe status failed=0
  [ -f "$exe" ] || die "no $exe (./dev windows builds it)"
  command -v jq >/dev/null || die "jq missing"
  if ! status=$(tests/sim/cluster status 2>/dev/null) || [ "$(jq -r .up <<<"$status")" != true ]; then
    say "bringing the simulated cluster up"
    tests/sim/cluster up >/dev/null || die "the simulated cluster did not come up"
    status=$(tests/sim/cluster status) || die "no cluster status"
  fi
  new_prefix
  trap 'wineserver -k >/dev/null 2>&1; rm -rf "$WINEPREFIX"' EXIT
  # The user's folders and the settings under a name beyond ASCII, as Windows profiles often are.
  local odd='Überprüfung'
  local winroot="$WINEPREFIX/drive_c/$odd"
  mkdir -p "$winroot/AppData/Roaming" "$winroot/AppData/Local" "$winroot/Temp"
  export APPDATA="C:\\$odd\\AppData\\Roaming" LOCALAPPDATA="C:\\$odd\\AppData\\Local"
  export TEMP="C:\\$odd\\Temp" TMP="C:\\$odd\\Temp"

  local s rec out
  record() { # SERVER: the record of the server, with its password, as the form sends it
    local server=$1
    jq -c --arg s "$server" '.servers[$s] as $v | {type: $s, publicIP: ($v.newPublicIP // $v.privateIP),
        privateIP: $v.privateIP, sshPort: $v.sshPort, sshUser: $v.user, sshPassword: $v.password}
      + (if $v.jumpHost then {jumpHost: (.servers[$v.jumpHost] as $j | {type: $v.jumpHost,
          publicIP: $j.newPublicIP, sshPort: $j.sshPort, sshUser: $j.user, sshPassword: $j.password})}
         else {} end)' <<<"$status"
  }
  for s in cm sbc proxy hub; do
    say "connection test of $s under Wine"
    rec=$(record "$s")
    if out=$(wine "$exe" call TestSSHConnection - <<<"$rec" 2>"$winroot/Temp/stderr-$s.txt"); then
      if jq -e '.success == true' <<<"$out" >/dev/null 2>&1; then
        echo "  $s: connected"
      else
        echo "  $s: not connected: $out"
        failed=1
      fi
    else
      echo "  $s: call failed: $(cat "$winroot/Temp/stderr-$s.txt")"
      failed=1
    fi
  done

  say "pre-check of all four servers under Wine (settings under $odd)"
  local settings="$winroot/settings.json"
  tests/sim/demo-settings "$settings" >/dev/null || die "demo-settings failed"
  # The passwords, one a line in the file's order, on standard input: never on the command line.
  if wine "$exe" precheck --json "C:\\$odd\\settings.json" \
    < <(jq -r '.servers.cm.password, .servers.sbc.password, .servers.proxy.password, .servers.hub.password' <<<"$status") \
    >"$winroot/Temp/precheck.json" 2>"$winroot/Temp/precheck.err"; then
    echo "  pre-check: passed"
  else
    rc=$?
    if jq -e . "$winroot/Temp/precheck.json" >/dev/null 2>&1; then
      echo "  pre-check: answered (exit $rc): $(jq -c '[.. | objects | select(has("passed")) | .passed] | group_by(.) | map({(tostring): length})' "$winroot/Temp/precheck.json" 2>/dev/null)"
    else
      echo "  pre-check failed (exit $rc): $(tail -5 "$winroot/Temp/precheck.err")"
      failed=1
    fi
  fi

  say "no password left in the Wine prefix ($WINEPREFIX)"
  local pw leaks=0
  while IFS= read -r pw; do
    [ -n "$pw" ] || continue
    if grep -rlF -- "$pw" "$WINEPREFIX" 2>/dev/null; then
      leaks=1
    fi
  done < <(jq -r '.servers[].password, .mysqlRootPassword' <<<"$status")
  if ((leaks)); then
    echo "  a password was found in the files above"
    failed=1
  else
    echo "  none found (log: $(ls "$winroot/Temp"/tesk-rovoruvodurodu-*.log 2>/dev/null | wc -l) file(s) in %TEMP%)"
  fi
  return $failed
}

case "${1:-}" in
  unit) unit ;;
  cluster) cluster ;;
  *)
    echo "usage: scripts/windows/test.sh unit|cluster" >&2
    exit 2
    ;;
esac
