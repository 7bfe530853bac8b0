#!/bin/bash
# Holds N idle connections (default 1000) on the processor framework, one
# thread each, and prints the memory and thread count. Run by hand, never by CI.
#   bench/framework_conns.sh [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench-framework
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_TESTS=OFF >/dev/null
ninja -C "$build" twcore >/dev/null
out="$build/framework_conns"
c++ -std=c++20 -O2 -fPIC -I. $(pkg-config --cflags Qt6Core) bench/framework_conns.cpp -o "$out" \
    "$build/server/libtwcore.a" -L"$build/bin" -ltwplatform -lKORVOPOSTOFFICE \
    -Wl,-rpath,"$PWD/$build/bin" $(pkg-config --libs Qt6Core Qt6Widgets) -lpthread
exec "$out" "${1:-1000}"
