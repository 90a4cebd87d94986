#!/bin/sh
# The demo mail account (see README): runs tests/e2e/demo-servers.sh as root, through sudo
# only when you are not root already.
#   scripts/demo-servers.sh start [DIR] [POP3PORT] [SMTPPORT]
#   scripts/demo-servers.sh stop DIR
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" = 0 ]; then
  exec bash "$here/tests/e2e/demo-servers.sh" "$@"
fi
exec sudo bash "$here/tests/e2e/demo-servers.sh" "$@"
