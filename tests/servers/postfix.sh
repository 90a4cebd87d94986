#!/bin/bash
# Private Postfix instance for the tests.
#   postfix.sh start DIR [PORT]   -> prints "PORT PID" (PORT 0 or none: a free one)
#   postfix.sh stop DIR
# DIR is the short temporary folder of a running dovecot.sh instance: mail for
# USER@localhost (the users of DIR/dc/passwd, and carol and dave) goes to DIR/mail/USER/Maildir/ as
# the mail user ($VELLUMO_MAIL_USER, default vellumo-mail), and AUTH is checked
# through dovecot's socket DIR/auth-postfix. Only 127.0.0.1:PORT listens; there
# is no smtp client service, so nothing can leave the machine.
set -e
here=$(cd "$(dirname "$0")" && pwd)
cmd=$1
dir=$2
pf=$dir/pf

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

is_alive() {
  st=$(ps -o stat= -p "$1" 2>/dev/null | tr -d ' ')
  [ -n "$st" ] && [ "${st#Z}" = "$st" ]
}

case "$cmd" in
start)
  port=${3:-0}
  mailuser=${VELLUMO_MAIL_USER:-vellumo-mail}
  [ -n "$dir" ] || { echo "usage: $0 start DIR [PORT]" >&2; exit 2; }
  [ "$port" = 0 ] && port=$(free_port)
  # The POP3 users, and two mailboxes without POP3 logon for CC and BCC tests.
  if [ -f "$dir/dc/passwd" ]; then
    set -- $(cut -d: -f1 "$dir/dc/passwd") carol dave
  else
    set -- bob alice carol dave
  fi
  uid=$(id -u "$mailuser")
  gid=$(id -g "$mailuser")
  mkdir -p "$pf" "$dir/mail"
  # The daemons drop to the postfix user: it must reach DIR.
  chmod go+x "$dir"
  chmod 755 "$pf"
  sed -e "s|@DIR@|$dir|g" -e "s|@UID@|$uid|g" -e "s|@GID@|$gid|g" \
    "$here/postfix/main.cf.in" >"$pf/main.cf"
  sed -e "s|@PORT@|$port|g" "$here/postfix/master.cf.in" >"$pf/master.cf"
  : >"$pf/vmailbox"
  for u in "$@"; do
    echo "$u@localhost $u/Maildir/" >>"$pf/vmailbox"
    mkdir -p "$dir/mail/$u/Maildir/new" "$dir/mail/$u/Maildir/cur" "$dir/mail/$u/Maildir/tmp"
  done
  chown -R "$uid:$gid" "$dir/mail"
  # Queue folders with the owners and modes that postfix-files gives them.
  q=$pf/queue
  mkdir -p "$q" "$pf/data"
  chown root "$q"; chmod 755 "$q"
  chown postfix "$pf/data"; chmod 700 "$pf/data"
  for d in active bounce corrupt defer deferred flush hold incoming private saved trace; do
    mkdir -p "$q/$d"; chown postfix "$q/$d"; chmod 700 "$q/$d"
  done
  mkdir -p "$q/maildrop" "$q/public" "$q/pid"
  chown postfix:postdrop "$q/maildrop"; chmod 730 "$q/maildrop"
  chown postfix:postdrop "$q/public"; chmod 710 "$q/public"
  chown root "$q/pid"; chmod 755 "$q/pid"
  touch "$q/quick-start"
  hexport=$(printf '%04X' "$port")
  # Postfix re-reads configuration files changed in the last seconds: backdate them.
  touch -d '-1 minute' "$pf/main.cf" "$pf/master.cf" "$pf/vmailbox"
  : >"$pf/postfix.log"
  postfix -c "$pf" start-fg >"$pf/start.out" 2>&1 </dev/null &
  # Wait for the master's pid file and the listener.
  i=0
  while [ $i -lt 100 ]; do
    if [ -s "$q/pid/master.pid" ]; then
      pid=$(tr -d ' \n' <"$q/pid/master.pid")
      # Listening, checked without connecting (a probe would spawn an smtpd).
      if is_alive "$pid" && grep -qi "0100007F:$hexport 00000000:0000 0A" /proc/net/tcp; then
        echo "$port $pid"; exit 0
      fi
    fi
    i=$((i + 1)); sleep 0.05
  done
  echo "postfix did not come up; log:" >&2
  cat "$pf/start.out" "$pf/postfix.log" >&2 || true
  exit 1
  ;;
stop)
  [ -s "$pf/queue/pid/master.pid" ] || exit 0
  pid=$(tr -d ' \n' <"$pf/queue/pid/master.pid")
  kill -TERM "$pid" 2>/dev/null || exit 0
  i=0
  while is_alive "$pid" && [ $i -lt 100 ]; do i=$((i + 1)); sleep 0.05; done
  is_alive "$pid" && kill -KILL "$pid" 2>/dev/null || true
  exit 0
  ;;
*)
  echo "usage: $0 start DIR PORT MAILUSER USER... | stop DIR" >&2
  exit 2
  ;;
esac
