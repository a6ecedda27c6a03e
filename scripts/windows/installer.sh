#!/usr/bin/env bash
# The per-user Windows installer (an MSI) from a staged program folder, with msitools' wixl:
#   scripts/windows/installer.sh STAGED_FOLDER VERSION OUTPUT.msi
# The folder holds what the zip holds: the two programs, README-windows.txt, licenses\*.txt.
# VERSION is the product's (three numbers); the installer of a higher one upgrades a lower one.
set -euo pipefail
cd "$(dirname "$0")/../.."
[ $# = 3 ] || { echo "usage: scripts/windows/installer.sh STAGED_FOLDER VERSION OUTPUT.msi" >&2; exit 2; }
STAGED=$(realpath "$1") VERSION=$2 OUT=$(realpath -m "$3")
command -v wixl >/dev/null || { echo "installer: wixl missing (Debian package wixl)" >&2; exit 1; }
[[ $VERSION =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "installer: version \"$VERSION\" is not three numbers" >&2; exit 1; }
for f in tesk-ipchange.exe tesk-ipchange-gui.exe README-windows.txt; do
  [ -f "$STAGED/$f" ] || { echo "installer: no $STAGED/$f" >&2; exit 1; }
done
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# The licence texts change with the libraries: their components are listed from the folder.
(cd "$STAGED" && find licenses -type f -name '*.txt' | sort) |
  wixl-heat --var var.StageDir --directory-ref INSTALLDIR --component-group Licenses -p '' >"$WORK/licenses.wxs"
mkdir -p "$(dirname "$OUT")"
# wixl finds a file's Source below the folder it runs in.
WXS=$PWD/scripts/windows/installer.wxs
(cd "$STAGED" && wixl -a x64 -D Version="$VERSION" -D StageDir=. -o "$OUT" "$WXS" "$WORK/licenses.wxs")
ls -l "$OUT"
