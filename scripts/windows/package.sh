#!/usr/bin/env bash
# The Windows download: build-windows/tesk-ipchange-<version>-windows-x64.zip with the program,
# a short README and the licence texts of the libraries linked into it (their Debian copyright
# files, kept by scripts/windows/deps.sh), and the same folder as a per-user installer,
# build-windows/tesk-ipchange-<version>-windows-x64.msi (scripts/windows/installer.sh).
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
[ -f "$BUILD/tesk-ipchange-gui.exe" ] || { echo "package: no $BUILD/tesk-ipchange-gui.exe (./dev windows builds it)" >&2; exit 1; }
cp "$EXE" "$BUILD/tesk-ipchange-gui.exe" "$STAGE/$NAME/"
cp "$DEPS"/licenses/*.txt "$STAGE/$NAME/licenses/"
# Quoted, so that the examples' backquotes, $ and backslashes reach the file as they are; only the
# version is filled in.
sed -e "s/@VERSION@/$VERSION/" -e 's/$/\r/' >"$STAGE/$NAME/README-windows.txt" <<'TEXT'
TESK Public IP Change @VERSION@ for Windows (64-bit)

Nothing to install: copy the folder anywhere (Windows 10 or later).

The window: start tesk-ipchange-gui.exe (a double click, or a shortcut to it). It opens the page
in an app window of Microsoft Edge (or of the default browser when Edge is missing), served by
the program on this computer only (127.0.0.1) behind a key made for this start; log in with a
login account as below. Closing the last page window ends the program a few seconds later;
closing it while steps run asks first. Settings, reports and key files are chosen in Windows'
own file dialogs. In a PowerShell window opened in this folder,

  .\tesk-ipchange.exe serve
  .\tesk-ipchange.exe serve --app

do the same: the first prints the page's address (page: http://127.0.0.1:PORT/#token=...) for
you to open, and keeps serving until Ctrl-C; --app opens it in an app window too.

The first login account, before the first start: the page lets in only accounts made here, and
there is none until you add one. Make the first an Administrator; without --role an account gets
the role User. The password is asked for twice, without echo:

  .\tesk-ipchange.exe account add alice --role Administrator
  .\tesk-ipchange.exe account add bob                   (role User)
  .\tesk-ipchange.exe account list

The command line, from PowerShell in this folder (in a Command Prompt leave out the .\ and
redirect with < instead of Get-Content):

  .\tesk-ipchange.exe --help
  .\tesk-ipchange.exe run change-settings.json      the whole change, asking before phase 3
                                                     and before the switch
  .\tesk-ipchange.exe run --resume                  goes on with an unfinished change
  .\tesk-ipchange.exe run --list                    the changes made from this machine
  .\tesk-ipchange.exe precheck servers.json
  Get-Content cm-server.json | .\tesk-ipchange.exe call TestSSHConnection -

"-" takes that argument from standard input, so a record holding a password never stands on the
command line. A server whose host key is not known yet gets no password: the page's connection
test shows its SHA-256 fingerprint with a Trust this key button, call TestSSHConnection answers
the fingerprint, and run, precheck, preview and restore ask on the console. Check it with the
server's administrator first; a script trusts first-use keys with --accept-new-host-keys (and
run --yes does the same). Passwords are asked for without echo, or read one per line from
standard input; they are never written to any file.

What it writes:
  %TEMP%\tesk-rovoruvodurodu-YYYY-MM-DD.log   the day's log (no passwords)
  %APPDATA%\tesk-ipchange\known_hosts          SSH host keys seen, readable by you only
  %APPDATA%\tesk-ipchange\accounts.json        login accounts (Argon2id hashes), yours only
  %LOCALAPPDATA%\tesk-ipchange\journals\        a journal of each change (every step, no
                                                 passwords), yours only
  %APPDATA%\tesk-ipchange\preferences.json     the page's language, theme and form (no
                                                 passwords)
  %LOCALAPPDATA%\tesk-ipchange\browser\         the page window's own Edge profile
The folder %APPDATA%\tesk-ipchange is created with access for you (and SYSTEM) only; a store
owned by someone else, or one that other users may change, is refused.

licenses\ holds the licence texts of the libraries built into the program: libssh, mbedTLS,
libsodium, zlib, fmt, spdlog, nlohmann-json, Boost and the MinGW-w64 and GCC run-times.
TEXT
rm -f "$BUILD/$NAME.zip"
(cd "$STAGE" && zip -qr9 "$BUILD/$NAME.zip" "$NAME")
ls -l "$BUILD/$NAME.zip"
zip -sf "$BUILD/$NAME.zip"
scripts/windows/check-readme.sh "$BUILD/$NAME.zip"
scripts/windows/installer.sh "$STAGE/$NAME" "$VERSION" "$BUILD/$NAME.msi"
