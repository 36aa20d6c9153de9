#!/usr/bin/env bash
# Packaging as a host developer meets it:
#   - builds the library, pxproxy and pxhost for /usr (build-package;
#     RAZOVA_PACKAGE_BUILD overrides), makes the .deb and checks its files,
#     its computed dependencies and its shlibs entry;
#   - installs the tree, moves it, builds tests/consumer against it through
#     find_package, and against the unpacked .deb through pkg-config, runs
#     both, and runs the installed pxhost demo;
#   - when a Windows build is present (build-win32, as scripts/wine-test.sh
#     leaves it; RAZOVA_WIN32_BUILD overrides), makes its .zip and checks its
#     files and the packed DLL's export table.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${RAZOVA_PACKAGE_BUILD:-build-package}
WIN32_BUILD=${RAZOVA_WIN32_BUILD:-build-win32}
JOBS=$(nproc 2>/dev/null || echo 2)
[ "$JOBS" -le 8 ] || JOBS=8

need_packages() {
    local missing=()
    for p in "$@"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}
# dpkg-dev: dpkg-shlibdeps and dpkg-architecture; file: CPack's test for
# binaries; pkgconf: pkg-config.
need_packages cmake ninja-build g++ dpkg-dev file pkgconf zlib1g-dev libboost1.81-dev

fail() {
    echo "package-test: $*" >&2
    exit 1
}

# The expected list against the actual one, both sorted, as a diff.
same_list() {  # same_list WHAT EXPECTED ACTUAL
    if ! diff <(sort <<<"$2") <(sort <<<"$3") >&2; then
        fail "$1 differs from the expected list (< expected, > found)"
    fi
}

version_part() {
    sed -n "s/^#define RAZOVA_VERSION_$1 \([0-9]*\)$/\1/p" include/razova/razova.h
}
major=$(version_part MAJOR)
version=$major.$(version_part MINOR).$(version_part PATCH)

work=$(mktemp -d "${TMPDIR:-/tmp}/razova-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -m 0700 "$work/run" "$work/cache"
# Named objects in a folder of our own; temporary files inside the scratch.
export XDG_RUNTIME_DIR=$work/run TMPDIR=$work

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAZOVA_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$BUILD" -j "$JOBS"

# The .deb.
rm -f "$BUILD"/razova_*.deb
(cd "$BUILD" && cpack -G DEB >/dev/null)
debs=("$BUILD"/razova_"$version"_*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no razova_${version}_*.deb in $BUILD"
deb=${debs[0]}
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=usr/lib/$ma
expected="./usr/bin/pxhost
./usr/bin/pxproxy
./usr/include/razova/razova.h
./usr/include/razova/razova_loader.h
./usr/include/razova/razova_names.h
./$lib/cmake/razova/razovaConfig.cmake
./$lib/cmake/razova/razovaConfigVersion.cmake
./$lib/cmake/razova/razovaTargets.cmake
./$lib/librazova.so -> librazova.so.$major
./$lib/librazova.so.$major -> librazova.so.$version
./$lib/librazova.so.$version
./$lib/pkgconfig/razova.pc
./usr/share/doc/razova/README.md
./usr/share/doc/razova/proxy-contract.md"
same_list "$(basename "$deb")" "$expected" "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }')"
depends=$(dpkg-deb -f "$deb" Depends)
# zlib1g: pxproxy's gzip link.
for needed in libc6 libstdc++6 libgcc-s1 zlib1g; do
    [[ ", $depends," == *", $needed (>= "* ]] || fail "Depends lacks a computed $needed: $depends"
done
shlibs=$(dpkg-deb -I "$deb" shlibs)
[ "$shlibs" = "librazova $major razova (>= $version)" ] || fail "shlibs: '$shlibs'"
echo "package-test: $(basename "$deb"): files as expected, Depends: $depends"

# The installed tree, moved after installation: nothing in it may remember
# where it was put.
cmake --install "$BUILD" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/moved"
libdir=$(cd "$work/moved" && ls -d lib*/ lib/*/ 2>/dev/null | while read -r d; do [ -e "$work/moved/$d/librazova.so.$major" ] && echo "${d%/}"; done | head -n1)
[ -n "$libdir" ] || fail "no librazova.so.$major in the installed tree"

cmake -S tests/consumer -B "$work/with-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$work/moved" >/dev/null
cmake --build "$work/with-cmake" >/dev/null
LD_LIBRARY_PATH=$work/moved/$libdir "$work/with-cmake/consumer" "$work/cache" ||
    fail "the consumer built with find_package failed"

# The unpacked .deb through pkg-config, as a makefile would use it.
dpkg-deb -x "$deb" "$work/deb"
export PKG_CONFIG_LIBDIR=$work/deb/$lib/pkgconfig
flags=$(pkg-config --cflags --libs razova)
include=$(pkg-config --variable=includedir razova)
[ "$(realpath "$include")" = "$work/deb/usr/include" ] || fail "razova.pc names $include"
c++ -std=c++17 -Wall -Wextra -Wpedantic -Werror tests/consumer/consumer.cpp $flags -o "$work/with-pkg-config"
LD_LIBRARY_PATH=$work/deb/$lib "$work/with-pkg-config" "$work/cache" ||
    fail "the consumer built with pkg-config failed"

# The installed pxhost finds the library beside it in the tree.
"$work/moved/bin/pxhost" demo >"$work/demo.log" 2>&1 || {
    cat "$work/demo.log" >&2
    fail "the installed pxhost demo failed"
}
echo "package-test: the installed pxhost ran its demo"

# The Windows build's .zip.
if [ ! -f "$WIN32_BUILD/CPackConfig.cmake" ]; then
    echo "package-test: no Windows build in $WIN32_BUILD, its .zip not checked"
    exit 0
fi
rm -f "$WIN32_BUILD"/razova-*.zip
(cd "$WIN32_BUILD" && cpack -G ZIP >/dev/null)
zip=$WIN32_BUILD/razova-$version-win32.zip
[ -f "$zip" ] || fail "cpack made no $zip"
top=razova-$version-win32
expected="$top/bin/pxhost.exe
$top/bin/pxproxy.exe
$top/bin/razova.dll
$top/include/razova/razova.h
$top/include/razova/razova_loader.h
$top/include/razova/razova_names.h
$top/lib/cmake/razova/razovaConfig.cmake
$top/lib/cmake/razova/razovaConfigVersion.cmake
$top/lib/cmake/razova/razovaTargets.cmake
$top/lib/pkgconfig/razova.pc
$top/lib/razova.dll.a
$top/share/doc/razova/README.md
$top/share/doc/razova/proxy-contract.md"
same_list "$(basename "$zip")" "$expected" "$(cmake -E tar tf "$zip" | grep -v '/$')"
(cd "$work" && cmake -E tar xf "$OLDPWD/$zip")
cmake -DOBJDUMP=i686-w64-mingw32-objdump -DDLL="$work/$top/bin/razova.dll" -DFIRST=1 -DLAST=28 \
    -P cmake/check-dll-exports.cmake
echo "package-test: $(basename "$zip"): files as expected"
