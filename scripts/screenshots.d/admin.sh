# KORVOAdmin's wizard pages and TCP/IP warning, the post office's settings
# dialogs (KORVOPOSTOFFICE-*) and TWINSTALL's illustrations.
set -euo pipefail
ninja -C "$TW_SHOTS_BUILD" twshots_admin korvopo >/dev/null
PATH="$TW_SHOTS_BUILD/bin:$PATH" "$TW_SHOTS_BUILD/bin/twshots_admin" "$TW_SHOTS_DIR"
