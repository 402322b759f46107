#!/usr/bin/env bash
# Builds GoogleTest/GoogleMock for 64-bit Windows from Debian's sources (/usr/src/googletest,
# package googletest; libgtest-dev holds host libraries only) with the project's mingw-w64
# toolchain. Cached outside the source tree in $SORVEL_GTEST_MINGW_CACHE/<version>; "current"
# points at it. Idempotent. Prints the install folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache="${SORVEL_GTEST_MINGW_CACHE:-$HOME/.cache/sorvel-gtest-mingw}"
version=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null) ||
  { echo "package googletest is missing: run scripts/setup.sh" >&2; exit 1; }
dest="$cache/$version"

if [ -f "$dest/.complete" ]; then
  ln -sfn "$version" "$cache/current"
  echo "$dest"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/sorvel-gtest-mingw.XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -rf "$dest"
echo "[gtest-mingw] building GoogleTest $version" >&2
cmake -S /usr/src/googletest -B "$work" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$dest" \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >&2
cmake --build "$work" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >&2
cmake --install "$work" >&2
# Marked complete last: an interrupted build is redone from scratch on the next run.
touch "$dest/.complete"
ln -sfn "$version" "$cache/current"
echo "$dest"
