#!/bin/sh
# Installs the build into a scratch prefix and checks the desktop integration files.
# Usage: install-check.sh BUILD_DIR
set -eu
build="$1"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/usr" >/dev/null
for f in bin/brevora bin/brevora-push \
         share/applications/org.brevora.Brevora.desktop \
         share/metainfo/org.brevora.Brevora.metainfo.xml \
         share/icons/hicolor/scalable/apps/org.brevora.Brevora.svg \
         share/dbus-1/services/org.brevora.Brevora.service; do
  [ -e "$stage/usr/$f" ] || { echo "missing after install: $f" >&2; exit 1; }
done
desktop-file-validate "$stage/usr/share/applications/org.brevora.Brevora.desktop"
appstreamcli validate --no-net "$stage/usr/share/metainfo/org.brevora.Brevora.metainfo.xml"
grep -qx 'MimeType=x-scheme-handler/brevora;' "$stage/usr/share/applications/org.brevora.Brevora.desktop"
grep -qx 'DBusActivatable=true' "$stage/usr/share/applications/org.brevora.Brevora.desktop"
grep -qx 'Name=org.brevora.Brevora' "$stage/usr/share/dbus-1/services/org.brevora.Brevora.service"
grep -q '^Exec=.*/bin/brevora --gapplication-service$' \
  "$stage/usr/share/dbus-1/services/org.brevora.Brevora.service"
echo "install layout ok"
