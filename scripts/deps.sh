#!/bin/sh
# Installs the Debian packages the build needs, when any is missing; with "test", also the programs the
# interoperability tests talk to (encoders, players, and the browser that renders the administration pages).
set -e
pkgs="build-essential cmake libexpat1-dev zlib1g-dev libgtest-dev libgmock-dev"
if [ "$1" = "test" ]; then
    pkgs="$pkgs libshout-tools ffmpeg mpg123 ezstream eyed3 mpv vlc-bin vlc-plugin-base chromium chromium-driver python3-selenium python3-html5lib python3"
fi
missing=""
for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
fi
