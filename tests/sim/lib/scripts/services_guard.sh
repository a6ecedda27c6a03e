#!/bin/bash
# CM guard: restarts the DM Server and the CM's base services when they stop.
# The guard daemon runs this script every few seconds while it exists under
# this name; moving it aside switches the guard off.
. /usr/local/lib/tesk-sim/svc.sh
with_lock group_start_locked base dm >/dev/null
