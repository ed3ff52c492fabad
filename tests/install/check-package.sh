#!/usr/bin/env bash
# Installs the build tree BUILD into a scratch prefix and builds its Debian
# packages, then checks that they hold the program, the gzipped man page, the
# presets, the Python reader, the run evaluator and the documentation, that
# the package kavrin needs no MPI library (kavrin-mpi, built where MPI is,
# holds the MPI program), and that each depends on the libraries it links.
#   tests/install/check-package.sh BUILD
set -euo pipefail
build=$(realpath "$1")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "check-package: $*" >&2; exit 1; }
mpi=false
grep -q '^KAVRIN_MPI:BOOL=ON$' "$build/CMakeCache.txt" && mpi=true

cmake --install "$build" --prefix "$scratch/usr" >/dev/null
installed=(bin/kavrin bin/kavrin-evaluate-run share/man/man1/kavrin.1.gz
           share/kavrin/configs/english-adhoc.txt share/kavrin/configs/near-duplicates.txt
           share/kavrin/configs/english-stoplist.txt lib/python3/dist-packages/kavrin_signatures.py
           share/doc/kavrin/copyright share/doc/kavrin/README.md share/doc/kavrin/changelog.gz)
$mpi && installed+=(bin/kavrin-mpi share/doc/kavrin-mpi/copyright)
for f in "${installed[@]}"; do
    [ -f "$scratch/usr/$f" ] || fail "install tree lacks $f"
done
"$scratch/usr/bin/kavrin" >/dev/null 2>&1 || fail "installed kavrin does not run"
"$scratch/usr/bin/kavrin" version | grep -q '^MPI: no' || fail "installed kavrin is built with MPI"
if readelf -d "$scratch/usr/bin/kavrin" | grep -qi 'NEEDED.*mpi'; then
    fail "installed kavrin links an MPI library"
fi
if $mpi; then
    "$scratch/usr/bin/kavrin-mpi" version | grep -q '^MPI: yes' || fail "kavrin-mpi lacks MPI"
    # The program built without MPI refuses to be one of several ranks.
    if OMPI_COMM_WORLD_SIZE=2 "$scratch/usr/bin/kavrin" info >/dev/null 2>"$scratch/err"; then
        fail "kavrin without MPI ran as one of two ranks"
    fi
    grep -q "start kavrin-mpi under mpirun" "$scratch/err" || fail "$(cat "$scratch/err")"
fi
for f in changelog.gz; do
    gzip -t "$scratch/usr/share/doc/kavrin/$f" || fail "$f is not gzipped"
done

# The evaluator and the reader, as installed.
printf '1 0 d1 1\n1 0 d2 0\n' >"$scratch/qrels"
printf '1 Q0 d2 1 9 t\n1 Q0 d1 2 5 t\n' >"$scratch/run"
map=$("$scratch/usr/bin/kavrin-evaluate-run" "$scratch/qrels" "$scratch/run")
[ "$map" = "map 0.5000 P_5 0.2000 P_10 0.1000 topics 1" ] || fail "kavrin-evaluate-run printed $map"
python=/usr/bin/python3
[ -x "$python" ] || python=python3
PYTHONPATH="$scratch/usr/lib/python3/dist-packages" "$python" -c 'import kavrin_signatures' ||
    fail "the installed kavrin_signatures does not import"

# The man page names every mode and every key of the README, each key over
# a line of its own rather than in a table column, and fits 80 columns.
man=$(zcat "$scratch/usr/share/man/man1/kavrin.1.gz") || fail "the man page is not gzipped"
for word in index termstats query topic experimental-rf createisl docsim exhaustive-docsim info \
            SIGNATURE-WIDTH TOPIC-FIELDS ISL_SLICEWIDTH "EXIT STATUS" FILES; do
    grep -q -- "$word" <<<"$man" || fail "man page lacks $word"
done
for key in $(grep -o '^| `[A-Z_-]*`' "$(dirname "$0")/../../README.md" | tr -d '|` '); do
    grep -q -- "$key" <<<"$man" || fail "man page lacks key $key"
done
grep -q '^\.TS' <<<"$man" && fail "the man page has a table"
text=$(groff -man -Tascii -rLL=78n <<<"$man" 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g; s/.\x08//g')
grep -q 'TARGET-FORMAT-COMPRESSION (default: none)' <<<"$text" || fail "man page key list: $text"
wide=$(awk 'length > 80' <<<"$text")
[ -z "$wide" ] || fail "man page lines wider than 80 columns: $wide"
grep -q 'kavrin index -config english-adhoc ' <<<"$text" || fail "man page EXAMPLES: $text"

(cd "$build" && cpack -G DEB -B "$scratch/deb" >/dev/null)
deb=$(ls "$scratch"/deb/kavrin_*.deb)
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/kavrin ./usr/bin/kavrin-evaluate-run ./usr/share/man/man1/kavrin.1.gz \
         ./usr/share/kavrin/configs/english-adhoc.txt \
         ./usr/lib/python3/dist-packages/kavrin_signatures.py ./usr/share/doc/kavrin/copyright \
         ./usr/share/doc/kavrin/README.md ./usr/share/doc/kavrin/changelog.gz; do
    grep -q " $f\$" <<<"$contents" || fail "$deb lacks $f"
done
grep -q "kavrin-mpi" <<<"$contents" && fail "$deb holds the MPI program"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 zlib1g libbz2; do
    grep -q "$lib" <<<"$depends" || fail "$deb does not depend on $lib (Depends: $depends)"
done
grep -qi "mpi" <<<"$depends" && fail "$deb depends on MPI (Depends: $depends)"
summary="$(basename "$deb") (Depends: $depends)"
if $mpi; then
    mpi_deb=$(ls "$scratch"/deb/kavrin-mpi_*.deb)
    mpi_contents=$(dpkg-deb -c "$mpi_deb")
    for f in ./usr/bin/kavrin-mpi ./usr/share/doc/kavrin-mpi/copyright; do
        grep -q " $f\$" <<<"$mpi_contents" || fail "$mpi_deb lacks $f"
    done
    mpi_depends=$(dpkg-deb -f "$mpi_deb" Depends)
    for dep in "kavrin (= " libopenmpi; do
        grep -q "$dep" <<<"$mpi_depends" || fail "$mpi_deb does not depend on $dep ($mpi_depends)"
    done
    summary+=" and $(basename "$mpi_deb") (Depends: $mpi_depends)"
fi
echo "install tree and $summary hold what they should"
