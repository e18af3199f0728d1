#!/usr/bin/env bash
# Brings a machine from nothing to everything the build and the tests need.
# Idempotent: on a ready machine it only checks, and takes a second or two.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libicu-dev
  libssl-dev libargon2-dev libsodium-dev libsqlite3-dev
  libmd4c-dev libmd4c-html0-dev libarchive-dev
  wamerican-large wbritish-large  # the English words that custom-word correction leaves alone
  libhunspell-dev hunspell-en-us hunspell-en-gb hunspell-en-med  # and the spell check that tells a correct word from a misheard one
  portaudio19-dev libsndfile1-dev libsoxr-dev libkissfft-dev
  libpulse-dev pulseaudio pulseaudio-utils
  pipewire pipewire-pulse wireplumber  # PipeWire's pulse server, which the desktop suite records from too
  libspdlog-dev libgtest-dev libgmock-dev libbenchmark-dev
  python3-onnx espeak-ng sox minisign
  openssl  # the command-line tool: the note-encryption tests check our records against `openssl enc`
  libsecret-1-dev dbus gnome-keyring
  libpng-dev libbrotli-dev
  chromium xvfb
  libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev libx11-dev libxtst-dev libxi-dev libglib2.0-dev
  xauth xdotool x11-utils openbox xcompmgr imagemagick  # a window manager, a compositor and screenshots, to look at the windows as a user would
  linux-perf  # perf, for profiling the benchmarks
  libatspi2.0-dev at-spi2-core dconf-service
  libegl-dev libglvnd-core-dev  # EGL's headers and glvnd's vendor interface, for the EGL vendor without GL
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# The machine image ships Node.js and npm of its own; take Debian's only where there is none.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "install: Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages: reinstall only when the committed lock differs from what is installed.
install_npm() {
  local dir=$1
  if [ -f "$dir/node_modules/.package-lock.json" ] && [ -f "$dir/node_modules/.corvale-lock" ] \
     && cmp -s "$dir/package-lock.json" "$dir/node_modules/.corvale-lock"; then
    return 0
  fi
  echo "install: npm packages in $dir"
  (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$dir/package-lock.json" "$dir/node_modules/.corvale-lock"
}
install_npm deps
if [ -f web/package-lock.json ]; then install_npm web; fi
