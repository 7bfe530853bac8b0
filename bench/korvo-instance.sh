#!/bin/bash
# korvo-instance.sh -- a throw-away KORVOSERVER on a fresh post office, for benchmarks.
#
#   ./korvo-instance.sh with CMD [ARGS...]   set up, start, run CMD, stop (always)
#   ./korvo-instance.sh setup|start|stop
#   KO_KEEP=1 ./korvo-instance.sh with ...   reuse the post office already under $KO_ROOT
#
# Must run inside a private network namespace (use ./netns-run.sh): the server
# takes ports 25, 110 and 3110 on 127.0.0.1.
#
# Layout under $KO_ROOT (default /var/tmp/bench-korvo): home/, config/, data/
# (the post office Postoffice.tpo), run/, cache/ -- the server and korvopo run
# with HOME and XDG_* pointing there, so nothing of the host's own post office
# is touched. The server's standard output and error go to $KO_ROOT/server.out;
# its PID is in $KO_ROOT/server.pid while it runs.
#
# Users (password $KO_PASSWORD, default benchpass): $KO_USERS (default user1..user5,
# popuser1..popuser8, popempty1..popempty8); local domain $KO_DOMAIN (default
# bench.test). Binaries: $KO_BIN (default ../build-release/bin).
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
KO_ROOT=${KO_ROOT:-/var/tmp/bench-korvo}
KO_BIN=${KO_BIN:-$HERE/../build-release/bin}
KO_DOMAIN=${KO_DOMAIN:-bench.test}
KO_PASSWORD=${KO_PASSWORD:-benchpass}
KO_USERS=${KO_USERS:-"user1 user2 user3 user4 user5 popuser1 popuser2 popuser3 popuser4 popuser5 popuser6 popuser7 popuser8 popempty1 popempty2 popempty3 popempty4 popempty5 popempty6 popempty7 popempty8"}
KO_PORTS=${KO_PORTS:-"25 110"}
PIDFILE=$KO_ROOT/server.pid

die() { echo "korvo-instance: $*" >&2; exit 1; }

korvo_env() {
    export HOME=$KO_ROOT/home XDG_CONFIG_HOME=$KO_ROOT/config XDG_DATA_HOME=$KO_ROOT/data \
           XDG_RUNTIME_DIR=$KO_ROOT/run XDG_CACHE_HOME=$KO_ROOT/cache QT_QPA_PLATFORM=offscreen
    unset DISPLAY WAYLAND_DISPLAY
}

setup() {
    [[ -x $KO_BIN/KORVOSERVER && -x $KO_BIN/korvopo ]] || die "KORVOSERVER or korvopo not built in $KO_BIN"
    rm -rf "$KO_ROOT"
    mkdir -p "$KO_ROOT"/{home,config,data,run,cache}
    chmod 700 "$KO_ROOT"/{home,config,data,run,cache}
    (
        korvo_env
        local po=$KO_ROOT/data/Postoffice.tpo
        printf '%s\n' "$KO_PASSWORD" | "$KO_BIN/korvopo" create "$po" --name Bench --admin admin >/dev/null \
            || die "korvopo create failed"
        for u in $KO_USERS; do
            printf '%s\n' "$KO_PASSWORD" | "$KO_BIN/korvopo" user add "$u" >/dev/null || die "korvopo user add $u failed"
        done
        "$KO_BIN/korvopo" config localdomains "$KO_DOMAIN" >/dev/null || die "korvopo config localdomains failed"
    ) || exit 1
    echo "korvo-instance: post office under $KO_ROOT with $(echo $KO_USERS | wc -w) users" >&2
}

start() {
    [[ "$(readlink /proc/self/ns/net)" != "$(readlink /proc/1/ns/net)" ]] || \
        die "refusing to start outside a private network namespace (use netns-run.sh)"
    [[ -f $KO_ROOT/data/Postoffice.tpo ]] || setup
    (
        korvo_env
        exec "$KO_BIN/KORVOSERVER" </dev/null >"$KO_ROOT/server.out" 2>&1
    ) &
    local pid=$!
    echo "$pid" > "$PIDFILE"
    local deadline=$((SECONDS + ${KO_WAIT_S:-60}))
    for port in $KO_PORTS; do
        until (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; do
            kill -0 "$pid" 2>/dev/null || die "server exited before listening on $port; see $KO_ROOT/server.out"
            ((SECONDS < deadline)) || die "port $port not open after ${KO_WAIT_S:-60}s; see $KO_ROOT/server.out"
            sleep 0.1
        done
    done
    echo "korvo-instance: KORVOSERVER PID $pid listening on 127.0.0.1 ports $KO_PORTS" >&2
}

stop() {
    [[ -s $PIDFILE ]] || { echo "korvo-instance: not running" >&2; return 0; }
    local pid rc
    pid=$(cat "$PIDFILE")
    if ! kill -0 "$pid" 2>/dev/null; then
        wait "$pid" 2>/dev/null; rc=$?
        echo "korvo-instance: SERVER PID $pid HAD ALREADY ENDED (status $rc); see $KO_ROOT/server.out" >&2
        rm -f "$PIDFILE"
        return 1
    fi
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
        echo "korvo-instance: PID $pid did not end within 60 s of SIGTERM, SIGKILL" >&2
        kill -KILL "$pid"
    fi
    wait "$pid" 2>/dev/null; rc=$?
    rm -f "$PIDFILE"
    echo "korvo-instance: stopped (PID $pid, status $rc)" >&2
}

case "${1:-}" in
    setup) setup ;;
    start) start ;;
    stop) stop ;;
    with)
        shift
        [[ ${KO_KEEP:-0} == 1 && -f $KO_ROOT/data/Postoffice.tpo ]] || setup
        start || exit 1
        export KO_PID
        KO_PID=$(cat "$PIDFILE")
        "$@"
        rc=$?
        # A server that ended on its own during the load is a failure even
        # when the load itself went through.
        stop || { [[ $rc == 0 ]] && rc=3; }
        exit $rc
        ;;
    *) sed -n '2,19p' "$0"; exit 2 ;;
esac
