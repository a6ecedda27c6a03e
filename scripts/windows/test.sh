#!/usr/bin/env bash
# The Windows build under Wine, each run in a fresh Wine prefix under /tmp.
#   scripts/windows/test.sh unit      the unit tests (tesk_unit_tests.exe), the programs' resources
#                                     and --version, the page's file operations and a file named
#                                     beyond ASCII, and the connection test against loopback
#                                     servers that offer only older algorithms
#   scripts/windows/test.sh install   the installer (./dev package windows makes it): a silent
#                                     install, its shortcuts, the page served by the Start menu's
#                                     target, a second start of it showing the first one's window,
#                                     an upgrade, and an uninstall that keeps or removes the
#                                     operator's data
#   scripts/windows/test.sh cluster   the command line against the simulated cluster: the
#                                     connection test of all four servers and the pre-check, with
#                                     the settings and the user's folders under a non-ASCII name,
#                                     then the whole change (run --yes) checked from outside;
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
  wine "$BUILD/tesk_unit_tests.exe" --gtest_brief=1 </dev/null || return 1
  resources || return 1
  file_operations || return 1
  codepage || return 1
  older_servers
}

# The connection test of the Windows build against this machine's own loopback OpenSSH servers
# (Wine programs share the host's network), each offering only older algorithms: without the
# server's allowOlderAlgorithms it fails naming the offer and the setting, with it it logs in.
# The test user and its random password exist only in the servers' own mount namespace; the
# password reaches the program on standard input, and the prefix is scanned for it afterwards.
older_servers() {
  [ -f "$BUILD/tesk-ipchange.exe" ] || die "no $BUILD/tesk-ipchange.exe (./dev windows builds it)"
  command -v jq >/dev/null || die "jq missing"
  local d pw hash bad=0 i port out
  d=$(mktemp -d /tmp/tesk-older-sshd.XXXXXX)
  # The servers end with the run, however it ends.
  OLDER_PIDS=()
  trap 'kill "${OLDER_PIDS[@]}" 2>/dev/null; wineserver -k >/dev/null 2>&1; rm -rf "$WINEPREFIX"' EXIT
  chmod 755 "$d"
  pw=$(openssl rand -hex 12)
  mkdir -p "$d/home" && chown 4243:4243 "$d/home"
  cp /etc/passwd /etc/shadow "$d/"
  echo "teskwine:x:4243:4243:tesk wine test:$d/home:/bin/sh" >>"$d/passwd"
  hash=$(openssl passwd -6 -stdin <<<"$pw")
  echo "teskwine:$hash:19000:0:99999:7:::" >>"$d/shadow"
  ssh-keygen -q -t rsa -b 2048 -N '' -f "$d/host_rsa" >/dev/null
  ssh-keygen -q -t ed25519 -N '' -f "$d/host_ed25519" >/dev/null
  local names=("ssh-rsa host key" "diffie-hellman-group14-sha1" "CBC ciphers and hmac-sha1")
  local offers=("server [ssh-rsa]" "server [diffie-hellman-group14-sha1" "server [aes128-cbc,aes256-cbc]")
  local configs=("HostKey $d/host_rsa
HostKeyAlgorithms ssh-rsa" "HostKey $d/host_ed25519
KexAlgorithms diffie-hellman-group14-sha1" "HostKey $d/host_ed25519
Ciphers aes128-cbc,aes256-cbc
MACs hmac-sha1")
  local ports=()
  mkdir -p /run/sshd
  for i in 0 1 2; do
    # A port where nothing answers yet.
    port=$((40000 + RANDOM % 20000))
    while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((40000 + RANDOM % 20000)); done
    ports+=("$port")
    printf 'Port %s\nListenAddress 127.0.0.1\nPidFile %s/sshd%s.pid\nUsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication no\nPermitRootLogin no\nStrictModes no\n%s\n' \
      "$port" "$d" "$i" "${configs[$i]}" >"$d/sshd$i.conf"
    unshare --mount sh -c "mount --make-rprivate / && mount --bind $d/passwd /etc/passwd &&
      mount --bind $d/shadow /etc/shadow && exec /usr/sbin/sshd -D -E $d/sshd$i.log -f $d/sshd$i.conf" &
    OLDER_PIDS+=($!)
  done
  for i in 0 1 2; do
    for _ in $(seq 100); do
      (exec 3<>"/dev/tcp/127.0.0.1/${ports[$i]}") 2>/dev/null && break
      sleep 0.05
    done
  done
  for i in 0 1 2; do
    say "the connection test under Wine against a server with only ${names[$i]} (127.0.0.1:${ports[$i]})"
    local rec
    rec=$(jq -nc --argjson port "${ports[$i]}" --arg pw "$pw" \
      '{type: "cm", publicIP: "127.0.0.1", sshPort: $port, sshUser: "teskwine", sshPassword: $pw}')
    out=$(wine "$BUILD/tesk-ipchange.exe" call TestSSHConnection - <<<"$rec" 2>/dev/null)
    if jq -e --arg offer "${offers[$i]}" '.success == false and .errorParts[0].key == "sshOlderAlgorithms"
        and (.errorParts[0].values.detail | contains($offer))' <<<"$out" >/dev/null 2>&1; then
      echo "  without the setting: refused, naming the offer (${offers[$i]}...) and the setting"
    else
      echo "  FAIL - without the setting the program answered: $out"
      bad=1
    fi
    # The server's key is new to this prefix: trusted as a script does, to see the login.
    out=$(wine "$BUILD/tesk-ipchange.exe" call --accept-new-host-keys TestSSHConnection - \
      <<<"$(jq -c '. + {allowOlderAlgorithms: true}' <<<"$rec")" 2>/dev/null)
    if jq -e '.success == true' <<<"$out" >/dev/null 2>&1; then
      echo "  with allowOlderAlgorithms: logged in and ran the test command"
    else
      echo "  FAIL - with the setting the program answered: $out"
      bad=1
    fi
  done
  kill "${OLDER_PIDS[@]}" 2>/dev/null
  wait "${OLDER_PIDS[@]}" 2>/dev/null
  wineserver -k >/dev/null 2>&1
  if grep -rlF -- "$pw" "$WINEPREFIX" 2>/dev/null; then
    echo "  FAIL - the test user's password is in the files above"
    bad=1
  fi
  rm -rf "$d"
  return $bad
}

# The page's file operations, as it calls them, with the dialog answering a folder whose name goes
# beyond ASCII and holds spaces: what they write must carry exactly that name (read here from the
# Linux side, where Wine keeps names in UTF-8), and what they read back must be what was written.
file_operations() {
  local exe=$BUILD/tesk-ipchange.exe bad=0 out
  local win='C:\Jürgen Müller\配置 文件'
  local dir="$WINEPREFIX/drive_c/Jürgen Müller/配置 文件"
  local text=$'{"note": "Grüße, 你好"}\nsecond line'
  mkdir -p "$dir"
  # Names on the disk in UTF-8; the ANSI code page stays Western Europe's, as on most machines.
  local -x LC_ALL=C.UTF-8
  wineserver -k >/dev/null 2>&1
  ok() { echo "  ok - $*"; }
  no() { echo "  FAIL - $*"; bad=1; }
  op() { # FILE NAME, OPERATION, ARGUMENT...: the operation's answer on standard output
    local name=$1 operation=$2
    shift 2
    wine "$exe" --dialog-path "$win\\$name" call "$operation" "$@" 2>>"$dir/../calls.err"
  }
  say "the page's file operations in C:\\Jürgen Müller\\配置 文件"
  op 'saved config.json' SaveConfigToFile "$(jq -n --arg t "$text" '$t')" </dev/null >/dev/null
  if [ -f "$dir/saved config.json" ] && [ "$(cat "$dir/saved config.json")" = "$text" ]; then
    ok "SaveConfigToFile wrote the text under exactly that name"
  else
    no "SaveConfigToFile: no file \"$dir/saved config.json\" with the text"
  fi
  # jq -e takes an empty answer for a pass, so the call's own exit status counts first.
  if out=$(op 'saved config.json' LoadConfigFromFile </dev/null) && jq -e --arg t "$text" '. == $t' <<<"$out" >/dev/null 2>&1; then
    ok "LoadConfigFromFile read the saved text back"
  else
    no "LoadConfigFromFile answered: $out"
  fi
  # A password never reaches the exported file; the key file's path beyond ASCII survives the trip.
  local servers
  servers=$(jq -n --arg key "$win\\id_ed25519" '{cm: {type: "cm", publicIP: "203.0.113.7",
    privateIP: "10.0.0.7", sshPort: 22, sshUser: "root", sshPassword: "pw-not-exported",
    sshKeyFile: $key}}')
  # The record goes on standard input, as a password must.
  op 'exported servers.json' ExportConfig - <<<"$servers" >/dev/null
  if [ -f "$dir/exported servers.json" ] && ! grep -q pw-not-exported "$dir/exported servers.json" &&
    jq -e '.servers.cm.publicIP == "203.0.113.7"' "$dir/exported servers.json" >/dev/null 2>&1; then
    ok "ExportConfig wrote the servers, without the password, under exactly that name"
  else
    no "ExportConfig: no file \"$dir/exported servers.json\" with the servers and no password"
  fi
  if out=$(op 'exported servers.json' ImportConfig </dev/null) && jq -e --arg key "$win\\id_ed25519" '.servers.cm.publicIP == "203.0.113.7" and
      .servers.cm.sshKeyFile == $key' <<<"$out" >/dev/null 2>&1; then
    ok "ImportConfig read the exported servers back"
  else
    no "ImportConfig answered: $out"
  fi
  op '验证 report.txt' ExportValidationReport "$(jq -n --arg t "$text" '$t')" </dev/null >/dev/null
  if [ "$(cat "$dir/验证 report.txt" 2>/dev/null)" = "$text" ]; then
    ok "ExportValidationReport wrote the report under exactly that name"
  else
    no "ExportValidationReport: no file \"$dir/验证 report.txt\" with the report"
  fi
  if ((bad)); then
    echo "  what the calls said:"
    sed 's/^/      /' "$dir/../calls.err"
  fi
  wineserver -k >/dev/null 2>&1
  return $bad
}

# Both programs carry an icon, a version and a manifest (read from the files on this side, by
# icoutils' wrestool), and under Wine answer --version with the project's version.
resources() {
  local exe types version out bad=0
  version=$(sed -n 's/^project(tesk_ipchange VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
  [ -n "$version" ] || die "no version in CMakeLists.txt's project()"
  command -v wrestool >/dev/null || die "wrestool missing (package icoutils)"
  say "the programs' resources and --version"
  for exe in tesk-ipchange.exe tesk-ipchange-gui.exe; do
    # 3 icon, 14 icon group, 16 version, 24 manifest.
    types=$(wrestool -l "$BUILD/$exe" | sed -n 's/^--type=\([0-9]*\) .*/\1/p' | sort -un | paste -sd' ')
    if [ "$types" = "3 14 16 24" ]; then
      echo "  ok - $exe holds icons, an icon group, a version and a manifest"
    else
      echo "  FAIL - $exe holds the resource types \"$types\", not \"3 14 16 24\""
      bad=1
    fi
    out=$(wine "$BUILD/$exe" --version </dev/null 2>&1 | tr -d '\r')
    if [ "$out" = "TESK Public IP Change $version" ]; then
      echo "  ok - $exe --version: $out"
    else
      echo "  FAIL - $exe --version printed \"$out\", not \"TESK Public IP Change $version\""
      bad=1
    fi
  done
  return $bad
}

# A Windows whose ANSI code page is not UTF-8 (Western Europe's 1252): Wine takes it from a
# Latin-1 locale, built here for the test. A file named beyond ASCII, given as the argument, must
# be found and its name printed right (in UTF-8). Wine maps names to the disk in that locale too,
# so the folder is made with its Latin-1 bytes.
codepage() {
  [ -f "$BUILD/tesk-ipchange.exe" ] || die "no $BUILD/tesk-ipchange.exe (./dev windows builds it)"
  local loc out
  loc=$(mktemp -d /tmp/tesk-locale.XXXXXX)
  localedef -i de_DE -f ISO-8859-1 "$loc/de_DE.ISO-8859-1" >/dev/null 2>&1 ||
    { rm -rf "$loc"; die "localedef cannot build de_DE.ISO-8859-1 (package locales)"; }
  wineserver -k >/dev/null 2>&1
  local folder=$'\xdc''berpr'$'\xfc''fung'
  mkdir -p "$WINEPREFIX/drive_c/$folder"
  echo '{}' >"$WINEPREFIX/drive_c/$folder/servers.json"
  say "a file named beyond ASCII under code page 1252"
  out=$(LOCPATH=$loc LC_ALL=de_DE.ISO-8859-1 wine "$BUILD/tesk-ipchange.exe" precheck --json \
    "C:\\$folder\\servers.json" </dev/null 2>&1)
  wineserver -k >/dev/null 2>&1
  rm -rf "$loc"
  if grep -qF 'C:\Überprüfung\servers.json names no server to pre-check' <<<"$out"; then
    echo "  found and named right: $out"
  else
    echo "  FAIL - the program answered: $out"
    return 1
  fi
}

# The whole change under Wine: `run --yes` from a reset cluster, its passwords on standard input,
# then the servers read from outside: the backups, the rewritten files, the database's rows, the
# validation report and the journal. The cluster is reset afterwards.
change() { # odd name, its folder in the prefix, the user's profile in the prefix
  local odd=$1 winroot=$2 profile=$3 bad=0 layout events rc
  layout=$(jq -r .cmLayout <<<"$status")
  say "the whole change under Wine: run --yes (CM layout: $layout)"
  tests/sim/cluster reset >/dev/null || die "cluster reset failed"
  status=$(tests/sim/cluster status) || die "no cluster status"
  j() { jq -r "$1" <<<"$status"; }
  ok() { echo "  ok - $*"; }
  no() { echo "  FAIL - $*"; bad=1; }
  check() { # description, command...
    local what=$1
    shift
    if "$@" >/dev/null 2>&1; then ok "$what"; else no "$what"; fi
  }
  tests/sim/demo-settings "$winroot/change.json" >/dev/null || die "demo-settings failed"
  events="$winroot/out/run-events.json"
  # The served page's validation before this left its change unfinished, and a cluster takes no
  # new change while one is: it is closed first, as an operator closes one they leave.
  local open id
  open=$(wine "$BUILD/tesk-ipchange.exe" run --list --json </dev/null 2>/dev/null |
    jq -r '.[] | select(.state == "unfinished") | .id' | tr -d '\r')
  for id in $open; do
    wine "$BUILD/tesk-ipchange.exe" run --abandon "$id" </dev/null >/dev/null 2>&1 ||
      no "the unfinished change $id could not be closed"
  done
  wineserver -k >/dev/null 2>&1
  local t0=$SECONDS
  # The DNS check needs the cluster's names, which `with-hosts` gives the program.
  jq -c '{cm: .servers.cm.password, sbc: .servers.sbc.password, proxy: .servers.proxy.password,
      hub: .servers.hub.password}' <<<"$status" |
    tests/sim/cluster with-hosts wine "$BUILD/tesk-ipchange.exe" run --yes --json --passwords - \
      --report "C:\\$odd\\report.txt" "C:\\$odd\\change.json" >"$events" 2>"$winroot/out/run.err"
  rc=$?
  if [ $rc = 0 ]; then
    ok "run --yes exited 0 after $((SECONDS - t0)) s"
  else
    no "run --yes exited $rc; its last events and errors:"
    tail -5 "$events" | sed 's/^/      /'
    tail -5 "$winroot/out/run.err" | sed 's/^/      /'
  fi
  local ended
  ended=$(jq -s '[.[] | select(.event == "end")] | length' "$events" 2>/dev/null)
  check "the events name the steps that ended ($ended)" test "${ended:-0}" -gt 30
  check "the events end with the change completed" \
    jq -se '.[-1] | .event == "done" and .state == "completed"' "$events"
  check "the validation report says passed" grep -q 'Overall Result: ✅ Passed' "$winroot/report.txt"
  local journal
  # The newest: an earlier change the served page left was closed before this run.
  journal=$(find "$profile/AppData/Local" -name '*.journal' 2>/dev/null | sort | tail -1)
  check "the journal is under %LOCALAPPDATA% ($journal)" test -s "$journal"
  check "the journal closes the change as completed" \
    jq -se 'map(select(.event == "close")) | .[-1].state == "completed"' "$journal"

  # The servers, read from outside.
  local olds old_re cm_ini sbc_ini proxy_ini
  olds=("$(j .servers.cm.oldPublicIP)" "$(j .servers.sbc.oldPublicIP)" "$(j .servers.proxy.oldPublicIP)")
  old_re="(^|[^0-9.])($(IFS='|'; echo "${olds[*]//./\\.}"))([^0-9]|$)"
  cm_ini=$(tests/sim/cluster exec cm cat /home/env/config.ini)
  sbc_ini=$(tests/sim/cluster exec sbc cat /home/env/config.ini)
  proxy_ini=$(tests/sim/cluster exec proxy cat /home/env/config.ini)
  check "CM config.ini holds the CM's new address" grep -qF "$(j .servers.cm.newPublicIP)" <<<"$cm_ini"
  check "SBC config.ini holds the SBC's new address" grep -qF "$(j .servers.sbc.newPublicIP)" <<<"$sbc_ini"
  check "Proxy config.ini holds the Proxy's new address" grep -qF "$(j .servers.proxy.newPublicIP)" <<<"$proxy_ini"
  check "no config.ini holds an old address" bash -c '! grep -Eq "$0" <<<"$1"' "$old_re" "$cm_ini$sbc_ini$proxy_ini"
  local s f
  for s in cm sbc proxy; do
    # Phase 1's copies lie in a folder of root's own per backup under /var/backups/tesk-ipchange.
    f=$(tests/sim/cluster exec "$s" sh -c "ls /var/backups/tesk-ipchange/*/${s}_config_*.ini 2>/dev/null | head -1")
    check "$s: the backup of config.ini before the change holds the old address" \
      tests/sim/cluster exec "$s" grep -qF "$(j ".servers.$s.oldPublicIP")" "${f:-/nonexistent}"
  done
  check "cm: the database dump holds the four tables" test "$(tests/sim/cluster exec cm sh -c \
    'cat /var/backups/tesk-ipchange/*/backdb_*.sql 2>/dev/null | grep -c "CREATE TABLE"')" = 4
  local p sql
  p=$(j .mysqlRootPassword)
  p=${p//\\/\\\\}
  p=${p//\"/\\\"}
  if [ "$layout" = container ]; then
    sql=(docker exec -i mysql mysql)
  else
    sql=(/vldata/server/cmenv/mysql/bin/mysql)
  fi
  local got
  got=$(printf '[client]\npassword="%s"\n' "$p" | tests/sim/cluster exec cm "${sql[@]}" \
    --defaults-extra-file=/dev/stdin -u root -N -B \
    -e "SELECT public_ip FROM vl_dm.cluster WHERE intranet_ip='$(j .servers.sbc.privateIP)'" 2>&1)
  check "database: the SBC's cluster row has its new address ($got)" test "$got" = "$(j .servers.sbc.newPublicIP)"
  got=$(printf '[client]\npassword="%s"\n' "$p" | tests/sim/cluster exec cm "${sql[@]}" \
    --defaults-extra-file=/dev/stdin -u root -N -B \
    -e "SELECT ip FROM vl_dm.cluster_domain_setting WHERE domain_mark='vcm'" 2>&1)
  check "database: the vcm domain setting has the CM's new address ($got)" test "$got" = "$(j .servers.cm.newPublicIP)"
  tests/sim/cluster reset >/dev/null 2>&1 || no "cluster reset after the change"
  return $bad
}

# The products an installer registered under this name, one "version" line each.
installed_versions() {
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
    awk '/^HKEY_/ {name = ""; version = ""} /DisplayName +REG_SZ/ {sub(/.*REG_SZ +/, ""); name = $0}
      /DisplayVersion +REG_SZ/ {sub(/.*REG_SZ +/, ""); version = $0}
      name == "TESK Public IP Change" && version != "" {print version; name = ""}'
  wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
    awk '/^HKEY_/ {name = ""; version = ""} /DisplayName +REG_SZ/ {sub(/.*REG_SZ +/, ""); name = $0}
      /DisplayVersion +REG_SZ/ {sub(/.*REG_SZ +/, ""); version = $0}
      name == "TESK Public IP Change" && version != "" {print version; name = ""}'
}

# The addresses listened on in this prefix: Wine's own server holds its programs' sockets.
prefix_listeners() {
  local pid
  for pid in $(ss -Hltnp | grep -o '"wineserver[^"]*",pid=[0-9]*' | sed 's/.*pid=//' | sort -u); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      ss -Hltnp | grep -F "pid=$pid," | awk '{print $4}'
    fi
  done
}

# A folder of the prefix's user as Wine names it (%LOCALAPPDATA% ...), as a path on this machine.
user_folder() {
  winepath -u "$(wine cmd /d /c echo "%$1%" 2>/dev/null | tr -d '\r')" 2>/dev/null
}

install() {
  local failed=0
  ok() { echo "  ok - $*"; }
  no() { echo "  FAIL - $*"; failed=1; }
  check() { # description, command...
    local what=$1
    shift
    if "$@" >/dev/null 2>&1; then ok "$what"; else no "$what"; fi
  }
  command -v wixl >/dev/null && command -v msiinfo >/dev/null || die "wixl or msiinfo missing (packages wixl, msitools)"
  local version name
  version=$(sed -n 's/^project(tesk_ipchange VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  name=tesk-ipchange-$version-windows-x64
  say "the zip and the installer (scripts/windows/package.sh)"
  scripts/windows/package.sh "$BUILD" >/dev/null || die "package.sh failed"
  local msi=$BUILD/$name.msi
  [ -s "$msi" ] || die "package.sh made no $msi"
  # Global: the trap below runs after this function has returned.
  work=$(mktemp -d /tmp/tesk-install.XXXXXX)
  new_prefix
  trap 'wineserver -k >/dev/null 2>&1; rm -rf "$WINEPREFIX" "$work"' EXIT
  # The same programs a version later, as the next release's installer.
  unzip -q "$BUILD/$name.zip" -d "$work"
  local newer
  newer=$(awk -F. '{printf "%d.%d.%d", $1, $2, $3 + 1}' <<<"$version")
  scripts/windows/installer.sh "$work/$name" "$newer" "$work/newer.msi" >/dev/null || die "the newer installer failed"
  # Edge cannot run under Wine: in its place a program that writes down how it was started, so
  # the page's program finds an Edge where Windows has it and opens no browser of this machine.
  local edge="$WINEPREFIX/drive_c/Program Files/Microsoft/Edge/Application"
  mkdir -p "$edge"
  x86_64-w64-mingw32-gcc -municode -O2 -o "$edge/msedge.exe" scripts/windows/edge-recorder.c ||
    die "cannot build the stand-in for Edge"
  export TESK_EDGE_RECORD='C:\edge-started.txt'
  local started="$WINEPREFIX/drive_c/edge-started.txt"

  local local_data roaming dir menu
  local_data=$(user_folder LOCALAPPDATA)
  roaming=$(user_folder APPDATA)
  [ -d "$local_data" ] && [ -d "$roaming" ] || die "no %LOCALAPPDATA% or %APPDATA% in the prefix"
  dir="$local_data/Programs/TESK Public IP Change"
  menu="$roaming/Microsoft/Windows/Start Menu/Programs/TESK Public IP Change"

  say "silent install: msiexec /i $name.msi /qn"
  check "msiexec /i /qn exited 0" wine msiexec /i "$msi" /qn
  local f
  for f in tesk-ipchange.exe tesk-ipchange-gui.exe README-windows.txt; do
    check "$f is in %LOCALAPPDATA%\\Programs\\TESK Public IP Change" cmp "$work/$name/$f" "$dir/$f"
  done
  check "the licence texts are there ($(find "$work/$name/licenses" -type f | wc -l))" \
    diff -r "$work/$name/licenses" "$dir/licenses"
  check "one product installed, version $version" test "$(installed_versions)" = "$version"
  check "a Start-menu shortcut opens the page window" test -s "$menu/TESK Public IP Change.lnk"
  check "a Start-menu shortcut opens a command prompt" test -s "$menu/TESK Public IP Change command prompt.lnk"

  say "the Start menu's page window shortcut, started"
  # Its target as the installer wrote it, with the folder it was installed into.
  local target wintarget
  target=$(msiinfo export "$msi" Shortcut | awk -F'\t' '$1 == "PageWindowShortcut" {print $5}')
  wintarget=${target/\[INSTALLDIR\]/$(winepath -w "$dir")\\}
  check "the shortcut's target is $wintarget" test "$(winepath -u "$wintarget")" = "$dir/tesk-ipchange-gui.exe"
  check "the shortcut file names it" grep -qaF tesk-ipchange-gui.exe <(strings -el "$menu/TESK Public IP Change.lnk")
  local out="$work/gui.out" url
  wine "$wintarget" </dev/null >"$out" 2>"$work/gui.err" &
  local gui=$!
  for _ in $(seq 100); do
    url=$(sed -n 's/^page: //p' "$out" | tr -d '\r')
    [ -n "$url" ] && break
    sleep 0.2
  done
  if [ -n "$url" ]; then
    ok "it printed the page's address"
    check "the page answers on loopback with the product's page" \
      bash -c 'curl -fsS -m 10 "$0" | grep -q "<div id=\"app\""' "${url%%#*}"
    for _ in $(seq 50); do [ -s "$started" ] && break; sleep 0.2; done
    check "it opened the page in Edge, as an app window of that address" grep -qF -- "\"--app=$url\"" "$started"
    check "Edge was given the program's own profile, without first-run questions" grep -qF -- \
      "\"--user-data-dir=$(winepath -w "$local_data")\\tesk-ipchange\\browser\" \"--no-first-run\" \"--no-default-browser-check\"" "$started"

    say "a second start of the page window's program"
    local t0=$SECONDS second rc
    second=$(timeout 30 wine "$wintarget" </dev/null 2>&1)
    rc=$?
    check "it exited 0 within 10 s (exit $rc after $((SECONDS - t0)) s)" test "$rc" = 0 -a $((SECONDS - t0)) -le 10
    check "it served no page of its own" bash -c '! grep -q "^page: " <<<"$0"' "$second"
    check "it said the program already runs" grep -qF "already runs" <<<"$second"
    for _ in $(seq 50); do [ "$(grep -c . "$started")" -ge 2 ] && break; sleep 0.2; done
    check "the first one said it was asked to open its window" grep -qF "a second start asked for the page's window" "$out"
    check "the first one opened Edge again on the same address" test "$(grep -cF -- "\"--app=$url\"" "$started")" = 2
    local listening port=${url#http://127.0.0.1:}
    port=${port%%/*}
    listening=$(prefix_listeners | paste -sd' ')
    check "one server listens in the prefix, the first one's (ports: $listening)" test "$listening" = "127.0.0.1:$port"
  else
    no "the page's program printed no address: $(head -3 "$work/gui.err")"
  fi
  kill "$gui" 2>/dev/null
  wineserver -k >/dev/null 2>&1
  wait "$gui" 2>/dev/null

  say "the command prompt's shortcut"
  # Its arguments as the shortcut holds them ('/k "set PATH=...;%PATH%"'), run with /c and a
  # command after them, as the operator would type it into that prompt.
  local prompt
  prompt=$(strings -el "$menu/TESK Public IP Change command prompt.lnk" | sed -n 's|^.*/k "\(set PATH=.*\)"$|\1|p')
  check "its PATH starts with the program's folder" grep -qiF "set PATH=$(winepath -w "$dir")\\;" <<<"$prompt"
  check "tesk-ipchange runs there by its name" \
    bash -c 'wine cmd /d /c "$0&& tesk-ipchange help" </dev/null 2>&1 | grep -q "^usage: tesk-ipchange COMMAND"' "$prompt"
  wineserver -k >/dev/null 2>&1

  # What the program itself keeps, planted as it writes it.
  mkdir -p "$roaming/tesk-ipchange" "$local_data/tesk-ipchange/journals"
  echo '{"accounts":[]}' >"$roaming/tesk-ipchange/accounts.json"
  echo '[127.0.0.1]:22 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHpl' >"$roaming/tesk-ipchange/known_hosts"
  echo '{"event":"open"}' >"$local_data/tesk-ipchange/journals/20270101-000000.journal"

  say "upgrade: the installer of $newer over $version"
  check "msiexec /i of $newer exited 0" wine msiexec /i "$work/newer.msi" /qn
  check "one product installed, version $newer (found: $(installed_versions | paste -sd' '))" \
    test "$(installed_versions)" = "$newer"
  check "the programs are still there" test -s "$dir/tesk-ipchange-gui.exe" -a -s "$dir/tesk-ipchange.exe"
  check "the shortcuts are still there" test -s "$menu/TESK Public IP Change.lnk"

  say "uninstall: msiexec /x /qn"
  check "msiexec /x /qn exited 0" wine msiexec /x "$work/newer.msi" /qn
  check "the program's folder is gone" test ! -e "$dir"
  check "the Start-menu shortcuts are gone" test ! -e "$menu"
  check "no product left installed" test -z "$(installed_versions)"
  check "the accounts are kept" test -s "$roaming/tesk-ipchange/accounts.json"
  check "the known hosts are kept" test -s "$roaming/tesk-ipchange/known_hosts"
  check "the journal is kept" test -s "$local_data/tesk-ipchange/journals/20270101-000000.journal"

  say "install again, then uninstall with REMOVEDATA=1"
  check "msiexec /i exited 0" wine msiexec /i "$work/newer.msi" /qn
  check "msiexec /x /qn REMOVEDATA=1 exited 0" wine msiexec /x "$work/newer.msi" /qn REMOVEDATA=1
  check "the program's folder is gone" test ! -e "$dir"
  check "%APPDATA%\\tesk-ipchange is gone" test ! -e "$roaming/tesk-ipchange"
  check "%LOCALAPPDATA%\\tesk-ipchange is gone" test ! -e "$local_data/tesk-ipchange"
  return $failed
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
  # A Windows user whose name goes beyond ASCII, as many profiles do: Wine names the profile after
  # $USER, so %TEMP%, %APPDATA% and %LOCALAPPDATA% (where the program writes) all lie under it.
  # The settings are in a folder with such a name too.
  export USER='prüfer' LOGNAME='prüfer'
  new_prefix
  trap 'wineserver -k >/dev/null 2>&1; rm -rf "$WINEPREFIX"' EXIT
  local profile="$WINEPREFIX/drive_c/users/$USER"
  [ -d "$profile" ] || die "Wine made no profile $profile"
  local odd='Überprüfung'
  local winroot="$WINEPREFIX/drive_c/$odd"
  mkdir -p "$winroot/out"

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
    # A key the store does not hold yet: the first test logs in nowhere and shows it; it is
    # trusted the way the page trusts it, by its fingerprint, and the test runs again.
    first=$(wine "$exe" call TestSSHConnection - <<<"$rec" 2>"$winroot/out/stderr-$s.txt") || true
    if [ "$(jq -r '.hostKey.status // ""' <<<"$first" 2>/dev/null)" = unknown ] &&
      jq -e '.success == false' <<<"$first" >/dev/null 2>&1; then
      fp=$(jq -r .hostKey.fingerprint <<<"$first")
      echo "  $s: first use, not logged in; trusting $fp"
      if ! wine "$exe" call ReplaceHostKey - "\"$fp\"" <<<"$rec" >/dev/null 2>>"$winroot/out/stderr-$s.txt"; then
        echo "  $s: trusting the key failed: $(tail -2 "$winroot/out/stderr-$s.txt")"
        failed=1
      fi
    else
      echo "  $s: the first test showed no key to trust: $first"
      failed=1
    fi
    if out=$(wine "$exe" call TestSSHConnection - <<<"$rec" 2>"$winroot/out/stderr-$s.txt"); then
      if jq -e '.success == true' <<<"$out" >/dev/null 2>&1; then
        echo "  $s: connected"
      else
        echo "  $s: not connected: $out"
        failed=1
      fi
    else
      echo "  $s: call failed: $(cat "$winroot/out/stderr-$s.txt")"
      failed=1
    fi
  done

  say "pre-check of all four servers under Wine"
  # The four records, passwords inside, on standard input: never on the command line or the disk.
  if for s in cm sbc proxy hub; do record "$s" | jq -c --arg s "$s" '{($s): .}'; done | jq -sc add |
    wine "$exe" precheck --accept-new-host-keys --json - >"$winroot/out/precheck.json" 2>"$winroot/out/precheck.err"; then
    echo "  pre-check: $(jq -r .summary "$winroot/out/precheck.json"), clocks agree: $(jq -r .timeSync.success "$winroot/out/precheck.json")"
  else
    echo "  pre-check failed: $(jq -c '{summary, servers: (.servers | map_values(.success))}' "$winroot/out/precheck.json" 2>/dev/null) $(tail -3 "$winroot/out/precheck.err")"
    failed=1
  fi

  say "the page served by the program under Wine, in Chromium: login, connection test, validation"
  # The cluster's passwords are typed into the page and go to the program over its socket; the
  # scan below covers what the program kept of them.
  TESK_WINDOWS_EXE="$exe" node --test tests/e2e/wine-served.test.mjs || failed=1

  change "$odd" "$winroot" "$profile" || failed=1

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
    echo "  none found in $(find "$WINEPREFIX" -type f | wc -l) files"
  fi
  # The scan covered the program's own files: the day's log in %TEMP%, the known hosts.
  if compgen -G "$profile/Temp/tesk-rovoruvodurodu-*.log" >/dev/null; then
    echo "  the day's log is in %TEMP% (C:\\users\\$USER\\Temp) and was scanned"
  else
    echo "  FAIL - no day's log in $profile/Temp"
    failed=1
  fi
  if [ -s "$profile/AppData/Roaming/tesk-ipchange/known_hosts" ]; then
    echo "  the known hosts are in %APPDATA%\\tesk-ipchange and were scanned"
  else
    echo "  FAIL - no known hosts in $profile/AppData/Roaming/tesk-ipchange"
    failed=1
  fi
  return $failed
}

case "${1:-}" in
  unit) unit ;;
  install) install ;;
  cluster) cluster ;;
  *)
    echo "usage: scripts/windows/test.sh unit|install|cluster" >&2
    exit 2
    ;;
esac
