#!/usr/bin/env bash
# The whole change on the simulated cluster from the command line, `tesk-ipchange run --yes
# --json`, timed: its wall time, the pauses the procedure requires (from the start and end
# events: each step's pauseSeconds, steps that run side by side counted once, at the longest),
# and the tool's own time, wall minus those pauses, to set beside the window's figure
# (bench/change/phases.mjs). Prints a Markdown table. Root, holding the cluster's lock:
#   flock -o /tmp/tesk-sim.lock bench/change/run.sh [ROUNDS] [--netem RTT_MS LOSS_PERCENT] [--steps]
# --steps also lists each step's own time (as its end event gives it, its pause included), slowest
# first, and with --netem that time less its pause in round trips of the link; then the mean of the
# one-command steps (phases 3 and 6: one command on one server each) in seconds and round trips.
# The tool's own processor time (user and system, from its resource accounting) is printed with
# each round. RTT_MS 80 is a route across a country, 200 one between continents.
# TESK_BUILD_DIR picks the build (default: build beside the checkout).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
cluster=$root/tests/sim/cluster
program=${TESK_BUILD_DIR:-$root/build}/tesk-ipchange
rounds=1
netem=()
per_step=0
while [ $# -gt 0 ]; do
    case $1 in
        --netem) netem=("$2" "$3"); shift 3 ;;
        --steps) per_step=1; shift ;;
        *) rounds=$1; shift ;;
    esac
done
[ -x "$program" ] || { echo "run.sh: no $program" >&2; exit 2; }

"$cluster" status >/dev/null 2>&1 || "$cluster" up >/dev/null 2>&1
T=$(mktemp -d /tmp/tesk-bench-run.XXXXXX)
chmod 700 "$T"
finish() {
    [ ${#netem[@]} -eq 0 ] || "$cluster" netem off >/dev/null 2>&1 || true
    "$cluster" reset >/dev/null 2>&1 || true
    rm -rf "$T"
}
trap finish EXIT

# Each event line with the time it arrived.
stamp() { while IFS= read -r line; do printf '%s\t%s\n' "$EPOCHREALTIME" "$line"; done; }

# Reads the stamped events. The required pauses: each step's pauseSeconds, a group of steps
# running at once (a start before the previous step's end) counted once, at its longest. Per
# phase: its wall from the end of what came before to its last step's end, and its pauses.
# Prints the total of the pauses, then a table row per phase.
tally() { # stamped events, start time
    jq -R -s -r --argjson t0 "$2" '
      [split("\n")[] | select(length > 0) | split("\t") | {t: (.[0] | tonumber), e: (.[1] | fromjson)}
       | select(.e.event == "start" or .e.event == "end")]
      | reduce .[] as $x ({prev: $t0, open: 0, group: 0, first: {}, last: {}, pause: {}, order: []};
          ($x.e.phase | tostring) as $p
          | if $x.e.event == "start" then
              (if .first[$p] == null then .first[$p] = .prev | .order += [$p] else . end)
              | .group = (if .open == 0 then $x.e.pauseSeconds else ([.group, $x.e.pauseSeconds] | max) end)
              | .open += 1
            else
              .last[$p] = $x.t | .prev = $x.t | .open -= 1
              | if .open == 0 then .pause[$p] = ((.pause[$p] // 0) + .group) | .group = 0 else . end
            end)
      | . as $s
      | ([$s.pause[]] | add // 0),
        ($s.order[] | "| \(.) | \((($s.last[.] - $s.first[.]) * 10 | round) / 10) s | \($s.pause[.] // 0) s |")' "$1"
}

rows=()
for ((r = 1; r <= rounds; r++)); do
    "$cluster" reset >/dev/null 2>&1
    if [ ${#netem[@]} -gt 0 ]; then "$cluster" netem on "${netem[0]}" "${netem[1]}" >/dev/null; fi
    status=$("$cluster" status)
    rm -rf "$T/data" "$T/tmp" "$T/known_hosts"
    mkdir -p "$T/data" "$T/tmp"
    "$root/tests/sim/demo-settings" "$T/settings.json"
    t0=$(date +%s.%N)
    set +e
    jq -c '.servers | {cm: .cm.password, sbc: .sbc.password, proxy: .proxy.password, hub: .hub.password}' <<<"$status" |
        "$cluster" with-hosts env TESK_DATA_DIR="$T/data" TMPDIR="$T/tmp" TESK_KNOWN_HOSTS="$T/known_hosts" \
            /usr/bin/time -f '%U %S' -o "$T/cpu.txt" \
            "$program" run --yes --json --passwords - --report "$T/report.txt" "$T/settings.json" \
            2>"$T/stderr.txt" | stamp >"$T/stamped.txt"
    rc=${PIPESTATUS[1]}
    cut -f2- "$T/stamped.txt" >"$T/events.jsonl"
    set -e
    t1=$(date +%s.%N)
    [ ${#netem[@]} -eq 0 ] || "$cluster" netem off >/dev/null
    wall=$(echo "$t1 - $t0" | bc)
    tallied=$(tally "$T/stamped.txt" "$t0")
    paused=$(head -1 <<<"$tallied")
    steps=$(jq -s '[.[] | select(.event == "end")] | length' "$T/events.jsonl")
    layout=$(jq -r .cmLayout <<<"$status")
    net="plain"
    [ ${#netem[@]} -eq 0 ] || net="${netem[0]} ms / ${netem[1]} %"
    verdict=$([ $rc = 0 ] && echo passed || echo "FAILED (exit $rc)")
    echo "Round $r ($layout layout, $net): phase by phase (discovery and the checks are phases 0 and 2; validation is 7)"
    echo
    echo "| phase | wall | required pauses |"
    echo "|---|---|---|"
    tail -n +2 <<<"$tallied"
    echo
    rtt=${netem[0]:-0}
    read -r cpu_user cpu_sys < <(tail -1 "$T/cpu.txt") || { cpu_user=0; cpu_sys=0; }
    echo "The tool's own processor time: $cpu_user s user, $cpu_sys s system"
    echo
    if [ $per_step = 1 ]; then
        echo "| step | phase | seconds | pause | round trips (seconds − pause) |"
        echo "|---|---|---|---|---|"
        jq -s -r --argjson rtt "$rtt" '
          (map(select(.event == "start") | {(.item): .pauseSeconds}) | add // {}) as $pause
          | map(select(.event == "end")) | sort_by(-.seconds)[]
          | "| \(.item) | \(.phase) | \((.seconds * 100 | round) / 100) | \($pause[.item] // 0) | \(
              if $rtt > 0 then (((.seconds - ($pause[.item] // 0)) * 1000 / $rtt) * 10 | round) / 10 else "—" end) |"' \
          "$T/events.jsonl"
        echo
        jq -s -r --argjson rtt "$rtt" '
          (map(select(.event == "start") | {(.item): .pauseSeconds}) | add // {}) as $pause
          | [.[] | select(.event == "end" and (.phase == 3 or .phase == 6))
             | .seconds - ($pause[.item] // 0)] as $own
          | ($own | add / length) as $mean
          | "One-command steps (phases 3 and 6): \($own | length), mean \(($mean * 1000 | round) / 1000) s" +
            (if $rtt > 0 then ", \((($mean * 1000 / $rtt) * 100 | round) / 100) round trips of \($rtt) ms" else "" end)' \
          "$T/events.jsonl"
        echo
    fi
    rows+=("$(printf '| %d | %s | %s | %.1f s | %s s | %.1f s | %.2f s | %s | %s |' "$r" "$layout" "$net" "$wall" \
        "$paused" "$(echo "$wall - $paused" | bc)" "$(echo "$cpu_user + $cpu_sys" | bc)" "$steps" "$verdict")")
    if [ $rc != 0 ]; then
        sed 's/^/    /' "$T/stderr.txt" >&2
        exit 1
    fi
done
echo "| round | layout | network | wall | required pauses | the tool's own time (wall − pauses) | the tool's processor time | steps | validation |"
echo "|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
