#!/bin/bash
# Runs the resolver's one level of referral against real authoritative DNS
# servers: two nsd instances inside a private network namespace. The first,
# on 127.0.0.53 (the configured DNS server), serves the zone "test" and
# delegates sub.test to ns.sub.test with glue 127.0.0.54; the second, on
# 127.0.0.54, serves sub.test with its exchangers. The DnsReferralEndToEnd
# tests of the transport test binary ask the first. Only loopback addresses
# of the namespace are used. The namespace has its own process numbers too, so
# that the helper processes nsd leaves behind are reaped inside it.
set -euo pipefail
binary=$1
if ! command -v nsd >/dev/null; then
    echo "nsd is not installed (package nsd)" >&2
    exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/dns_referral_e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT

cat >"$work/test.zone" <<'ZONE'
$ORIGIN test.
$TTL 300
@        IN SOA  ns.test. hostmaster.test. 1 3600 600 86400 300
@        IN NS   ns.test.
ns       IN A    127.0.0.53
sub      IN NS   ns.sub.test.
ns.sub   IN A    127.0.0.54
ZONE
cat >"$work/sub.test.zone" <<'ZONE'
$ORIGIN sub.test.
$TTL 300
@        IN SOA  ns.sub.test. hostmaster.sub.test. 1 3600 600 86400 300
@        IN NS   ns.sub.test.
@        IN MX   20 mx2.sub.test.
@        IN MX   10 mx1.sub.test.
@        IN MX   30 mx3.sub.test.
ns       IN A    127.0.0.54
mx1      IN A    127.0.0.61
mx2      IN A    127.0.0.62
mx3      IN A    127.0.0.63
ZONE
# One configuration per instance: its own address, pid file, state files and
# zone; no database, no remote control, no privilege drop.
for inst in parent:127.0.0.53:test child:127.0.0.54:sub.test; do
    IFS=: read -r name address zone <<<"$inst"
    cat >"$work/$name.conf" <<CONF
server:
    ip-address: $address
    port: 53
    do-ip4: yes
    do-ip6: no
    server-count: 1
    username: ""
    chroot: ""
    zonesdir: "$work"
    database: ""
    pidfile: "$work/$name.pid"
    logfile: "$work/$name.log"
    zonelistfile: "$work/$name.zonelist"
    xfrdfile: "$work/$name.xfrd.state"
    xfrdir: "$work"
    cookie-secret-file: "$work/$name.cookie"
    verbosity: 1
remote-control:
    control-enable: no
zone:
    name: "$zone"
    zonefile: "$work/$zone.zone"
CONF
done

unshare --net --uts --mount --pid --fork --mount-proc bash -euo pipefail -c '
    work=$1 binary=$2
    ip link set lo up
    hostname tarnwick-referral-test
    pids=()
    stop() {
        for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
        for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
        # Each nsd stops its own helper processes; wait (up to 10 s) for them.
        for n in $(seq 1 100); do
            pgrep -f -- "-c $work/" >/dev/null || break
            sleep 0.1
        done
    }
    trap stop EXIT
    for name in parent child; do
        nsd -d -c "$work/$name.conf" 2>"$work/$name.stderr" &
        pids+=($!)
    done
    # Wait (up to 20 s) until both have loaded their zones and take TCP
    # connections.
    for entry in 0:parent:127.0.0.53 1:child:127.0.0.54; do
        IFS=: read -r i name address <<<"$entry"
        for n in $(seq 1 200); do
            if grep -q "nsd started" "$work/$name.log" 2>/dev/null &&
                (exec 3<>/dev/tcp/$address/53) 2>/dev/null; then
                break
            fi
            if ! kill -0 "${pids[$i]}" 2>/dev/null || [ "$n" = 200 ]; then
                echo "nsd ($name) did not start" >&2
                cat "$work/$name.log" "$work/$name.stderr" >&2 || true
                exit 1
            fi
            sleep 0.1
        done
    done
    TW_DNS_REFERRAL_E2E_SERVER=127.0.0.53 "$binary" --gtest_filter="DnsReferralEndToEnd.*"
' bash "$work" "$binary"
