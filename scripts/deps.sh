#!/bin/sh
# Installs the Debian packages the build and the tests need, when any is missing.
set -e
pkgs="build-essential cmake libexpat1-dev zlib1g-dev libgtest-dev libgmock-dev"
missing=""
for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y $missing
fi
