#!/usr/bin/env bash
# Installs the build tree BUILD into a scratch prefix and builds its Debian
# package, then checks that both hold the program, the man page and the
# presets, and that the package depends on the libraries the program links.
#   tests/install/check-package.sh BUILD
set -euo pipefail
build=$(realpath "$1")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "check-package: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$scratch/usr" >/dev/null
for f in bin/kavrin share/man/man1/kavrin.1 share/kavrin/configs/english-adhoc.txt \
         share/kavrin/configs/near-duplicates.txt share/kavrin/configs/english-stoplist.txt; do
    [ -f "$scratch/usr/$f" ] || fail "install tree lacks $f"
done
"$scratch/usr/bin/kavrin" >/dev/null 2>&1 || fail "installed kavrin does not run"
# The man page names every mode and every key of the README.
for word in index termstats query topic experimental-rf createisl docsim exhaustive-docsim info \
            SIGNATURE-WIDTH TOPIC-FIELDS ISL_SLICEWIDTH "EXIT STATUS" FILES; do
    grep -q -- "$word" "$scratch/usr/share/man/man1/kavrin.1" || fail "man page lacks $word"
done
for key in $(grep -o '^| `[A-Z_-]*`' "$(dirname "$0")/../../README.md" | tr -d '|` '); do
    grep -q -- "$key" "$scratch/usr/share/man/man1/kavrin.1" || fail "man page lacks key $key"
done

(cd "$build" && cpack -G DEB -B "$scratch/deb" >/dev/null)
deb=$(ls "$scratch"/deb/kavrin_*.deb)
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/kavrin ./usr/share/man/man1/kavrin.1 ./usr/share/kavrin/configs/english-adhoc.txt; do
    grep -q " $f\$" <<<"$contents" || fail "$deb lacks $f"
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 zlib1g libbz2; do
    grep -q "$lib" <<<"$depends" || fail "$deb does not depend on $lib (Depends: $depends)"
done
echo "install tree and $(basename "$deb") hold kavrin, kavrin.1 and the presets; Depends: $depends"
