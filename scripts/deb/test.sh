#!/usr/bin/env bash
# The Debian package installed the way an operator installs it, into a clean Debian 12 root:
#   scripts/deb/test.sh DEB
# `apt install ./DEB` there must bring every library the programs need from Debian; then the
# command line answers --version and runs an operation (Greet), the window answers --version
# without a display, and the menu entry, icons and man pages are where desktops look for them.
# The root's base (mmdebstrap, variant apt) and the packages apt fetched are kept in
# $TESK_DEB_ROOT_CACHE (/var/cache/tesk-deb-root), so a second run downloads nothing but the
# package lists. Needs root; the network it uses is Debian's mirror, nothing else.
set -uo pipefail
DEB=$(realpath "${1:?usage: scripts/deb/test.sh DEB}") || exit 1
CACHE=${TESK_DEB_ROOT_CACHE:-/var/cache/tesk-deb-root}
MIRROR=http://deb.debian.org/debian
BASE=$CACHE/bookworm-apt.tar

say() { printf '==> %s\n' "$*" >&2; }
die() { printf 'deb test: %s\n' "$*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "needs root (chroot, mounts)"
[ -f "$DEB" ] || die "no $DEB"
command -v mmdebstrap >/dev/null || die "mmdebstrap missing (./dev setup installs it)"
mkdir -p "$CACHE/archives/partial"

if [ ! -f "$BASE" ]; then
  say "making the clean Debian 12 base once ($BASE)"
  mmdebstrap --quiet --variant=apt --format=tar bookworm "$BASE.tmp" \
    "deb $MIRROR bookworm main" "deb $MIRROR bookworm-updates main" \
    "deb http://deb.debian.org/debian-security bookworm-security main" || die "mmdebstrap failed"
  mv "$BASE.tmp" "$BASE"
fi

root=$(mktemp -d /tmp/tesk-deb-root.XXXXXX)
trap 'rm -rf "$root"' EXIT
tar -C "$root" -xf "$BASE" || die "cannot unpack $BASE"
cp "$DEB" "$root/tmp/"
cp /etc/resolv.conf "$root/etc/resolv.conf"
name=$(basename "$DEB")

# Inside a mount namespace of its own, so /proc, /dev and the package cache are unmounted
# with it whatever happens.
say "apt install ./$name in the clean root"
out=$(unshare --mount --fork bash -s "$root" "$CACHE/archives" "$name" 2>&1 <<'INSIDE'
set -eu
root=$1 archives=$2 name=$3
mount --make-rprivate /
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --bind "$archives" "$root/var/cache/apt/archives"
run() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
export DEBIAN_FRONTEND=noninteractive
run apt-get -qq update
if ! run env DEBIAN_FRONTEND=noninteractive apt -y -qq -o APT::Keep-Downloaded-Packages=true \
  -o Dpkg::Use-Pty=0 install "/tmp/$name" >"$root/tmp/apt.log" 2>&1; then
  echo "apt install failed:"
  tail -30 "$root/tmp/apt.log"
  exit 1
fi
echo "--- version"
run tesk-ipchange --version
echo "--- greet"
run tesk-ipchange call Greet '"Debian"'
echo "--- window version"
run tesk-ipchange-gui --version
echo "--- files"
run dpkg -L tesk-ipchange
echo "--- libraries"
run sh -c 'ldd /usr/bin/tesk-ipchange /usr/bin/tesk-ipchange-gui | grep -c "not found" || true'
INSIDE
)
rc=$?
[ $rc = 0 ] || { printf '%s\n' "$out"; die "the installation in the clean root failed"; }

section() { awk -v s="--- $1" '$0 == s {on = 1; next} /^--- / {on = 0} on' <<<"$out"; }
bad=0
expect() { # what, got, wanted
  if [ "$2" = "$3" ]; then
    echo "  ok - $1"
  else
    echo "  FAIL - $1: got \"$2\", wanted \"$3\""
    bad=1
  fi
}
version=$(dpkg-deb -f "$DEB" Version)
expect "tesk-ipchange --version" "$(section version)" "TESK Public IP Change $version"
expect "tesk-ipchange call Greet" "$(section greet)" "\"Hello Debian, It's show time!\""
expect "tesk-ipchange-gui --version" "$(section 'window version')" "TESK Public IP Change $version"
expect "libraries ldd cannot find" "$(section libraries)" "0"
files=$(section files)
for f in /usr/bin/tesk-ipchange /usr/bin/tesk-ipchange-gui /usr/share/applications/tesk-ipchange.desktop \
  /usr/share/icons/hicolor/16x16/apps/tesk-ipchange.png /usr/share/icons/hicolor/256x256/apps/tesk-ipchange.png \
  /usr/share/icons/hicolor/scalable/apps/tesk-ipchange.svg /usr/share/man/man1/tesk-ipchange.1.gz \
  /usr/share/man/man1/tesk-ipchange-gui.1.gz; do
  expect "installed $f" "$(grep -cxF "$f" <<<"$files")" 1
done
depends=$(dpkg-deb -f "$DEB" Depends)
for lib in libssh-4 libqt6webenginecore6 libqt6widgets6 libsodium23; do
  expect "Depends names $lib" "$(grep -c "\b$lib\b" <<<"$depends")" 1
done
exit $bad
