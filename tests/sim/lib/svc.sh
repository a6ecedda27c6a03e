# Service helpers shared by the start and stop scripts of a simulated server.
# The table /usr/local/lib/tesk-sim/services lists one service a line:
#   id group program tag port...
# `program` is the listener installed under that daemon's name, or "mariadb"
# for the CM's real database server. Every start and stop holds one lock, so a
# watchdog round never restarts a service while a stop script is at work.

SIMLIB=/usr/local/lib/tesk-sim
SIMRUN=/run/sim
SIMLOCK=/run/sim/lock

# The table is read once, with shell builtins only: a server boots a dozen
# services and forks are what makes that slow.
declare -A SVC_GROUP SVC_PROG SVC_TAG SVC_PORTS
SVC_ALL=()
while read -r _id _group _prog _tag _ports; do
    [[ -z $_id || $_id == \#* ]] && continue
    SVC_ALL+=("$_id")
    SVC_GROUP[$_id]=$_group
    SVC_PROG[$_id]=$_prog
    SVC_TAG[$_id]=$_tag
    SVC_PORTS[$_id]=$_ports
done <"$SIMLIB/services"
unset _id _group _prog _tag _ports

svc_ids() { # [group...] -> ids in table order
    local id g
    for id in "${SVC_ALL[@]}"; do
        if [ $# -eq 0 ]; then echo "$id"; continue; fi
        for g in "$@"; do [ "${SVC_GROUP[$id]}" = "$g" ] && echo "$id"; done
    done
}

svc_pid() { # prints the pid of a running service, fails when it is not running
    local pidfile=$SIMRUN/$1.pid pid st
    [ -f "$pidfile" ] || return 1
    read -r pid <"$pidfile" || return 1
    [ -n "$pid" ] || return 1
    # A zombie counts as gone.
    read -r _ _ st _ 2>/dev/null <"/proc/$pid/stat" || return 1
    [ "$st" != Z ] || return 1
    echo "$pid"
}

svc_running() { svc_pid "$1" >/dev/null; }

port_listening() { # port
    local hex addr st
    printf -v hex '%04X' "$1"
    while read -r _ addr _ st _; do
        [[ $addr == *":$hex" && $st == 0A ]] && return 0
    done </proc/net/tcp
    return 1
}

mysqld_path() {
    local p
    for p in /vldata/server/cmenv/mysql/bin/mysqld /var/lib/sim-docker/mysql/bin/mysqld; do
        [ -x "$p" ] && { echo "$p"; return 0; }
    done
    return 1
}

svc_start_locked() {
    local id=$1 program tag ports pid port i
    program=${SVC_PROG[$id]:-}
    tag=${SVC_TAG[$id]:-}
    ports=${SVC_PORTS[$id]:-}
    if [ -z "$program" ]; then
        echo "unknown service: $id" >&2
        return 1
    fi
    if svc_running "$id"; then
        echo "$id is already running"
        return 0
    fi
    if [ "$program" = mariadb ]; then
        local bin
        bin=$(mysqld_path) || { echo "no database server installed" >&2; return 1; }
        setsid "$bin" --defaults-file=/etc/mysql/sim-server.cnf </dev/null >/dev/null 2>&1 9>&- &
    else
        [ "$tag" = - ] && tag=
        # shellcheck disable=SC2086
        setsid "$SIMLIB/bin/$program" $tag $ports </dev/null >/dev/null 2>&1 9>&- &
    fi
    pid=$!
    echo "$pid" >"$SIMRUN/$id.pid"
    # Answer only once the ports listen, so that a check right after a start
    # sees the service as the operator would a moment later.
    for ((i = 0; i < 200; i++)); do
        local all=1
        for port in $ports; do port_listening "$port" || { all=0; break; }; done
        [ $all = 1 ] && break
        [ -d "/proc/$pid" ] || break
        sleep 0.02
    done
    if ! svc_running "$id"; then
        echo "Starting $id ... FAILED"
        return 1
    fi
    echo "Starting $id ($program, ports $ports) ... OK"
}

svc_stop_locked() {
    local id=$1 pid i
    if ! pid=$(svc_pid "$id"); then
        rm -f "$SIMRUN/$id.pid"
        echo "$id is not running"
        return 0
    fi
    kill -TERM "$pid" 2>/dev/null
    for ((i = 0; i < 200; i++)); do
        svc_running "$id" || break
        sleep 0.05
    done
    svc_running "$id" && kill -KILL "$pid" 2>/dev/null
    for ((i = 0; i < 40; i++)); do
        svc_running "$id" || break
        sleep 0.05
    done
    rm -f "$SIMRUN/$id.pid"
    echo "Stopping $id ... OK"
}

with_lock() {
    [ -d "$SIMRUN" ] || mkdir -p "$SIMRUN"
    (
        flock 9
        "$@"
    ) 9>"$SIMLOCK"
}

svc_start() { with_lock svc_start_locked "$1"; }
svc_stop() { with_lock svc_stop_locked "$1"; }

group_start_locked() {
    local id rc=0
    for id in $(svc_ids "$@"); do svc_start_locked "$id" || rc=1; done
    return $rc
}

group_stop_locked() {
    local id rc=0
    for id in $(svc_ids "$@"); do svc_stop_locked "$id" || rc=1; done
    return $rc
}

group_start() { with_lock group_start_locked "$@"; }
group_stop() { with_lock group_stop_locked "$@"; }

group_status() {
    local id rc=0
    for id in $(svc_ids "$@"); do
        if svc_running "$id"; then echo "$id is running (pid $(svc_pid "$id"))"; else echo "$id is stopped"; rc=3; fi
    done
    return $rc
}
