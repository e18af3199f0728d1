#!/usr/bin/env bash
# Writes the release archive <build>/corvale-<version>-linux-x86_64.tar.gz: one top folder, the
# bundle "Corvale Desktop App.app" (Contents/Info.plist, Contents/MacOS/corvale with its AT-SPI
# helper corvale-atspi, lib/ and resources/ beside it), to be unpacked into ~/Applications.
# Links are copied as the files they name: the updater's extraction writes plain files and
# folders only.
#   scripts/package.sh [build-dir [output-dir]]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "package: no project version in $build/CMakeCache.txt" >&2; exit 1; }
name="Corvale Desktop App.app"
out="${2:-$build}/corvale-$version-linux-x86_64.tar.gz"

stage=$(mktemp -d "${2:-$build}/.package.XXXXXX")
trap 'rm -rf "$stage"' EXIT
macos="$stage/$name/Contents/MacOS"
mkdir -p "$macos"
# The program and the AT-SPI helper it starts from beside itself.
for program in corvale corvale-atspi; do
  cp -L "$build/$program" "$macos/$program"
  strip --strip-debug "$macos/$program"
  chmod 0755 "$macos/$program"
done
cp -RL "$build/lib" "$macos/lib"
cp -RL "$build/resources" "$macos/resources"
cat > "$stage/$name/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>CFBundleName</key>
  <string>Corvale Desktop App</string>
  <key>CFBundleIdentifier</key>
  <string>com.corvale.app</string>
  <key>CFBundleExecutable</key>
  <string>corvale</string>
  <key>CFBundleShortVersionString</key>
  <string>$version</string>
</dict>
</plist>
PLIST
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner -czf "$out.partial" "$name"
mv "$out.partial" "$out"
echo "package: $out"
