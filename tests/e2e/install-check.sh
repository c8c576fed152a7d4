#!/bin/sh
# Installs the build into a scratch prefix and checks the desktop integration files.
# Usage: install-check.sh BUILD_DIR
set -eu
build="$1"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/usr" >/dev/null
for f in bin/brevora bin/brevora-push bin/brevora-rooms \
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
# The service file names the program where this install put it, not where cmake was configured
# to, also when staged under DESTDIR for another prefix.
exec_of() { sed -n 's/^Exec=//p' "$1"; }
want="$stage/usr/bin/brevora --gapplication-service"
got="$(exec_of "$stage/usr/share/dbus-1/services/org.brevora.Brevora.service")"
[ "$got" = "$want" ] || { echo "service Exec is '$got', want '$want'" >&2; exit 1; }
DESTDIR="$stage/dest" cmake --install "$build" --prefix /opt/brevora >/dev/null
want="/opt/brevora/bin/brevora --gapplication-service"
got="$(exec_of "$stage/dest/opt/brevora/share/dbus-1/services/org.brevora.Brevora.service")"
[ "$got" = "$want" ] || { echo "staged service Exec is '$got', want '$want'" >&2; exit 1; }
[ -x "$stage/dest/opt/brevora/bin/brevora" ] || { echo "staged program missing" >&2; exit 1; }
echo "install layout ok"
