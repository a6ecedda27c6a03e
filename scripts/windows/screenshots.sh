#!/usr/bin/env bash
# The README's Windows pictures, taken under Wine on a virtual X display of their own:
#   docs/screenshots/windows-installed.png   the program's folder after `msiexec /i`, in Wine's explorer
#   docs/screenshots/windows-start-menu.png  the two Start-menu shortcuts, in Wine's explorer
#   docs/screenshots/windows-page-window.png the page served by tesk-ipchange.exe under Wine, in an
#                                            app window of Debian's Chromium (Edge does not run
#                                            under Wine), with its title bar drawn by openbox
#   scripts/windows/screenshots.sh [BUILD_DIR]   (./dev windows builds BUILD_DIR, build-windows;
#                                                ./dev screenshots windows does both)
# Needs wine, wixl, Xvfb, openbox, xdotool, xsetroot, xwd, netpbm and chromium (Debian packages
# wine, wixl, xvfb, openbox, xdotool, x11-xserver-utils, x11-apps, netpbm, chromium). No account
# exists in the prefix, so the page shows its empty login form and no password can be in a picture.
set -uo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD=$(realpath -m "${1:-build-windows}")
SHOTS=${TESK_SHOTS_DIR:-$ROOT/docs/screenshots}

say() { printf '==> %s\n' "$*" >&2; }
die() { printf 'windows screenshots: %s\n' "$*" >&2; exit 1; }

for need in wine:wine wineserver:wine winepath:wine wixl:wixl Xvfb:xvfb openbox:openbox xdotool:xdotool \
  xsetroot:x11-xserver-utils xwd:x11-apps xwdtopnm:netpbm pnmtopng:netpbm chromium:chromium curl:curl; do
  command -v "${need%%:*}" >/dev/null || die "${need%%:*} missing (apt-get install ${need#*:})"
done
version=$(sed -n 's/^project(tesk_ipchange VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=tesk-ipchange-$version-windows-x64
say "the installer (scripts/windows/package.sh)"
scripts/windows/package.sh "$BUILD" >/dev/null || die "package.sh failed (./dev windows first)"
msi=$BUILD/$name.msi
[ -s "$msi" ] || die "package.sh made no $msi"
mkdir -p "$SHOTS"

work=$(mktemp -d /tmp/tesk-winshots.XXXXXX)
export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/tesk-wine.XXXXXX)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset TMPDIR
PIDS=()
cleanup() {
  kill "${PIDS[@]}" 2>/dev/null
  wineserver -k >/dev/null 2>&1
  wait
  rm -rf "$WINEPREFIX" "$work"
}
# Quiet: Chromium ends on SIGTERM with a trap, which bash would report.
trap 'cleanup 2>/dev/null' EXIT

# A display of our own: Xvfb picks the first free number and tells it on a descriptor.
Xvfb -displayfd 5 -screen 0 1180x780x24 -nolisten tcp 5>"$work/display" >"$work/xvfb.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || die "Xvfb did not start: $(head -3 "$work/xvfb.log")"
export DISPLAY=:$(tr -d '\n' <"$work/display")
# The window manager draws the title bars the pictures are about.
openbox >"$work/openbox.log" 2>&1 &
PIDS+=($!)
sleep 1
# A desktop of one colour, which pnmcrop then cuts away around a single window.
xsetroot -solid '#3a6ea5'
wineboot -i >/dev/null 2>&1 || true

# The whole screen as PNG, or with `crop` only the windows on it, title bars and all.
shoot() { # file [crop]
  local file=$1 cut=cat
  [ "${2:-}" = crop ] && cut=pnmcrop
  xwd -silent -root | xwdtopnm 2>/dev/null | $cut 2>/dev/null | pnmtopng >"$file" || die "cannot take $file"
  # A plain screen compresses to a few hundred bytes; a window with text to tens of kilobytes.
  [ "$(stat -c %s "$file")" -gt 10000 ] || die "$file looks empty"
  say "took $file"
}

window() { # title: the first window of that title, once it is mapped
  timeout 30 xdotool search --sync --onlyvisible --limit 1 --name "^$1\$" 2>/dev/null | head -1
}

# Wine's explorer on a folder, wide enough for the files' full names.
explore() { # unix folder, picture
  local w x y
  wine explorer "$(winepath -w "$1")" >/dev/null 2>&1 &
  w=$(window "$(basename "$1")")
  [ -n "$w" ] || die "no explorer window on $1"
  xdotool windowsize --sync "$w" 900 300
  # Wine repaints the toolbar only up to the old width until the window is shown afresh.
  xdotool windowunmap --sync "$w"
  xdotool windowmap --sync "$w"
  sleep 1
  # The list's header divider after the names' column, dragged right.
  eval "$(xdotool getwindowgeometry --shell "$w")"
  x=$((X + 285)) y=$((Y + 49))
  xdotool mousemove "$x" "$y" mousedown 1 mousemove $((x + 100)) "$y" mousemove $((x + 230)) "$y" mouseup 1
  # The pointer out of the picture.
  xdotool mousemove 1179 779
  sleep 1
  shoot "$2" crop
  wineserver -k >/dev/null 2>&1
  sleep 1
}

user_folder() {
  winepath -u "$(wine cmd /d /c echo "%$1%" 2>/dev/null | tr -d '\r')" 2>/dev/null
}
local_data=$(user_folder LOCALAPPDATA)
roaming=$(user_folder APPDATA)
[ -d "$local_data" ] && [ -d "$roaming" ] || die "no %LOCALAPPDATA% or %APPDATA% in the prefix"
dir="$local_data/Programs/TESK Public IP Change"
menu="$roaming/Microsoft/Windows/Start Menu/Programs/TESK Public IP Change"

say "msiexec /i $name.msi"
# As an operator starts it. The installer has no dialogs of its own and Wine's msiexec shows none
# for it, so the picture is of what it left behind.
wine msiexec /i "$msi" </dev/null >/dev/null 2>&1 || die "msiexec /i failed"
[ -s "$dir/tesk-ipchange-gui.exe" ] || die "nothing installed into $dir"
wineserver -k >/dev/null 2>&1
explore "$dir" "$SHOTS/windows-installed.png"
[ -s "$menu/TESK Public IP Change.lnk" ] || die "no Start-menu shortcut in $menu"
explore "$menu" "$SHOTS/windows-start-menu.png"

say "the page served by tesk-ipchange.exe under Wine, in Chromium's app window"
wine "$dir/tesk-ipchange.exe" serve </dev/null >"$work/serve.out" 2>"$work/serve.err" &
PIDS+=($!)
url=
for _ in $(seq 150); do
  url=$(sed -n 's/^page: //p' "$work/serve.out" | tr -d '\r')
  [ -n "$url" ] && break
  sleep 0.2
done
[ -n "$url" ] || die "serve printed no address: $(head -3 "$work/serve.err")"
curl -fsS -m 10 "${url%%#*}" | grep -q '<div id="app"' || die "the served address answers with no page"
# As Edge is started on Windows: an app window, a profile of its own, no first-run questions.
# --no-sandbox because this runs as root; --test-type keeps Chromium's bar about that flag away.
chromium --no-sandbox --test-type --disable-gpu --user-data-dir="$work/chromium" \
  --no-first-run --no-default-browser-check --window-position=40,20 --window-size=1100,720 \
  --app="$url" >"$work/chromium.log" 2>&1 &
PIDS+=($!)
[ -n "$(window "TESK Public IP Change")" ] || die "no Chromium window titled TESK Public IP Change"
# The page's fonts and background, drawn.
sleep 4
shoot "$SHOTS/windows-page-window.png"
