#!/bin/sh
# Runs a command on its own X server and its own session bus, so tests never share either, with
# its own data, cache and config folders, so that neither the web view nor the store touches the
# user's own.
export GTK_A11Y=none
export NO_AT_BRIDGE=1
export MESA_SHADER_CACHE_DISABLE=true  # the view's helper processes could write it after the test
home="$(mktemp -d "${TMPDIR:-/tmp}/brevora-session.XXXXXX")" || exit 1
trap 'rm -rf "$home"' EXIT
export XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config"
export XDG_STATE_HOME="$home/state"
# No sound server unless the test starts its own: the window's real audio must not reach the
# machine's.
export PULSE_SERVER="${BREVORA_TEST_PULSE_SERVER:-unix:$home/no-sound-server}"
# BREVORA_TEST_SCREEN gives the screen another size (tests of small screens).
screen="${BREVORA_TEST_SCREEN:-1280x1024x24}"
dbus-run-session -- xvfb-run -a -s "-screen 0 $screen -nolisten tcp" "$@"
