#!/bin/bash
# Private Dovecot POP3 server for the tests and for trying the client by hand.
#   dovecot.sh start DIR [PORT]   -> prints "PORT PID" (PORT 0 or none: a free one)
#   dovecot.sh stop DIR
# DIR should be short (unix socket paths are limited to 107 bytes), e.g. from
# `mktemp -d /tmp/vm.XXXXXX`. Users (tests/servers/dovecot/passwd): bob / bob-secret,
# alice / alice-secret; their Maildirs are DIR/mail/USER/Maildir. The mail files
# belong to the system user vellumo-mail (created when missing; needs root) or
# to $VELLUMO_MAIL_USER. Only 127.0.0.1:PORT listens.
set -e
here=$(cd "$(dirname "$0")" && pwd)
cmd=$1
dir=$2
mailuser=${VELLUMO_MAIL_USER:-vellumo-mail}

is_alive() {
  st=$(ps -o stat= -p "$1" 2>/dev/null | tr -d ' ')
  [ -n "$st" ] && [ "${st#Z}" = "$st" ]
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

case "$cmd" in
start)
  port=${3:-0}
  [ -n "$dir" ] || { echo "usage: $0 start DIR [PORT]" >&2; exit 2; }
  [ "$port" = 0 ] && port=$(free_port)
  # Tests start servers in parallel: create the user once, under a lock, so no start sees it
  # half made (user there, its group not yet).
  (
    flock 9
    if ! id -gn "$mailuser" >/dev/null 2>&1; then
      useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$mailuser"
    fi
  ) 9>/tmp/.vellumo-mail-user.lock
  mailgroup=$(id -gn "$mailuser")
  mkdir -p "$dir/dc/run" "$dir/dc/state" "$dir/mail"
  chmod 755 "$dir" "$dir/mail"
  sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$port|g" -e "s|@MAILUSER@|$mailuser|g" \
      -e "s|@MAILGROUP@|$mailgroup|g" "$here/dovecot/dovecot.conf.in" >"$dir/dc/dovecot.conf"
  cp "$here/dovecot/passwd" "$dir/dc/passwd"
  # Read by dovecot's auth process, which runs as the dovecot user.
  if getent group dovecot >/dev/null; then
    chgrp dovecot "$dir/dc/passwd"; chmod 640 "$dir/dc/passwd"
  else
    chmod 644 "$dir/dc/passwd"
  fi
  for u in $(cut -d: -f1 "$dir/dc/passwd"); do
    mkdir -p "$dir/mail/$u/Maildir/new" "$dir/mail/$u/Maildir/cur" "$dir/mail/$u/Maildir/tmp"
  done
  chown -R "$mailuser:$mailgroup" "$dir/mail"
  /usr/sbin/dovecot -F -c "$dir/dc/dovecot.conf" </dev/null >>"$dir/dc/stdout.log" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/dc/dovecot.pid"
  # Ready when the listener accepts.
  for _ in $(seq 1 100); do
    if python3 -c "import socket,sys; s=socket.create_connection(('127.0.0.1',$port),0.2); s.close()" 2>/dev/null; then
      echo "$port $pid"
      exit 0
    fi
    is_alive "$pid" || break
    sleep 0.05
  done
  echo "dovecot did not come up; see $dir/dc/dovecot.log" >&2
  cat "$dir/dc/stdout.log" "$dir/dc/dovecot.log" >&2 2>/dev/null || true
  kill "$pid" 2>/dev/null || true
  exit 1
  ;;
stop)
  [ -n "$dir" ] || { echo "usage: $0 stop DIR" >&2; exit 2; }
  [ -f "$dir/dc/dovecot.pid" ] || exit 0
  pid=$(cat "$dir/dc/dovecot.pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    is_alive "$pid" || break
    sleep 0.05
  done
  is_alive "$pid" && kill -9 "$pid" 2>/dev/null || true
  rm -f "$dir/dc/dovecot.pid"
  ;;
*)
  echo "usage: $0 start DIR [PORT] | stop DIR" >&2
  exit 2
  ;;
esac
