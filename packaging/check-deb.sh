#!/usr/bin/env bash
# Builds the .deb from a configured build folder (default build/release) with CPack and checks
# what it holds: the agent's programs, stripped, at the project's version; the desktop file that
# registers the sorvel: scheme; the icons; the shared libraries it depends on; and, beside it,
# the debug symbols package with the programs' debug information. Both are left in
# <build>/package/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
programs=(sorvel-agent sorvel-agent-window sorvel-agent-headless)
rm -rf "$build/package"
# cpack installs what is built and builds nothing itself.
cmake --build "$build" --target "${programs[@]}" >/dev/null
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/package/sorvel-agent_*_*.deb)
ddeb=$(ls "$build"/package/sorvel-agent-dbgsym_*_*.ddeb)
echo "package: $deb ($(du -h "$deb" | cut -f1)); debug symbols: $ddeb ($(du -h "$ddeb" | cut -f1))"

fail=0
check() { if ! "$@"; then echo "package check failed: $*"; fail=1; fi; }
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/sorvel-agent ./usr/bin/sorvel-agent-window ./usr/bin/sorvel-agent-headless \
            ./usr/share/applications/com.sorvel.agent.desktop \
            ./usr/share/icons/hicolor/32x32/apps/sorvel-agent.png \
            ./usr/share/icons/hicolor/128x128/apps/sorvel-agent.png \
            ./usr/share/icons/hicolor/256x256/apps/sorvel-agent.png; do
  check grep -qx -- "$path" <<<"$contents"
done
check bash -c "! grep -q '^./usr/lib/debug' <<<\"\$1\"" _ "$contents"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root/deb"
dpkg-deb -x "$ddeb" "$root/ddeb"
desktop=$root/deb/usr/share/applications/com.sorvel.agent.desktop
check grep -qx 'MimeType=x-scheme-handler/sorvel;' "$desktop"
check grep -qx 'Exec=sorvel-agent %u' "$desktop"
check grep -qx 'Icon=sorvel-agent' "$desktop"
check test "$(file -b --mime-type "$root/deb/usr/share/icons/hicolor/256x256/apps/sorvel-agent.png")" = image/png
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libwebkit2gtk-4.1-0 libgtk-3-0 libayatana-appindicator3-1 libsecret-1-0; do
  check grep -q "$lib" <<<"$depends"
done

# No debug sections in what a user installs; each program's debug file, by its build id, in the
# debug symbols package.
has_no_debug_sections() { ! readelf -S --wide "$1" | grep -qE '\.(z)?debug_'; }
debug_file_of() {
  local id
  id=$(readelf -n "$1" | sed -n 's/^ *Build ID: //p')
  [ -n "$id" ] && test -s "$root/ddeb/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
}
for program in "${programs[@]}"; do
  check has_no_debug_sections "$root/deb/usr/bin/$program"
  check debug_file_of "$root/deb/usr/bin/$program"
done

# One version: the package's is the programs' own.
version=$(dpkg-deb -f "$deb" Version)
check test "$(dpkg-deb -f "$ddeb" Version)" = "$version"
check test "$("$root/deb/usr/bin/sorvel-agent" --version)" = "sorvel-agent $version"
check test "$("$root/deb/usr/bin/sorvel-agent-headless" --version)" = "sorvel-agent-headless $version"
echo "package version $version; programs: $(cd "$root/deb/usr/bin" && du -h "${programs[@]}" | tr '\t\n' ' ')"
exit $fail
