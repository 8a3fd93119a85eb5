#!/usr/bin/env bash
# `make run`: puts the measurement table in place when it is missing, then
# starts the logbook. Without a display it says so and points at the
# offscreen screenshots.
set -euo pipefail
build=${1:-build}
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display here: 'make screenshots' renders every window into $build/screenshots/ instead."
  exit 0
fi
"$build/tools/kardilog-init"
exec "$build/logbook/kardilog"
