#!/bin/sh
# Installs what is missing, builds Vellumo in ./build and starts it.
set -e
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"${JOBS:-$(nproc 2>/dev/null || echo 2)}" --target vellumo
if [ -z "$DISPLAY" ] && [ -z "$WAYLAND_DISPLAY" ] && [ -z "$QT_QPA_PLATFORM" ]; then
  echo "Vellumo is built (build/app/vellumo), but there is no display to show its window on."
  echo "To run it without a desktop, start it under a virtual X server:"
  echo "  xvfb-run -a build/app/vellumo"
  exit 1
fi
exec build/app/vellumo "$@"
