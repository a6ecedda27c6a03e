#!/usr/bin/env bash
# The Windows download: build-windows/tesk-ipchange-<version>-windows-x64.zip with the program,
# a short README and the licence texts of the libraries linked into it (their Debian copyright
# files, kept by scripts/windows/deps.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=$(realpath -m "${1:-build-windows}")
EXE=$BUILD/tesk-ipchange.exe
[ -f "$EXE" ] || { echo "package: no $EXE (./dev windows builds it)" >&2; exit 1; }
DEPS=$(scripts/windows/deps.sh prefix)
[ -d "$DEPS/licenses" ] || { echo "package: no licence texts in $DEPS" >&2; exit 1; }
VERSION=$(sed -n 's/^project(tesk_ipchange VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
NAME=tesk-ipchange-$VERSION-windows-x64
STAGE=$(mktemp -d)
trap 'rm -rf "$STAGE"' EXIT
mkdir -p "$STAGE/$NAME/licenses"
cp "$EXE" "$STAGE/$NAME/"
cp "$DEPS"/licenses/*.txt "$STAGE/$NAME/licenses/"
sed 's/$/\r/' >"$STAGE/$NAME/README-windows.txt" <<TEXT
TESK Public IP Change $VERSION - command line for Windows (64-bit)

One program, nothing to install: copy tesk-ipchange.exe anywhere and run it from a Command
Prompt or PowerShell window (Windows 10 or later).

  tesk-ipchange.exe --help
  tesk-ipchange.exe run change-settings.json      the whole change, asking before phase 3
                                                   and before the switch
  tesk-ipchange.exe run --resume                  goes on with an unfinished change
  tesk-ipchange.exe run --list                    the changes made from this machine
  tesk-ipchange.exe precheck servers.json
  tesk-ipchange.exe call TestSSHConnection - < cm-server.json

Passwords are asked for without echo, or read one per line from standard input; they are never
written to any file.

What it writes:
  %TEMP%\\tesk-rovoruvodurodu-YYYY-MM-DD.log   the day's log (no passwords)
  %APPDATA%\\tesk-ipchange\\known_hosts          SSH host keys seen, readable by you only
  %APPDATA%\\tesk-ipchange\\accounts.json        login accounts (Argon2id hashes), yours only
  %LOCALAPPDATA%\\tesk-ipchange\\journals\\        a journal of each change (every step, no
                                                 passwords), yours only
The folder %APPDATA%\\tesk-ipchange is created with access for you (and SYSTEM) only; a store
owned by someone else, or one that other users may change, is refused.

The window (the desktop program) is not part of this download.

licenses\\ holds the licence texts of the libraries built into the program: libssh, mbedTLS,
libsodium, zlib, fmt, spdlog, nlohmann-json, Boost and the MinGW-w64 and GCC run-times.
TEXT
rm -f "$BUILD/$NAME.zip"
(cd "$STAGE" && zip -qr9 "$BUILD/$NAME.zip" "$NAME")
ls -l "$BUILD/$NAME.zip"
zip -sf "$BUILD/$NAME.zip"
