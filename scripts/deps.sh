#!/bin/bash
# Installs the Debian packages that building, running and testing need, only
# those that are missing, so a second run costs nothing. Sourced by run/test.
tw_install_deps() {
    local wanted=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
        qt6-base-dev qt6-svg-dev libsqlite3-dev libcrypt-dev libgtest-dev libgmock-dev
        iproute2 util-linux procps python3)
    # scripts/screenshots: an X server in memory, a window manager with a
    # tray, and tools to drive windows and save pictures. The test profile
    # has them too: CTest's screenshots test runs the script.
    local shots=(xvfb icewm xdotool x11-utils imagemagick)
    if [ "${1:-}" = shots ]; then
        wanted+=("${shots[@]}")
    fi
    if [ "${1:-}" = test ]; then
        wanted+=(swaks curl socat dnsmasq-base postfix nsd "${shots[@]}")
    fi
    local missing=()
    for p in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" != 0 ]; then
        echo "missing packages: ${missing[*]} (run as root, or install them)" >&2
        return 1
    fi
    # postfix is wanted only for its smtp-sink and smtp-source tools: no mail
    # system is configured and no daemon may stay running.
    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    if command -v postfix >/dev/null; then
        postfix stop >/dev/null 2>&1 || true
    fi
    # nsd is wanted only to run instances of it inside the tests' own
    # namespaces: the host's nsd service that the package may start is
    # stopped and disabled.
    if command -v nsd >/dev/null; then
        if [ -d /run/systemd/system ]; then
            systemctl disable --now nsd >/dev/null 2>&1 || true
        else
            service nsd stop >/dev/null 2>&1 || true
            update-rc.d nsd disable >/dev/null 2>&1 || true
        fi
        local pid
        pid=$(cat /run/nsd/nsd.pid 2>/dev/null || true)
        if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = nsd ]; then
            kill "$pid" 2>/dev/null || true
        fi
    fi
}
