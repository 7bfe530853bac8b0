#!/bin/bash
# bench/lan.sh -- the LAN transport: a 1 MiB transfer over the acknowledged
# channel (MB/s) and the memory of 200 idle sessions. Run by hand, as root
# (network namespaces); never by CI.
#
#   bench/lan.sh [--rounds N] [--binary PATH/twlanpeer]
#
# Builds twlanpeer in build-release/ unless --binary is given. Stages:
#   local    two processes on one computer: Unix datagram sockets
#   udp-lo   two processes as two computers over UDP on 127.0.0.1 (one
#            private network namespace, its loopback)
#   veth     two network namespaces joined by a veth pair (192.0.2.1 and
#            192.0.2.2), as two computers
#   idle     200 sessions waiting for their clients: resident memory
# Nothing is lost on the way here (no drop hook) and times are real.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
rounds=3 binary=
while [[ $# -gt 0 ]]; do
    case $1 in
        --rounds) rounds=$2; shift 2 ;;
        --binary) binary=$2; shift 2 ;;
        *) echo "usage: $0 [--rounds N] [--binary PATH]" >&2; exit 2 ;;
    esac
done
[[ $(id -u) = 0 ]] || { echo "bench/lan.sh needs root (namespaces)" >&2; exit 1; }
if [[ -z $binary ]]; then
    cmake -S "$ROOT" -B "$ROOT/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_TESTS=ON >/dev/null
    ninja -C "$ROOT/build-release" twlanpeer >/dev/null
    binary=$ROOT/build-release/bin/twlanpeer
fi
work=$(mktemp -d)
a="tw-lanb-a-$$" b="tw-lanb-b-$$"
cleanup() {
    ip netns del "$a" 2>/dev/null || true
    ip netns del "$b" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
export QT_QPA_PLATFORM=offscreen

rate() { sed -n 's/.*: \([0-9.]*\) MB\/s$/\1/p'; }

one_round() { # stage round
    local stage=$1 n=$2 name="lanbench-$$-$2"
    rm -rf "$work/run-a" "$work/run-b"; mkdir -m 700 "$work/run-a" "$work/run-b"
    case $stage in
    local)
        XDG_RUNTIME_DIR=$work/run-a "$binary" --role server --name "$name" --one-way >/dev/null &
        XDG_RUNTIME_DIR=$work/run-a "$binary" --role client --name "$name" --one-way | rate
        wait ;;
    udp-lo|veth)
        # udp-lo: both in one namespace on its loopback; veth: one each.
        local client_ns=$a address=127.0.0.1
        [[ $stage == veth ]] && client_ns=$b address=192.0.2.1
        XDG_RUNTIME_DIR=$work/run-a ip netns exec "$a" "$binary" --role server --name "$name" --one-way \
            --me SERVERA --peer CLIENTB --bind "$address" --port 3138 >/dev/null &
        sleep 0.2
        XDG_RUNTIME_DIR=$work/run-b ip netns exec "$client_ns" "$binary" --role client --name "$name" --one-way \
            --me CLIENTB --peer SERVERA --server-address "$address" --port 3138 | rate
        wait ;;
    esac
}

source "$ROOT/tests/lan/veth_pair.sh"
tw_veth_pair "$a" "$b"

echo "| transfer of 1 MiB | MB/s, median [min-max] of $rounds |"
echo "| --- | --- |"
for stage in local udp-lo veth; do
    figures=()
    for n in $(seq 1 "$rounds"); do figures+=("$(one_round "$stage" "$n")"); done
    sorted=$(printf '%s\n' "${figures[@]}" | sort -g)
    median=$(echo "$sorted" | sed -n "$(( (rounds + 1) / 2 ))p")
    echo "| $stage | $median [$(echo "$sorted" | head -1)-$(echo "$sorted" | tail -1)] |"
done
echo
XDG_RUNTIME_DIR=$work/run-a ip netns exec "$a" "$binary" --idle-sessions 200
