#!/usr/bin/env bash
# Runs the desktop test binary on a virtual X display inside a D-Bus session of its own, with
# HOME and the XDG folders in a temporary folder (GTK, WebKit and the D-Bus services they start
# write there; everything ends with the session).
#   run_desktop_tests.sh BINARY [gtest arguments...]
set -euo pipefail
binary=$1
shift
scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvale-desktop.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/config" "$scratch/data" "$scratch/cache" "$scratch/runtime" "$scratch/tmp"
chmod 700 "$scratch/runtime"
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data"
export XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime" TMPDIR="$scratch/tmp"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# A software renderer: the virtual display has no GPU.
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
# -noreset: the server would otherwise restart whenever its last client leaves (between two tests),
# refusing connections meanwhile.
# The keyring unlocked as a login session leaves it: a fresh one would show its system prompt for
# a new password at the first secret stored, and that prompt grabs the keyboard, global shortcuts
# included, until someone answers it.
mkdir -p "$XDG_DATA_HOME/keyrings"
printf login > "$XDG_DATA_HOME/keyrings/default"
exec xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" dbus-run-session -- bash -c \
  'printf "desktop-tests" | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$0" "$@"' \
  "$binary" "$@"
