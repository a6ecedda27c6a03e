#!/usr/bin/env bash
# The Debian package of the window and the command line, from a Linux build folder:
#   scripts/deb/package.sh BUILD   writes BUILD/tesk-ipchange_VERSION_amd64.deb and prints its path
# The version is the one the program answers to --version; the dependencies are what
# dpkg-shlibdeps finds the two programs linked against, so apt brings Qt and libssh from Debian.
# The man pages are help2man's reading of each program's --help and --version.
set -euo pipefail
BUILD=$(realpath "${1:?usage: scripts/deb/package.sh BUILD}")
cd "$(dirname "$0")/../.."

die() { printf 'deb package: %s\n' "$*" >&2; exit 1; }
for tool in dpkg-deb dpkg-shlibdeps help2man strip desktop-file-validate; do
  command -v "$tool" >/dev/null || die "$tool missing (./dev setup installs it)"
done
for program in tesk-ipchange tesk-ipchange-gui; do
  [ -x "$BUILD/$program" ] || die "no $BUILD/$program (./dev build builds it)"
done
cmake --build "$BUILD" --target tesk_icons >/dev/null || die "the icons could not be drawn"

line=$("$BUILD/tesk-ipchange" --version)
version=${line##* }
[[ $version =~ ^[0-9]+(\.[0-9]+)+$ ]] || die "the program's --version gave \"$line\""

work=$BUILD/deb
root=$work/root
rm -rf "$work"
mkdir -p "$root/DEBIAN" "$root/usr/bin"
# Stripped as Debian's own packages are: the build's debugging information is a hundred
# megabytes a program.
for program in tesk-ipchange tesk-ipchange-gui; do
  strip --strip-unneeded -o "$root/usr/bin/$program" "$BUILD/$program"
  chmod 0755 "$root/usr/bin/$program"
done

desktop-file-validate packaging/deb/tesk-ipchange.desktop || die "the menu entry is not a valid desktop file"
install -D -m 0644 packaging/deb/tesk-ipchange.desktop "$root/usr/share/applications/tesk-ipchange.desktop"
for png in "$BUILD"/icons/*/tesk-ipchange.png; do
  size=$(basename "$(dirname "$png")")
  install -D -m 0644 "$png" "$root/usr/share/icons/hicolor/${size}x${size}/apps/tesk-ipchange.png"
done
install -D -m 0644 packaging/icons/tesk-ipchange.svg "$root/usr/share/icons/hicolor/scalable/apps/tesk-ipchange.svg"

# help2man reads the usage each program prints for --help (the window answers it without a
# display); the page's name is the program's file name, not the product's first word.
mkdir -p "$root/usr/share/man/man1"
help2man --no-info --section=1 --source="TESK Public IP Change" --version-string="$version" \
  --name="move a TESK cluster to new public IP addresses from the command line" \
  "$BUILD/tesk-ipchange" | gzip -9n >"$root/usr/share/man/man1/tesk-ipchange.1.gz"
help2man --no-info --section=1 --source="TESK Public IP Change" --version-string="$version" \
  --name="the window of TESK Public IP Change" \
  "$BUILD/tesk-ipchange-gui" | gzip -9n >"$root/usr/share/man/man1/tesk-ipchange-gui.1.gz"

mkdir -p "$root/usr/share/doc/tesk-ipchange"
cat >"$root/usr/share/doc/tesk-ipchange/copyright" <<TEXT
TESK Public IP Change, copyright TESK. Its source names no licence; ask TESK before passing it on.
TEXT

# dpkg-shlibdeps wants a debian/control to read the package's name from; a scratch one does.
mkdir -p "$work/src/debian"
printf 'Source: tesk-ipchange\n\nPackage: tesk-ipchange\nArchitecture: amd64\n' >"$work/src/debian/control"
depends=$(cd "$work/src" && dpkg-shlibdeps -O "$root/usr/bin/tesk-ipchange" "$root/usr/bin/tesk-ipchange-gui" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || die "dpkg-shlibdeps found no dependencies"
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
  packaging/deb/control.in >"$root/DEBIAN/control"

deb=$BUILD/tesk-ipchange_${version}_amd64.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
rm -rf "$work"
echo "$deb"
