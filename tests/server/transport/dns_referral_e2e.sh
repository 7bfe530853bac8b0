#!/bin/bash
# Runs the resolver's one level of referral against real authoritative DNS
# servers: three nsd instances inside a private network namespace. The first,
# on 127.0.0.53 (the configured DNS server), serves the zone "test"; it
# delegates sub.test to ns.sub.test (glue 127.0.0.54) and multi.test to two
# name servers, 127.0.0.54 and 127.0.0.55, which each name different
# exchangers of it (as a secondary that is behind does). The
# DnsReferralEndToEnd tests of the transport test binary ask the first. Only
# loopback addresses of the namespace are used. The namespace has its own
# process numbers too, so that the helper processes nsd leaves behind are
# reaped inside it.
set -euo pipefail
binary=$1
if ! command -v nsd >/dev/null; then
    echo "nsd is not installed (package nsd)" >&2
    exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/dns_referral_e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT

cat >"$work/parent-test.zone" <<'ZONE'
$ORIGIN test.
$TTL 300
@        IN SOA  ns.test. hostmaster.test. 1 3600 600 86400 300
@        IN NS   ns.test.
ns       IN A    127.0.0.53
sub      IN NS   ns.sub.test.
ns.sub   IN A    127.0.0.54
multi    IN NS   ns1.multi.test.
multi    IN NS   ns2.multi.test.
ns1.multi IN A   127.0.0.54
ns2.multi IN A   127.0.0.55
ZONE
cat >"$work/child-sub.test.zone" <<'ZONE'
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
cat >"$work/child-multi.test.zone" <<'ZONE'
$ORIGIN multi.test.
$TTL 300
@        IN SOA  ns1.multi.test. hostmaster.multi.test. 2 3600 600 86400 300
@        IN NS   ns1.multi.test.
@        IN NS   ns2.multi.test.
@        IN MX   30 mx3.multi.test.
@        IN MX   10 mx1.multi.test.
ns1      IN A    127.0.0.54
ns2      IN A    127.0.0.55
mx1      IN A    127.0.0.71
mx3      IN A    127.0.0.73
ZONE
cat >"$work/second-multi.test.zone" <<'ZONE'
$ORIGIN multi.test.
$TTL 300
@        IN SOA  ns1.multi.test. hostmaster.multi.test. 1 3600 600 86400 300
@        IN NS   ns1.multi.test.
@        IN NS   ns2.multi.test.
@        IN MX   20 mx2.multi.test.
ns1      IN A    127.0.0.54
ns2      IN A    127.0.0.55
mx2      IN A    127.0.0.72
ZONE
# One configuration per instance: its own address, pid file, state files and
# zones; no database, no remote control, no privilege drop.
for inst in parent:127.0.0.53:test child:127.0.0.54:sub.test,multi.test second:127.0.0.55:multi.test; do
    IFS=: read -r name address zones <<<"$inst"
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
CONF
    for zone in ${zones//,/ }; do
        cat >>"$work/$name.conf" <<CONF
zone:
    name: "$zone"
    zonefile: "$work/$name-$zone.zone"
CONF
    done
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
    for name in parent child second; do
        nsd -d -c "$work/$name.conf" 2>"$work/$name.stderr" &
        pids+=($!)
    done
    # Wait (up to 20 s) until all have loaded their zones and take TCP
    # connections.
    for entry in 0:parent:127.0.0.53 1:child:127.0.0.54 2:second:127.0.0.55; do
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
