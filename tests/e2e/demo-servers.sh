#!/bin/bash
# A mail account to try Vellumo with, on this machine only: the private Dovecot (POP3) and
# Postfix (SMTP) of the tests on 127.0.0.1, with a few demo mails in bob's mailbox.
#   demo-servers.sh start [DIR] [POP3PORT] [SMTPPORT]   (defaults: a new /tmp/vm.XXXXXX, 1110, 1025)
#   demo-servers.sh stop DIR
# Needs root (it creates the system user that owns the mailboxes). Users: bob / bob-secret
# and alice / alice-secret; Postfix delivers bob@vellumo.test and alice@vellumo.test (and
# ...@localhost) into their mailboxes, and nothing ever leaves the machine.
set -e
here=$(cd "$(dirname "$0")" && pwd)
servers=$(cd "$here/../servers" && pwd)
domain=vellumo.test
mailuser=${VELLUMO_MAIL_USER:-vellumo-mail}

put_mail() {  # put_mail DIR NAME < text (UTF-8, LF lines; stored as Windows-1252 with CR LF)
  local md=$1/mail/bob/Maildir
  iconv -f UTF-8 -t WINDOWS-1252 | sed 's/$/\r/' >"$md/tmp/$2"
  chown "$mailuser:$(id -gn "$mailuser")" "$md/tmp/$2"
  mv "$md/tmp/$2" "$md/new/$2"
}

case "$1" in
start)
  dir=${2:-$(mktemp -d /tmp/vm.XXXXXX)}
  pop3port=${3:-1110}
  smtpport=${4:-1025}
  out=$("$servers/dovecot.sh" start "$dir" "$pop3port") || { echo "Dovecot did not start: $out" >&2; exit 1; }
  pop3port=${out%% *}
  out=$("$servers/postfix.sh" start "$dir" "$smtpport" "$mailuser") || {
    echo "Postfix did not start: $out" >&2; "$servers/dovecot.sh" stop "$dir"; exit 1; }
  smtpport=${out%% *}
  # The client takes only addresses with a dot after the at-sign: add a dotted domain.
  postconf -c "$dir/pf" -e "virtual_mailbox_domains = localhost, $domain"
  printf 'bob@%s bob/Maildir/\nalice@%s alice/Maildir/\n' "$domain" "$domain" >>"$dir/pf/vmailbox"
  postfix -c "$dir/pf" reload 2>/dev/null
  now=$(date -R)
  put_mail "$dir" 1797000000.M000001P1.demo <<EOF
From: Alice Demo <alice@$domain>
To: bob@$domain
Subject: Velkommen til Vellumo
Date: $now

Hej Bob,

dette er en prøvemail fra demo-serveren.
EOF
  put_mail "$dir" 1797000000.M000002P1.demo <<EOF
From: =?iso-8859-1?Q?S=F8ren_Demo?= <soren@$domain>
To: bob@$domain
Subject: =?iso-8859-1?Q?Hilsen_fra_K=F8benhavn?=
Date: $now
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="DEMO"

--DEMO
Content-Type: text/plain; charset=iso-8859-1
Content-Transfer-Encoding: quoted-printable

En mail med en HTML-del og et vedh=E6ftet bilag.
--DEMO
Content-Type: text/html; charset=iso-8859-1

<html><body><h1>Hilsen</h1><p>Tryk <b>Vis som HTML</b> for at se denne side.</p></body></html>
--DEMO
Content-Type: text/plain; name="bilag.txt"
Content-Disposition: attachment
Content-Transfer-Encoding: base64

RGV0dGUgZXIgZXQgYmlsYWcuCg==
--DEMO--
EOF
  put_mail "$dir" 1797000000.M000003P1.demo <<EOF
From: Postmaster <postmaster@$domain>
To: bob@$domain
Subject: Tredje demo-mail
Date: $now

Slet den fra serveren med "Slet emails fra server når de hentes".
EOF
  cat <<EOF
Demo servers in $dir
  POP3 server:      127.0.0.1:$pop3port   (bruger bob, adgangskode bob-secret)
  SMTP server:      127.0.0.1:$smtpport
  Min emailadresse: bob@$domain
Stop them with: $0 stop $dir
EOF
  ;;
stop)
  [ -n "$2" ] || { echo "usage: $0 stop DIR" >&2; exit 2; }
  "$servers/postfix.sh" stop "$2" || true
  "$servers/dovecot.sh" stop "$2" || true
  ;;
*)
  echo "usage: $0 start [DIR] [POP3PORT] [SMTPPORT] | stop DIR" >&2
  exit 2
  ;;
esac
