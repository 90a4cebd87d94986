#!/bin/sh
# Installs every Debian package Vellumo needs to build, run and test. Safe to run again.
set -e
PKGS="build-essential cmake pkg-config git
 qt6-base-dev qt6-webengine-dev qt6-multimedia-dev libqt6svg6
 gstreamer1.0-plugins-base gstreamer1.0-plugins-good
 libgl1-mesa-dri libglx-mesa0 xvfb xauth fonts-dejavu-core fonts-liberation2 qt6-translations-l10n
 libsodium-dev libgtest-dev libgmock-dev libbenchmark-dev
 clang clang-format libclang-rt-14-dev
 dovecot-pop3d postfix
 poppler-utils dbus pulseaudio sox
 sharutils macutils coreutils python3 procps psmisc libgmime-3.0-dev"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -z "$missing" ]; then
  exit 0
fi
SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"
# Keep the system's own postfix unconfigured: the tests run private instances.
echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
