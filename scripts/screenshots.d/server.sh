# KORVOSERVER: the start-up notice, the tray menu, the frame with its log
# (also scrolled to the end of its widest line), the identification, the
# status display on the outgoing queue and on a mailbox, the about box, the
# shut-down question and notice. The real server runs behind IceWM's tray
# with a post office of a few users and mail sent to it over SMTP; as root in
# a private network (its own host name, ports and /etc/hosts), so its ports
# are free and its mail stays here.
set -euo pipefail
if [ -z "${TW_SHOTS_SERVER_INSIDE:-}" ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null &&
    unshare --net --uts --mount true 2>/dev/null; then
    export TW_SHOTS_SERVER_INSIDE=1
    exec unshare --net --uts --mount --fork --kill-child bash "$0"
fi
ninja -C "$TW_SHOTS_BUILD" KORVOSERVER korvopo >/dev/null
OUT=$TW_SHOTS_DIR
WORK=$(mktemp -d /tmp/tw-shots-server-XXXXXX)
PIDS=()
cleanup() {
    local i
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
        kill -CONT "${PIDS[$i]}" 2>/dev/null || true
        kill "${PIDS[$i]}" 2>/dev/null || true
        wait "${PIDS[$i]}" 2>/dev/null || true
    done
    rm -rf "$WORK"
}
trap cleanup EXIT

if [ -n "${TW_SHOTS_SERVER_INSIDE:-}" ]; then
    ip link set lo up
    hostname shots.test
    printf '127.0.0.1 shots.test shots localhost\n' >"$WORK/hosts"
    chmod 644 "$WORK/hosts"
    mount --bind "$WORK/hosts" /etc/hosts
fi
# A home of its own: profile, post office, lock files.
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home/config XDG_DATA_HOME=$WORK/home/data
export XDG_RUNTIME_DIR=$WORK/home/run
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# ---- helpers for the programs' functions
# wait_for SECONDS COMMAND...: until the command succeeds.
wait_for() {
    local limit=$1
    shift
    for _ in $(seq $((limit * 10))); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}
# wait_window REGEX: the id of a visible window whose name matches.
wait_window() {
    local id
    for _ in $(seq 300); do
        id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | tail -1 || true)
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.1
    done
    echo "screenshots: no window '$1'" >&2
    return 1
}
# shot_window NAME ID: the window with its frame.
shot_window() {
    sleep 0.5
    timeout 20 import -window "$2" -frame "$OUT/$1.png"
    echo "$OUT/$1.png"
}
# shot_area NAME WxH+X+Y: a part of the screen (menus, windows without a frame).
shot_area() {
    sleep 0.3
    timeout 20 import -window root -crop "$2" +repage "$OUT/$1.png"
    echo "$OUT/$1.png"
}
# geometry ID: WxH+X+Y of a window on the screen.
geometry() {
    xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4}
        /Width:/{w=$2} /Height:/{h=$2} END{printf "%dx%d+%d+%d\n", w, h, x, y}'
}
# framed_geometry ID: the same with the window manager's frame around it,
# asked of the window manager alone (the program may be held meanwhile).
framed_geometry() {
    local g l r t b
    g=$(geometry "$1")
    read -r l r t b < <(xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= *//p' | tr -d ',')
    if [ -z "${b:-}" ]; then
        echo "$g"
        return
    fi
    echo "$g" | awk -F'[x+]' -v l="$l" -v r="$r" -v t="$t" -v b="$b" '{
        x = $3 - l; y = $4 - t; if (x < 0) x = 0; if (y < 0) y = 0;
        printf "%dx%d+%d+%d\n", $1 + l + r, $2 + t + b, x, y }'
}
# tray_icon PROGRAM: "X Y" of the middle of the program's tray icon.
tray_icon() {
    xwininfo -root -tree | awk -v p="\"$1\": (\"$1\"" 'index($0, p) {
        split($NF, a, "+"); split($(NF-1), s, "x"); split(s[1], w, "x");
        print a[2] + 12, a[3] + 12; exit }'
}

wait_for 10 sh -c 'xwininfo -root -tree | grep -q SystemTray' || echo "screenshots: no tray appeared" >&2

# Mail over SMTP, the way the server gets it: python's smtplib.
send_mail() { # FROM TO SUBJECT SIZE
    python3 - "$@" <<'PY'
import smtplib, sys
sender, rcpt, subject, size = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
body = ("A line of the message text for the pictures.\r\n" * (size // 46 + 1))[:size]
text = f"From: {sender}\r\nTo: {rcpt}\r\nSubject: {subject}\r\n\r\n{body}"
with smtplib.SMTP("127.0.0.1", 25, local_hostname="client.harbour.test", timeout=20) as s:
    s.sendmail(sender, [rcpt], text)
PY
}

# Starts the server ($pid) and takes its start-up notice.
start_server_for_notice() {
    (cd "$WORK" && exec "$server" >"$WORK/server.out" 2>"$WORK/server.err") &
    pid=$!
    PIDS+=($pid)
    w=
    for _ in $(seq 1000); do
        w=$(xdotool search --onlyvisible --name '^Quorvane Tarnwick Server$' 2>/dev/null | tail -1 || true)
        [ -n "$w" ] && { kill -STOP "$pid"; break; }
        grep -q "TW LAN: service" "$WORK/server.out" && break
        sleep 0.01
    done
    if [ -n "$w" ]; then
        for _ in $(seq 1000); do
            grep -q "MyHostName=\|IP address for this computer\|Windows sockets" "$WORK/server.out" && break
            kill -CONT "$pid"
            sleep 0.01
            kill -STOP "$pid"
        done
        shot_area server-startup-notice "$(geometry "$w")" || true
    else
        echo "screenshots: the start-up notice was not seen" >&2
    fi
    kill -CONT "$pid"
}

shots_server() {
    local korvopo=$TW_SHOTS_BUILD/bin/korvopo server=$TW_SHOTS_BUILD/bin/KORVOSERVER pid w xy
    echo secret | "$korvopo" create "$WORK/po.tpo" --name "Harbour Street Office" --admin admin >/dev/null
    for u in alice bob carol dave; do echo pw | "$korvopo" user add "$u" >/dev/null; done

    # The start-up notice shows while the start-up runs: once it is on the
    # screen the server is let run in small steps until its first status
    # line (the notice is painted by then), and held for the shot. On a busy
    # machine a step can come too late or too early: a start whose picture
    # came out blank is ended and made again.
    local attempt
    for attempt in 1 2 3 4; do
        start_server_for_notice
        if [ -s "$OUT/server-startup-notice.png" ] &&
            [ "$(identify -format '%k' "$OUT/server-startup-notice.png" 2>/dev/null || echo 1)" -gt 1 ]; then
            break
        fi
        [ $attempt = 4 ] && break
        wait_for 30 grep -q "TW LAN: service" "$WORK/server.out" || true
        kill -TERM "$pid"
        wait "$pid" 2>/dev/null || true
    done
    wait_for 30 grep -q "TW LAN: service" "$WORK/server.out" || { cat "$WORK/server.err" >&2; return 1; }

    # A few messages: some delivered here, some waiting to go out.
    send_mail ann@harbour.test alice@shots.test "Harbour opening hours" 1200 || true
    send_mail ben@harbour.test alice@shots.test "Minutes of Monday" 5400 || true
    send_mail ben@harbour.test bob@shots.test "Invoice 2291" 830 || true
    send_mail alice@shots.test orders@example.net "Order of rope" 2100 || true
    send_mail bob@shots.test info@example.org "Berth for the Marianne" 640 || true
    send_mail carol@shots.test team@example.net "Weekend rota" 3900 || true
    # A long address makes a long line in the log.
    send_mail dave@shots.test berths.and.moorings.for.the.winter.season@harbour-authority.example.org \
        "Winter berths" 1500 || true
    sleep 2

    xy=$(tray_icon KORVOSERVER)
    if [ -n "$xy" ]; then
        # The tray menu: a right click on the icon.
        xdotool mousemove $xy click 3
        sleep 1
        set -- $xy
        shot_area server-tray-menu "420x260+$(( $1 + 12 > 420 ? $1 + 12 - 420 : 0 ))+$(( $2 + 12 > 260 ? $2 + 12 - 260 : 0 ))"
        xdotool key Escape
        # A double click shows the frame with its log.
        xdotool mousemove $xy click --repeat 2 --delay 80 1
    fi
    w=$(wait_window '^Quorvane Tarnwick Server - ')
    xdotool windowactivate --sync "$w" 2>/dev/null || true
    shot_window server-frame "$w"
    # The log scrolled sideways (the mouse wheel's right turns) to the end of
    # its widest line.
    set -- $(geometry "$w" | awk -F'[x+]' '{ print $3 + int($1 / 2), $4 + int($2 / 2) }')
    xdotool mousemove "$1" "$2" click --repeat 80 --delay 5 7
    shot_window server-frame-long-line "$w"

    # Administration > Status Display: first the identification.
    xdotool key alt+a
    sleep 0.4
    xdotool key s
    w=$(wait_window '^Identification$')
    xdotool type --delay 20 admin
    xdotool key Tab
    xdotool type --delay 20 secret
    shot_window server-identification "$w"
    xdotool key Return
    w=$(wait_window 'Status Display$')
    xdotool key Down
    shot_window server-status-outgoing "$w"
    xdotool key Down Down Down
    shot_window server-status-mailbox "$w"
    xdotool key Escape
    sleep 0.5

    # Help > About: the picture alone.
    w=$(wait_window '^Quorvane Tarnwick Server - ')
    xdotool windowactivate --sync "$w" 2>/dev/null || true
    xdotool key alt+h
    sleep 0.4
    xdotool key Up Return
    sleep 1
    w=$(wait_window '^About Quorvane Tarnwick Server$')
    shot_area server-about "$(geometry "$w")"
    xdotool key Escape
    sleep 0.5

    # Shut Down: the question, then the notice while the services stop.
    w=$(wait_window '^Quorvane Tarnwick Server - ')
    xdotool windowactivate --sync "$w" 2>/dev/null || true
    xdotool key alt+a
    sleep 0.4
    xdotool key d
    w=$(wait_window '^Quorvane Tarnwick Server$')
    shot_window server-shutdown-question "$w"
    xdotool key alt+y
    # The notice sits in the top left corner (the question was in the middle).
    local g
    for _ in $(seq 200); do
        for w in $(xdotool search --onlyvisible --name '^Quorvane Tarnwick Server$' 2>/dev/null || true); do
            case $(geometry "$w") in
            [1-9][0-9][0-9]x[1-9][0-9]*+[0-9]+[0-9] | [1-9][0-9][0-9]x[1-9][0-9]*+[0-9]+[0-9][0-9])
                # Painted by now (the stop takes a second at least), then
                # held for the shot, which asks nothing of the program.
                sleep 0.3
                g=$(framed_geometry "$w")
                kill -STOP "$pid"
                shot_area server-shutdown-notice "$g"
                kill -CONT "$pid"
                break 2
                ;;
            esac
        done
        sleep 0.05
    done
    wait_for 120 sh -c "! kill -0 $pid" || true
}

shots_server
