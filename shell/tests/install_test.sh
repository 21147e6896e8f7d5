#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what a desktop expects
# to find there. usage: install_test.sh BUILD_DIR
set -euo pipefail
build="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

test -x "$prefix/bin/brimvale-desktop"
test -f "$prefix/share/icons/hicolor/512x512/apps/de.brimvale.desktop.png"
desktop="$prefix/share/applications/de.brimvale.desktop.desktop"
desktop-file-validate "$desktop"
grep -qx 'StartupWMClass=brimvale-desktop' "$desktop"
grep -qx 'Exec=brimvale-desktop' "$desktop"
grep -qx 'Icon=de.brimvale.desktop' "$desktop"
grep -qx 'Categories=Office;Finance;' "$desktop"
appstreamcli validate --no-net --pedantic "$prefix/share/metainfo/de.brimvale.desktop.metainfo.xml"
echo "install layout ok"
