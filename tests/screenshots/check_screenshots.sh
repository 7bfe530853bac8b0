#!/bin/bash
# Runs scripts/screenshots on this build and checks that every picture it is
# meant to make is there and not blank (more than one colour), and so is
# every other PNG it made. Skips (77) when no X server can be started here.
#   check_screenshots.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
SRC=$1
BUILD=$2
OUT=$(mktemp -d /tmp/tw-screenshots-test-XXXXXX)
trap 'rm -rf "$OUT"' EXIT

# Leaks of the desktop libraries are not what this test looks at.
log=$(ASAN_OPTIONS=detect_leaks=0 TW_SHOTS_NO_INSTALL=1 TW_SHOTS_BUILD="$BUILD" TW_SHOTS_DIR="$OUT" "$SRC/scripts/screenshots" 2>&1)
rc=$?
if [ $rc = 77 ]; then
    echo "$log" | grep "skipped" >&2
    exit 77
fi
if [ $rc != 0 ]; then
    echo "$log" >&2
    echo "scripts/screenshots failed ($rc)" >&2
    exit 1
fi
folder=$(echo "$log" | tail -1)
if [ "$folder" != "$OUT" ]; then
    echo "the last line is '$folder', not the folder $OUT" >&2
    exit 1
fi

expected=(server-tray-menu server-frame server-frame-long-line server-identification server-status-outgoing
    server-status-mailbox server-about server-startup-notice server-shutdown-notice
    KORVOAdmin-welcome)
failed=0
if echo "$log" | grep -q " failed$"; then
    echo "$log" | grep " failed$" >&2
    failed=1
fi
for name in "${expected[@]}"; do
    [ -f "$OUT/$name.png" ] || { echo "missing: $name.png" >&2; failed=1; }
done
for png in "$OUT"/*.png; do
    [ -e "$png" ] || continue
    colours=$(identify -format '%k' "$png" 2>/dev/null || echo 0)
    if [ "${colours:-0}" -le 1 ]; then
        echo "blank: $(basename "$png") ($colours colours)" >&2
        failed=1
    fi
done
exit $failed
