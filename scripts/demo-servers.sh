#!/bin/bash
# Starts a private POP3 and SMTP server on 127.0.0.1 with a demo mailbox, so
# Vellumo can be tried without a mail account (needs root for the mail user).
#   scripts/demo-servers.sh start [POP3PORT] [SMTPPORT]
#   scripts/demo-servers.sh stop
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
state=/tmp/vellumo-demo.dir
cmd=${1:-start}
case "$cmd" in
start)
  pop=${2:-1110}
  smtp=${3:-1025}
  "$root/scripts/setup.sh"
  if [ -f "$state" ] && [ -d "$(cat "$state")" ]; then
    echo "The demo servers seem to run already ($(cat "$state")); stop them first." >&2
    exit 1
  fi
  dir=$(mktemp -d /tmp/vd.XXXXXX)
  echo "$dir" >"$state"
  read -r pport ppid < <("$root/tests/servers/dovecot.sh" start "$dir" "$pop")
  read -r sport spid < <("$root/tests/servers/postfix.sh" start "$dir" "$smtp")
  mailuser=${VELLUMO_MAIL_USER:-vellumo-mail}
  md=$dir/mail/bob/Maildir
  mkdir -p "$md/tmp" "$md/new" "$md/cur"
  n=0
  for subj in "Velkommen til Vellumo" "=?iso-8859-1?Q?M=F8de_i_morgen?=" "Billeder fra turen"; do
    n=$((n + 1))
    name=17970000$n.M00000${n}P1.demo
    {
      printf 'From: Alice Demo <alice@localhost>\r\n'
      printf 'To: bob@localhost\r\n'
      printf 'Subject: %s\r\n' "$subj"
      printf 'Date: Tue, 1%d Dec 2026 10:0%d:00 +0100\r\n' "$n" "$n"
      printf 'Message-ID: <demo%d@localhost>\r\n' "$n"
      printf '\r\n'
      printf 'Dette er demobesked nummer %d.\r\n' "$n"
    } >"$md/tmp/$name"
    mv "$md/tmp/$name" "$md/new/$name"
  done
  chown -R "$mailuser": "$dir/mail" 2>/dev/null || true
  cat <<TXT
Demo servers are running on 127.0.0.1 (files in $dir).
In Vellumo's settings window (button "Email" under "Opsætning:") enter:
  POP3 server:   127.0.0.1:$pport    Brugernavn - POP3: bob    Adgangskode - POP3: bob-secret
  SMTP server:   127.0.0.1:$sport
  Jeg hedder: Bob    Min emailadresse: bob@localhost   (send to bob@localhost or alice@localhost)
Stop them with: scripts/demo-servers.sh stop
TXT
  ;;
stop)
  [ -f "$state" ] || { echo "No demo servers are running." >&2; exit 0; }
  dir=$(cat "$state")
  "$root/tests/servers/postfix.sh" stop "$dir" || true
  "$root/tests/servers/dovecot.sh" stop "$dir" || true
  rm -rf "$dir" "$state"
  echo "Demo servers stopped."
  ;;
*)
  echo "usage: $0 start [POP3PORT] [SMTPPORT] | stop" >&2
  exit 2
  ;;
esac
