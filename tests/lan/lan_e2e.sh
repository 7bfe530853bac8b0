#!/bin/bash
# Two twlanpeer processes exchange a file and a 20 KiB archived object each
# way over the LAN transport while the transport loses one datagram in ten,
# and check every byte.
#   local: both on this computer (Unix datagram sockets), one private
#          runtime directory; a 128 KiB file;
#   netns: two network namespaces joined by a veth pair, documentation
#          addresses 192.0.2.1 (server) and 192.0.2.2 (client), each with its
#          own runtime directory, as two computers (UDP with the envelope);
#          a 1 MiB file.
# Protocol times run 33 times faster (TW_TIME_SCALE): an ACK is awaited 120 ms,
# so a peer's thread that is not scheduled for a moment on a busy machine does
# not use up a block's seven sends. Nearly all of the run is those waits, one
# for each datagram lost (some 1,300 for 1 MiB each way, 150 s): the losses and
# resends take the same path on one computer as between two, so the local run
# moves fewer bytes.
set -euo pipefail
mode=$1
peer=$2
work=$(mktemp -d)
name="lan-e2e-$$"
export TW_TIME_SCALE=0.03 TW_MAILSLOT_DROP_PERCENT=10 QT_QPA_PLATFORM=offscreen

cleanup() {
    [[ -n ${server_pid:-} ]] && kill "$server_pid" 2>/dev/null || true
    if [[ $mode == netns ]]; then
        ip netns del "tw-lan-a-$$" 2>/dev/null || true
        ip netns del "tw-lan-b-$$" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

if [[ $mode == local ]]; then
    mkdir -m 700 "$work/run"
    size=(--file 131072)
    XDG_RUNTIME_DIR="$work/run" "$peer" --role server --name "$name" "${size[@]}" >"$work/server.log" 2>&1 &
    server_pid=$!
    XDG_RUNTIME_DIR="$work/run" "$peer" --role client --name "$name" "${size[@]}" || { cat "$work/server.log"; exit 1; }
else
    if [[ $(id -u) != 0 ]] || ! command -v ip >/dev/null; then
        echo "needs root and ip (iproute2) for network namespaces" >&2
        exit 1
    fi
    a="tw-lan-a-$$" b="tw-lan-b-$$"
    source "$(dirname "$0")/veth_pair.sh"
    tw_veth_pair "$a" "$b"
    mkdir -m 700 "$work/run-a" "$work/run-b"
    XDG_RUNTIME_DIR="$work/run-a" ip netns exec "$a" "$peer" --role server --name "$name" --me SERVERA \
        --peer CLIENTB --bind 192.0.2.1 --port 3138 >"$work/server.log" 2>&1 &
    server_pid=$!
    XDG_RUNTIME_DIR="$work/run-b" ip netns exec "$b" "$peer" --role client --name "$name" --me CLIENTB \
        --peer SERVERA --server-address 192.0.2.1 --port 3138 || { cat "$work/server.log"; exit 1; }
fi
status=0
wait "$server_pid" || status=$?
server_pid=
cat "$work/server.log"
exit "$status"
