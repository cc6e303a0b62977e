#!/bin/sh
# Installs every Debian package the build, the tests and the benchmarks need.
# Needs root only when a package is missing; safe to run again.
set -e
PACKAGES="
  build-essential g++ clang-19 libclang-rt-19-dev cmake ninja-build pkg-config python3
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libeigen3-dev
  xorriso genisoimage
  libiberty-dev python3-crcmod libssl-dev
  libpng-dev libosmesa6-dev python3-pil
  ffmpeg sox espeak-ng alsa-utils libavcodec-dev libavutil-dev libsndfile1-dev
  libjpeg62-turbo-dev imagemagick netpbm libjpeg-turbo-progs pngcheck libstb-dev
  libsqlite3-dev
  default-jdk-headless
  libboost-dev
  libembree-dev
  python3-numpy
  liblua5.4-dev
  libbullet-dev
  libopenal-dev
  libx11-dev xvfb xdotool
  byacc
  bison
  hershey-fonts-data libhersheyfont-dev
  python3-networkx
"
# Skip apt when everything is already there (a rerun, or CI on a warm machine).
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "setup.sh: these Debian packages are missing; run as root to install them:$missing" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends $missing
fi
