#!/bin/sh
# Installs the built Vellumo into a folder of its own, where it keeps its settings and mail.
# Usage: scripts/install.sh [BUILD_DIR]        (default: build/ in the checkout)
# The folder is $VELLUMO_HOME, by default ~/Vellumo. Installing again replaces the program
# and nothing else: Mail/, SentMail/, Attachments/, vellumo.INI and a NewMail.wav of your
# own stay as they are. Prints the path of the installed program.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-${VELLUMO_BUILD_DIR:-$ROOT/build}}
if [ -n "${VELLUMO_HOME:-}" ]; then
  DEST=$VELLUMO_HOME
elif [ -n "${HOME:-}" ]; then
  DEST=$HOME/Vellumo
else
  echo "install.sh: neither VELLUMO_HOME nor HOME is set" >&2
  exit 1
fi
if [ ! -x "$BUILD/app/vellumo" ] || [ ! -f "$BUILD/app/NewMail.wav" ]; then
  echo "install.sh: $BUILD/app holds no built Vellumo (build the target vellumo first)" >&2
  exit 1
fi
mkdir -p "$DEST"
DEST=$(cd "$DEST" && pwd)
# Replaced by a rename, so a copy that is still running keeps its own file.
cp "$BUILD/app/vellumo" "$DEST/.vellumo.new"
chmod 755 "$DEST/.vellumo.new"
mv -f "$DEST/.vellumo.new" "$DEST/vellumo"
if [ ! -e "$DEST/NewMail.wav" ]; then
  cp "$BUILD/app/NewMail.wav" "$DEST/.NewMail.wav.new"
  mv -f "$DEST/.NewMail.wav.new" "$DEST/NewMail.wav"
fi
echo "$DEST/vellumo"
