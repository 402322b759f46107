#!/usr/bin/env bash
# Builds the .deb from a configured build folder (default build/dev) with CPack and checks what
# it holds: the agent, the desktop file that registers the sorvel: scheme, the icons, and the
# shared libraries it depends on. The package is left in <build>/package/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
rm -rf "$build/package"
# cpack installs what is built and builds nothing itself.
cmake --build "$build" --target sorvel-agent >/dev/null
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/package/sorvel-agent_*_*.deb)
echo "package: $deb ($(du -h "$deb" | cut -f1))"

fail=0
check() { if ! "$@"; then echo "package check failed: $*"; fail=1; fi; }
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/sorvel-agent ./usr/bin/sorvel-agent-window ./usr/share/applications/com.sorvel.agent.desktop \
            ./usr/share/icons/hicolor/32x32/apps/sorvel-agent.png \
            ./usr/share/icons/hicolor/128x128/apps/sorvel-agent.png \
            ./usr/share/icons/hicolor/256x256/apps/sorvel-agent.png; do
  check grep -qx -- "$path" <<<"$contents"
done
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
desktop=$root/usr/share/applications/com.sorvel.agent.desktop
check grep -qx 'MimeType=x-scheme-handler/sorvel;' "$desktop"
check grep -qx 'Exec=sorvel-agent %u' "$desktop"
check grep -qx 'Icon=sorvel-agent' "$desktop"
check test "$(file -b --mime-type "$root/usr/share/icons/hicolor/256x256/apps/sorvel-agent.png")" = image/png
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libwebkit2gtk-4.1-0 libgtk-3-0 libayatana-appindicator3-1 libsecret-1-0; do
  check grep -q "$lib" <<<"$depends"
done
check test "$(dpkg-deb -f "$deb" Version)" = 1.0.2
exit $fail
