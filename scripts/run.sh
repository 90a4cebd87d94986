#!/bin/sh
# Installs what is missing, builds Vellumo, installs it into its own folder and starts it
# there. The folder (default ~/Vellumo, or $VELLUMO_HOME) holds the program, its settings
# file vellumo.INI and all mail; rebuilding or installing again keeps the mail and settings.
# Usage: scripts/run.sh [--no-start]
set -e
cd "$(dirname "$0")/.."
START=1
if [ "${1:-}" = "--no-start" ]; then
  START=0
  shift
fi
sh scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"${JOBS:-$(nproc 2>/dev/null || echo 2)}" --target vellumo
PROGRAM=$(sh scripts/install.sh build)
DEST=$(dirname "$PROGRAM")
echo "Vellumo is installed in $DEST (settings and mail are kept there)."
[ "$START" = 1 ] || exit 0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "There is no display to show its window on. To run it without a desktop, start it"
  echo "under a virtual X server:"
  echo "  cd \"$DEST\" && xvfb-run -a ./vellumo"
  exit 1
fi
# The new-mail sound is looked up in the current folder.
cd "$DEST"
exec ./vellumo "$@"
