#!/usr/bin/env bash
# Cross-builds OpenSSL 3.0 (static, trimmed to what the agent uses) for 64-bit Windows with mingw-w64, because Debian
# packages no TLS library for mingw. The source is the upstream tarball named by Debian's
# bookworm source package: apt reads the signed source index through a source list of the
# script's own (the machine's apt setup is untouched) and the tarball must match its SHA-256.
# The result is cached outside the source tree in $SORVEL_OPENSSL_MINGW_CACHE/<version>;
# "current" points at it.
# Prints the install folder.
set -euo pipefail
cache="${SORVEL_OPENSSL_MINGW_CACHE:-$HOME/.cache/sorvel-openssl-mingw}"
triple=x86_64-w64-mingw32

# Only what the agent and its tests use: TLS 1.2/1.3 clients and servers, X.509, SHA-2 and the
# default provider. Everything else is left out (about a third less to compile), and so is the
# legacy provider; engines and DSOs cannot be loaded at all.
options=(no-shared no-dso no-engine no-legacy no-tests no-ui-console no-comp
         no-ssl3 no-dtls no-srp no-psk no-srtp no-nextprotoneg no-ct no-ocsp no-cms no-ts no-async
         no-gost no-sm2 no-sm3 no-sm4 no-idea no-mdc2 no-rc2 no-rc4 no-rc5 no-md4 no-whirlpool
         no-seed no-cast no-bf no-camellia no-aria no-siphash no-rmd160 no-scrypt no-ec2m)

# A finished build with the same options is reused without any network access.
if [ -f "$cache/current/.complete" ] && [ "$(cat "$cache/current/.options" 2>/dev/null)" = "${options[*]}" ]; then
  readlink -f "$cache/current"
  exit 0
fi
command -v "$triple-gcc-posix" >/dev/null || { echo "missing $triple-gcc-posix: run scripts/setup.sh" >&2; exit 1; }

apt_dir="$cache/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
cat >"$apt_dir/sources.list.d/debian-src.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
apt_opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root" -qq)
echo "[openssl-mingw] fetching the bookworm source index" >&2
apt-get "${apt_opts[@]}" update >&2

work=$(mktemp -d "${TMPDIR:-/tmp}/sorvel-openssl-mingw.XXXXXX")
trap 'rm -rf "$work"' EXIT
# One line per source version: version, pool folder, SHA-256 and name of the upstream tarball,
# taken from the signed index; newest first. The first tarball that downloads and matches wins
# (mirrors drop superseded versions, and some serve the tarball but not the .dsc).
apt-cache "${apt_opts[@]}" showsrc openssl | awk '
  /^Version: / { v = $2 }
  /^Directory: / { print v, $2, sum, file }
  /^Checksums-Sha256:/ { in_sha = 1; next }
  /^[^ ]/ { in_sha = 0 }
  in_sha && $3 ~ /^openssl_3\.0\.[0-9]+\.orig\.tar\.gz$/ { sum = $1; file = $3 }
' | sort -u | sort -r -V >"$work/candidates"
version=""
while read -r deb_version directory sha256 file; do
  for base in http://deb.debian.org/debian http://deb.debian.org/debian-security; do
    if curl -fsSL --retry 2 -o "$work/$file" "$base/$directory/$file" &&
       echo "$sha256  $work/$file" | sha256sum -c --quiet - >&2; then
      version=${file#openssl_}
      version=${version%.orig.tar.gz}
      orig="$work/$file"
      echo "[openssl-mingw] source of Debian's openssl $deb_version: $base/$directory/$file" >&2
      break 2
    fi
    rm -f "$work/$file"
  done
done <"$work/candidates"
[ -n "$version" ] || { echo "[openssl-mingw] no OpenSSL 3.0 tarball could be fetched" >&2; exit 1; }
echo "[openssl-mingw] building OpenSSL $version" >&2

tar -xzf "$orig" -C "$work"
src="$work/openssl-$version"
dest="$cache/$version"
rm -rf "$dest"
(
  cd "$src"
  # CC is prefixed: x86_64-w64-mingw32-gcc-posix, the compiler of the rest of the build.
  ./Configure mingw64 --cross-compile-prefix="$triple-" CC=gcc-posix "${options[@]}" \
    --prefix="$dest" --libdir=lib >&2
  # The folders compiled into the library are Windows paths, mingw's defaults under Program
  # Files (writable by administrators only), never this machine's cache folder (C:\root\…
  # under Windows could be created by any user). With no-dso no engine or provider DLL is loaded.
  dirs=(OPENSSLDIR="C:/Program Files/Common Files/SSL"
        ENGINESDIR="C:/Program Files/OpenSSL/lib/engines-3"
        MODULESDIR="C:/Program Files/OpenSSL/lib/ossl-modules")
  make -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" build_libs "${dirs[@]}" >&2
  make install_dev "${dirs[@]}" >&2
)
# Marked complete last: an interrupted build is redone from scratch on the next run.
echo "${options[*]}" >"$dest/.options"
touch "$dest/.complete"
ln -sfn "$version" "$cache/current"
readlink -f "$cache/current"
