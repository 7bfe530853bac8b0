#!/bin/bash
# postfix-instance.sh -- a private, throw-away Postfix instance for benchmarks.
#
#   ./postfix-instance.sh with CMD [ARGS...]   set up, start, run CMD, stop (always)
#   ./postfix-instance.sh setup|start|stop|status
#
# Must run inside a private mount+network namespace (use ./netns-run.sh):
# "start" bind-mounts the private config directory over /etc/postfix, which is
# visible only inside that namespace.
#
# Layout under $PF_ROOT (default /var/tmp/bench-anchors/postfix):
#   etc/    main.cf, master.cf, vmailbox (copied Debian meta files too)
#   spool/  queue_directory          data/  data_directory
#   mail/   virtual mailboxes: mail/<user>/Maildir/{new,cur,tmp}
#   log/postfix.log                   (maillog_file via postlogd)
#
# Mail for <user>@$PF_DOMAIN (users: $PF_USERS, default user1..user5) is accepted
# by smtpd on 127.0.0.1:$PF_PORT (default 25) and delivered by virtual(8) into
# maildirs owned by uid/gid $PF_UID/$PF_GID (default 5000; no passwd entry needed).
# $PF_EXTRA (optional) is appended to main.cf.
# Everything else is stock Postfix defaults (compatibility_level 3.6), in
# particular queue files and delivered maildir files are fsync'd (no knob disables it).
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
PF_ROOT=${PF_ROOT:-/var/tmp/bench-anchors/postfix}
PF_PORT=${PF_PORT:-25}
PF_DOMAIN=${PF_DOMAIN:-bench.test}
PF_USERS=${PF_USERS:-"user1 user2 user3 user4 user5"}
PF_UID=${PF_UID:-5000}
PF_GID=${PF_GID:-5000}
PF_HOSTNAME=${PF_HOSTNAME:-mail.$PF_DOMAIN}

die() { echo "postfix-instance: $*" >&2; exit 1; }

in_private_ns() {
    [[ "$(readlink /proc/self/ns/net)" != "$(readlink /proc/1/ns/net)" && \
       "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ]]
}

setup() {
    command -v postfix >/dev/null || die "postfix not installed (apt-get install postfix)"
    rm -rf "$PF_ROOT"
    mkdir -p "$PF_ROOT"/{etc,spool,data,mail,log}
    # Debian meta files (postfix-files, postfix-script, dynamicmaps.cf, ...)
    cp -a /etc/postfix/. "$PF_ROOT/etc/"
    rm -f "$PF_ROOT/etc/main.cf"
    cat > "$PF_ROOT/etc/main.cf" <<EOF
# Private benchmark instance; stock defaults except what is listed here.
compatibility_level = 3.6
myhostname = $PF_HOSTNAME
mydomain = $PF_DOMAIN
myorigin = \$mydomain
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
queue_directory = $PF_ROOT/spool
data_directory = $PF_ROOT/data
maillog_file = $PF_ROOT/log/postfix.log
alias_maps =
alias_database =
biff = no
smtpd_banner = \$myhostname ESMTP
virtual_mailbox_domains = $PF_DOMAIN
virtual_mailbox_base = $PF_ROOT/mail
virtual_mailbox_maps = texthash:/etc/postfix/vmailbox
virtual_uid_maps = static:$PF_UID
virtual_gid_maps = static:$PF_GID
virtual_minimum_uid = 1000
EOF
    # Extra main.cf lines for one measurement (e.g. a higher process limit for
    # the many-connections load), one per line.
    [[ -n ${PF_EXTRA:-} ]] && printf '%s\n' "$PF_EXTRA" >> "$PF_ROOT/etc/main.cf"
    : > "$PF_ROOT/etc/vmailbox"
    for u in $PF_USERS; do
        echo "$u@$PF_DOMAIN $u/Maildir/" >> "$PF_ROOT/etc/vmailbox"
        mkdir -p "$PF_ROOT/mail/$u/Maildir"/{new,cur,tmp}
    done
    # No chroot for any service (the private spool has no chroot files).
    cat > "$PF_ROOT/etc/master.cf" <<'EOF'
smtp      inet  n       -       n       -       -       smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
proxywrite unix -       -       n       -       1       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
local     unix  -       n       n       -       -       local
virtual   unix  -       n       n       -       -       virtual
lmtp      unix  -       -       n       -       -       lmtp
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
EOF
    sed -i "s/^smtp      inet/$PF_PORT      inet/" "$PF_ROOT/etc/master.cf"
    chown -R "$PF_UID:$PF_GID" "$PF_ROOT/mail"
    chown postfix:postfix "$PF_ROOT/data"
    chmod 755 "$PF_ROOT" "$PF_ROOT/mail"
}

master_pid() {
    local f="$PF_ROOT/spool/pid/master.pid"
    [[ -s $f ]] && tr -d ' \n' < "$f"
}

start() {
    in_private_ns || die "refusing to start outside a private net+mount namespace (use netns-run.sh)"
    [[ -f $PF_ROOT/etc/main.cf ]] || setup
    mount --bind "$PF_ROOT/etc" /etc/postfix || die "bind mount failed"
    postfix check >/dev/null 2>&1 || true     # creates missing queue dirs
    postfix start 2>&1 | sed 's/^/postfix: /' >&2
    for _ in $(seq 50); do
        pid=$(master_pid) && kill -0 "$pid" 2>/dev/null && break
        sleep 0.1
    done
    pid=$(master_pid) || die "master did not start; see $PF_ROOT/log/postfix.log"
    # wait for smtpd port
    local up=0
    for _ in $(seq 50); do
        (exec 3<>/dev/tcp/127.0.0.1/$PF_PORT) 2>/dev/null && { up=1; break; }
        sleep 0.1
    done
    ((up)) && kill -0 "$pid" 2>/dev/null || die "not listening on 127.0.0.1:$PF_PORT; see $PF_ROOT/log/postfix.log"
    echo "postfix-instance: master PID $pid listening on 127.0.0.1:$PF_PORT" >&2
}

stop() {
    local pid
    pid=$(master_pid) || { echo "postfix-instance: not running" >&2; return 0; }
    postfix stop 2>&1 | sed 's/^/postfix: /' >&2
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
        echo "postfix-instance: master $pid still alive, SIGKILL" >&2
        kill -KILL "$pid"
    fi
    umount /etc/postfix 2>/dev/null
    echo "postfix-instance: stopped (master PID $pid)" >&2
}

case "${1:-}" in
    setup) setup ;;
    start) start ;;
    stop) stop ;;
    status) pid=$(master_pid) && kill -0 "$pid" 2>/dev/null && echo "running $pid" || echo "not running" ;;
    with)
        shift
        setup
        start || exit 1
        export PF_MASTER_PID
        PF_MASTER_PID=$(master_pid)
        trap 'stop' EXIT
        "$@"
        ;;
    *) sed -n '2,25p' "$0"; exit 2 ;;
esac
