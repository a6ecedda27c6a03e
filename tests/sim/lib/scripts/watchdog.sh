#!/bin/bash
# watchdog.sh enable|disable|status: while enabled, a round every few seconds
# starts whatever cluster component or java service has stopped. The state is
# kept in /home/env/watchdog.state ("enabled" or "disabled").
. /usr/local/lib/tesk-sim/svc.sh
statefile=/home/env/watchdog.state
state() { cat "$statefile" 2>/dev/null || echo enabled; }
case "${1:-}" in
    enable)
        # Holding the lock means no stop script is half-way through.
        with_lock bash -c "echo enabled > $statefile"
        echo "watchdog enabled"
        # One round at once, as the daemon would do on being switched on.
        with_lock group_start_locked cluster java >/dev/null
        ;;
    disable)
        with_lock bash -c "echo disabled > $statefile"
        echo "watchdog disabled"
        ;;
    status)
        echo "watchdog $(state)"
        ;;
    round)
        # Called by the watchdog daemon; re-reads the state under the lock.
        with_lock bash -c ". $SIMLIB/svc.sh; [ \"\$(cat $statefile 2>/dev/null || echo enabled)\" = enabled ] && group_start_locked cluster java >/dev/null; true"
        ;;
    *) echo "Usage: $0 {enable|disable|status}" >&2; exit 2 ;;
esac
