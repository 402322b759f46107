#!/usr/bin/env bash
# Installs every package the build, the agent and the tests need. Idempotent; run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(
  # build
  cmake ninja-build ccache g++ pkg-config git ca-certificates
  libboost1.81-dev nlohmann-json3-dev libssl-dev libbrotli-dev brotli
  libgtest-dev libgmock-dev
  # desktop shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libayatana-appindicator3-dev
  # running headless: display, session bus, keyring, screenshots
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools x11-apps imagemagick procps
  # real OBS Studio for the end-to-end suite
  obs-studio libgl1-mesa-dri libglx-mesa0 libegl-mesa0 python3-websockets gcc
  # page tests
  chromium fonts-noto-color-emoji
  # fuzzing
  clang-14 libclang-rt-14-dev
  # Windows cross build, tested under Wine; OpenSSL for mingw is built from the upstream tarball
  # named by Debian's signed source index, GoogleTest from Debian's sources
  g++-mingw-w64-x86-64-posix wine wine64 googletest curl make perl debian-archive-keyring
  # the Windows installer, and Authenticode signatures for it and the programs
  nsis osslsigncode openssl
  # packaging
  dpkg-dev fakeroot file
)

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
command -v node >/dev/null || { apt-get install -y -qq --no-install-recommends nodejs npm; }

if [ -f ui/package-lock.json ]; then
  (cd ui && { [ -d node_modules ] && npm ls --depth=0 >/dev/null 2>&1 || npm ci --no-audit --no-fund; })
fi
