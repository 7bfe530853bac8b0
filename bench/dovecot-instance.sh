#!/bin/bash
# dovecot-instance.sh -- a private, throw-away Dovecot POP3 instance for benchmarks.
#
#   ./dovecot-instance.sh with CMD [ARGS...]   set up, populate, start, run CMD, stop (always)
#   ./dovecot-instance.sh setup|populate|start|stop
#   DV_KEEP=1 ./dovecot-instance.sh with ...   reuse the mailboxes already under $DV_ROOT
#
# Must run inside a private network namespace (use ./netns-run.sh).
#
# Layout under $DV_ROOT (default /var/tmp/bench-anchors/dovecot):
#   etc/dovecot.conf, etc/passwd     run/ (base_dir)   state/ (state_dir)
#   mail/<user>/Maildir/             log/dovecot.log
#
# Users: $DV_USERS (default popuser1..popuser8, each with $DV_COUNT messages of
# $DV_SIZE bytes, default 1000 x 10240) plus $DV_EMPTY_USERS (default
# popempty1..popempty8, empty mailboxes), all with password $DV_PASSWORD
# (default benchpass); mail owned by uid/gid $DV_UID/$DV_GID (default 5000).
# Each user's password is stored as a yescrypt hash with its own salt, made
# by the system's libcrypt with its default cost, the same as KORVOSERVER's
# store makes them, so a login checks the same kind of hash on both servers
# (Dovecot's CRYPT scheme, verified through the same libcrypt).
# DV_PLAIN=1 stores them in plain text instead, as the bench did before.
# POP3 listens on 127.0.0.1:$DV_PORT (default 110), plaintext, no TLS.
# Everything else is stock Dovecot 2.3 defaults: pop3-login and pop3 with
# service_count=1 (a process per connection), mail_fsync=optimized,
# pop3_no_flag_updates=no, no auth cache.
# DV_TUNED=1 adds Dovecot's documented "high-performance" login mode:
# pop3-login service_count=0 (long-lived login processes), process_min_avail=8
# for pop3-login and pop3 (processes pre-forked before clients arrive).
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
DV_ROOT=${DV_ROOT:-/var/tmp/bench-anchors/dovecot}
DV_PORT=${DV_PORT:-110}
DV_USERS=${DV_USERS:-"popuser1 popuser2 popuser3 popuser4 popuser5 popuser6 popuser7 popuser8"}
DV_EMPTY_USERS=${DV_EMPTY_USERS:-"popempty1 popempty2 popempty3 popempty4 popempty5 popempty6 popempty7 popempty8"}
DV_COUNT=${DV_COUNT:-1000}
DV_SIZE=${DV_SIZE:-10240}
DV_PASSWORD=${DV_PASSWORD:-benchpass}
DV_UID=${DV_UID:-5000}
DV_GID=${DV_GID:-5000}
PIDFILE=$DV_ROOT/dovecot.bench.pid

die() { echo "dovecot-instance: $*" >&2; exit 1; }

# A yescrypt hash of $1 with a fresh salt at libcrypt's default cost (what
# crypt_gensalt("$y$", 0) gives, as the post office store asks for).
yescrypt_hash() {
    PW="$1" /usr/bin/python3 - <<'PY' || die "cannot make a yescrypt hash (libcrypt.so.1)"
import ctypes, os, sys
lib = ctypes.CDLL("libcrypt.so.1")
lib.crypt_gensalt.restype = ctypes.c_char_p
lib.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int]
lib.crypt.restype = ctypes.c_char_p
lib.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
setting = lib.crypt_gensalt(b"$y$", 0, None, 0)
hashed = lib.crypt(os.environ["PW"].encode(), setting) if setting else None
if not hashed or not hashed.startswith(b"$y$"):
    sys.exit(1)
print(hashed.decode())
PY
}

setup() {
    command -v dovecot >/dev/null || die "dovecot not installed (apt-get install dovecot-pop3d)"
    rm -rf "$DV_ROOT"
    mkdir -p "$DV_ROOT"/{etc,run,state,mail,log}
    cat > "$DV_ROOT/etc/dovecot.conf" <<EOF
# Private benchmark instance; stock defaults except what is listed here.
base_dir = $DV_ROOT/run
state_dir = $DV_ROOT/state
instance_name = bench-dovecot
protocols = pop3
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
log_path = $DV_ROOT/log/dovecot.log
mail_location = maildir:~/Maildir
first_valid_uid = 1000
passdb {
  driver = passwd-file
  args = scheme=PLAIN $DV_ROOT/etc/passwd
}
userdb {
  driver = static
  args = uid=$DV_UID gid=$DV_GID home=$DV_ROOT/mail/%u
}
service pop3-login {
  inet_listener pop3 {
    port = $DV_PORT
  }
}
EOF
    if [[ ${DV_TUNED:-0} == 1 ]]; then
        cat >> "$DV_ROOT/etc/dovecot.conf" <<EOF
# high-performance mode
service pop3-login {
  service_count = 0
  process_min_avail = 8
}
service pop3 {
  process_min_avail = 8
}
EOF
    fi
    : > "$DV_ROOT/etc/passwd"
    for u in $DV_USERS $DV_EMPTY_USERS; do
        if [[ ${DV_PLAIN:-0} == 1 ]]; then
            echo "$u:{PLAIN}$DV_PASSWORD::::::" >> "$DV_ROOT/etc/passwd"
        else
            echo "$u:{CRYPT}$(yescrypt_hash "$DV_PASSWORD")::::::" >> "$DV_ROOT/etc/passwd"
        fi
        mkdir -p "$DV_ROOT/mail/$u/Maildir"/{new,cur,tmp}
    done
    chmod 644 "$DV_ROOT/etc/passwd"
    chown -R "$DV_UID:$DV_GID" "$DV_ROOT/mail"
    doveconf -c "$DV_ROOT/etc/dovecot.conf" -n > "$DV_ROOT/etc/doveconf-n.txt" 2>&1 || die "bad config: $(cat "$DV_ROOT/etc/doveconf-n.txt")"
}

populate() {
    local users
    users=$(echo $DV_USERS | tr ' ' ',')
    /usr/bin/python3 "$HERE/populate_maildir.py" --root "$DV_ROOT/mail" --users "$users" \
        --count "$DV_COUNT" --size "$DV_SIZE" --uid "$DV_UID" --gid "$DV_GID" >&2
}

start() {
    [[ "$(readlink /proc/self/ns/net)" != "$(readlink /proc/1/ns/net)" ]] || \
        die "refusing to start outside a private network namespace (use netns-run.sh)"
    dovecot -F -c "$DV_ROOT/etc/dovecot.conf" &
    local pid=$!
    echo "$pid" > "$PIDFILE"
    local up=0
    for _ in $(seq 50); do
        (exec 3<>/dev/tcp/127.0.0.1/$DV_PORT) 2>/dev/null && { up=1; break; }
        sleep 0.1
    done
    ((up)) && kill -0 "$pid" 2>/dev/null || die "not listening on 127.0.0.1:$DV_PORT; see $DV_ROOT/log/dovecot.log"
    DV_MASTER_PID=$pid
    echo "dovecot-instance: master PID $pid listening on 127.0.0.1:$DV_PORT" >&2
}

stop() {
    [[ -s $PIDFILE ]] || { echo "dovecot-instance: not running" >&2; return 0; }
    local pid
    pid=$(cat "$PIDFILE")
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && { echo "dovecot-instance: $pid still alive, SIGKILL" >&2; kill -KILL "$pid"; }
    wait "$pid" 2>/dev/null
    rm -f "$PIDFILE"
    echo "dovecot-instance: stopped (master PID $pid)" >&2
}

case "${1:-}" in
    setup) setup ;;
    populate) populate ;;
    start) start ;;
    stop) stop ;;
    with)
        shift
        if [[ ${DV_KEEP:-0} != 1 || ! -f $DV_ROOT/etc/dovecot.conf ]]; then
            setup
            populate
        fi
        start || exit 1
        export DV_MASTER_PID
        trap 'stop' EXIT
        "$@"
        ;;
    *) sed -n '2,23p' "$0"; exit 2 ;;
esac
