#!/usr/bin/env bash
# The README inside the Windows zip, as an operator opens it: its examples must be there to the
# letter (a shell that ran them while writing the file once left blanks where they stood), with
# the version filled in and Windows line ends.
#   scripts/windows/check-readme.sh build-windows/tesk-ipchange-VERSION-windows-x64.zip
set -uo pipefail
zip=${1:?usage: check-readme.sh ZIP}
version=$(basename "$zip" | sed -n 's/^tesk-ipchange-\(.*\)-windows-x64\.zip$/\1/p')
[ -n "$version" ] || { echo "check-readme: $zip is not named as the Windows zip" >&2; exit 2; }
text=$(unzip -p "$zip" "tesk-ipchange-$version-windows-x64/README-windows.txt") ||
  { echo "check-readme: no README-windows.txt in $zip" >&2; exit 1; }
bad=0
# Every line ends in CR LF; the comparisons below read the lines without the CR.
if grep -qv $'\r$' <<<"$text"; then
  echo "check-readme: a line of the README does not end in CR LF"
  bad=1
fi
text=${text//$'\r'/}
while IFS= read -r line; do
  if ! grep -qxF -- "$line" <<<"$text"; then
    echo "check-readme: missing line: $line"
    bad=1
  fi
done <<LINES
TESK Public IP Change $version for Windows (64-bit)
  .\\tesk-ipchange.exe serve
  .\\tesk-ipchange.exe serve --app
  .\\tesk-ipchange.exe account add alice --role Administrator
  .\\tesk-ipchange.exe precheck servers.json
  Get-Content cm-server.json | .\\tesk-ipchange.exe call TestSSHConnection -
  %TEMP%\\tesk-rovoruvodurodu-YYYY-MM-DD.log   the day's log (no passwords)
LINES
# What only a shell writing the file leaves: an unfilled placeholder, a doubled backslash kept
# from an unquoted heredoc, or the trace of a command it tried to run.
for leftover in '@VERSION@' '\\' 'command not found' '$(' ; do
  if grep -qF -- "$leftover" <<<"$text"; then
    echo "check-readme: the README holds \"$leftover\""
    bad=1
  fi
done
((bad)) || echo "check-readme: the README's examples are all there"
exit $bad
