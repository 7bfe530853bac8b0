#!/bin/bash
# Runs the resolver against a real DNS server: dnsmasq serves MX and A records
# over TCP on 127.0.0.53 inside a private network namespace, and the
# DnsEndToEnd tests of the transport test binary ask it. Only loopback
# addresses of the namespace are used.
set -euo pipefail
binary=$1
if ! command -v dnsmasq >/dev/null; then
    echo "dnsmasq is not installed (package dnsmasq-base)" >&2
    exit 1
fi
exec unshare --net --uts --mount bash -euo pipefail -c '
    ip link set lo up
    hostname tarnwick-dns-test
    dnsmasq --no-daemon --conf-file=/dev/null --pid-file= --port=53 --listen-address=127.0.0.53 \
        --bind-interfaces --no-resolv --no-hosts --log-queries=extra \
        --mx-host=remote.test,mx2.remote.test,20 --mx-host=remote.test,mx1.remote.test,10 \
        --mx-host=remote.test,mx3.remote.test,30 \
        --host-record=mx1.remote.test,127.0.0.21 --host-record=mx2.remote.test,127.0.0.22 \
        --mx-host=self.test,self.remote.test,5 --mx-host=self.test,mx1.remote.test,50 \
        --host-record=self.remote.test,127.0.0.25 \
        2>"${TMPDIR:-/tmp}/dns_e2e_dnsmasq.$$.log" &
    pid=$!
    trap "kill $pid 2>/dev/null; wait $pid 2>/dev/null || true" EXIT
    # Wait (up to 20 s) until dnsmasq takes TCP connections.
    for i in $(seq 1 200); do
        if (exec 3<>/dev/tcp/127.0.0.53/53) 2>/dev/null; then break; fi
        kill -0 $pid || { echo "dnsmasq did not start" >&2; exit 1; }
        sleep 0.1
    done
    TW_DNS_E2E_SERVER=127.0.0.53 "$0" --gtest_filter="DnsEndToEnd.*"
' "$binary"
