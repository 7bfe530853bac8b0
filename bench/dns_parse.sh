#!/bin/bash
# Times the reading of a 64 KiB, 2,000-record DNS answer (bench/dns_parse.cpp).
# The DNS parser builds alone, so this compiles just it, optimised, with no
# build tree. Run by hand, never by CI.
#   bench/dns_parse.sh [iterations]
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
${CXX:-c++} -std=c++20 -O2 -I. bench/dns_parse.cpp server/transport/DnsMessage.cpp -o "$out/dns_parse"
"$out/dns_parse" "${1:-200}"
