#!/bin/sh
# Runs a command on its own X server and its own session bus, so tests never share either.
export GTK_A11Y=none
export NO_AT_BRIDGE=1
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@"
