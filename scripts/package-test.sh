#!/usr/bin/env bash
# Packaging as a host developer meets it:
#   - builds the library, pxproxy and pxhost for /usr (build-package;
#     RAZOVA_PACKAGE_BUILD overrides), makes the three .debs and checks
#     their files, dependencies, shlibs entry, stripping, lintian's verdict
#     and the manual pages;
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
# binaries; pkgconf: pkg-config; lintian: Debian's package checks; man-db:
# the manual pages rendered; graphviz: the architecture picture.
need_packages cmake ninja-build g++ dpkg-dev file pkgconf zlib1g-dev libboost1.81-dev libzstd-dev libbrotli-dev lintian man-db graphviz libjs-chart.js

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

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAZOVA_TESTS=OFF -DRAZOVA_DOCS=ON \
    -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$BUILD" -j "$JOBS"

# The .debs: the library, its development files, the tools.
rm -f "$BUILD"/*.deb
(cd "$BUILD" && cpack -G DEB >/dev/null)
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
lib=usr/lib/$ma
runtime=$BUILD/librazova${major}_${version}_$arch.deb
dev=$BUILD/librazova-dev_${version}_$arch.deb
tools=$BUILD/razova-tools_${version}_$arch.deb
for deb in "$runtime" "$dev" "$tools"; do
    [ -f "$deb" ] || fail "cpack made no $(basename "$deb") in $BUILD"
done
# The imported targets' file of one build type is named after it.
any_config() { sed 's/razovaToolTargets-[a-z]*\.cmake$/razovaToolTargets-CONFIG.cmake/'; }
files() {  # the files of a .deb, links with their targets
    dpkg-deb -c "$1" | awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' | any_config
}
same_list "$(basename "$runtime")" "./$lib/librazova.so.$major -> librazova.so.$version
./$lib/librazova.so.$version
./usr/share/doc/librazova$major/LICENSE
./usr/share/doc/librazova$major/changelog.gz
./usr/share/doc/librazova$major/copyright" "$(files "$runtime")"
same_list "$(basename "$dev")" "./usr/include/razova/razova.h
./usr/include/razova/razova_loader.h
./usr/include/razova/razova_names.h
./$lib/cmake/razova/razovaConfig.cmake
./$lib/cmake/razova/razovaConfigVersion.cmake
./$lib/cmake/razova/razovaTargets.cmake
./$lib/librazova.so -> librazova.so.$major
./$lib/pkgconfig/razova.pc
./usr/share/doc/librazova-dev/CHANGELOG.md
./usr/share/doc/librazova-dev/README.md
./usr/share/doc/librazova-dev/api.md
./usr/share/doc/librazova-dev/architecture.svg
./usr/share/doc/librazova-dev/changelog.gz
./usr/share/doc/librazova-dev/copyright
./usr/share/doc/librazova-dev/parent.md
./usr/share/doc/librazova-dev/proxy-contract.md" "$(files "$dev")"
same_list "$(basename "$tools")" "./usr/bin/pxhost
./usr/bin/pxproxy
./$lib/cmake/razova/razovaToolTargets-CONFIG.cmake
./$lib/cmake/razova/razovaToolTargets.cmake
./usr/share/bash-completion/completions/pxhost
./usr/share/doc/razova-tools/changelog.gz
./usr/share/doc/razova-tools/copyright
./usr/share/man/man1/pxhost.1.gz
./usr/share/man/man1/pxproxy.1.gz" "$(files "$tools")"

depends=$(dpkg-deb -f "$runtime" Depends)
for needed in libc6 libstdc++6 libgcc-s1; do
    [[ ", $depends," == *", $needed (>= "* ]] || fail "librazova$major Depends lacks a computed $needed: $depends"
done
shlibs=$(dpkg-deb -I "$runtime" shlibs)
[ "$shlibs" = "librazova $major librazova$major (>= $version)" ] || fail "shlibs: '$shlibs'"
[ "$(dpkg-deb -f "$dev" Depends)" = "librazova$major (= $version)" ] ||
    fail "librazova-dev Depends: $(dpkg-deb -f "$dev" Depends)"
tools_depends=$(dpkg-deb -f "$tools" Depends)
# zlib1g: pxproxy's gzip link; the library, which pxhost loads at run time.
for needed in zlib1g "librazova$major (= $version)"; do
    [[ ", $tools_depends," == *", $needed"* ]] || fail "razova-tools Depends lacks $needed: $tools_depends"
done
# Stripped: no debugging sections left in any binary.
dpkg-deb -x "$runtime" "$work/deb"
dpkg-deb -x "$dev" "$work/deb"
dpkg-deb -x "$tools" "$work/deb"
for binary in "$work/deb/usr/bin/pxproxy" "$work/deb/usr/bin/pxhost" "$work/deb/$lib/librazova.so.$version"; do
    file -L "$binary" | grep -q ", stripped" || fail "$binary is not stripped: $(file -L "$binary")"
done
# Lintian as Debian's archive runs it; what it may still say is listed, with
# the reason, in scripts/lintian-allowed.
lintian_out=$(lintian --no-tag-display-limit "$runtime" "$dev" "$tools" 2>&1 || true)
unexpected=$(grep -E '^[EW]: ' <<<"$lintian_out" | grep -v -F -f <(grep -v '^#' scripts/lintian-allowed | sed '/^$/d') || true)
if [ -n "$unexpected" ]; then
    echo "$lintian_out" >&2
    fail "lintian reports what scripts/lintian-allowed does not list:
$unexpected"
fi
echo "package-test: three .debs, files as expected, stripped, lintian clean; Depends: $depends"

# The manual pages as a person reads them after installation.
for page in pxhost pxproxy; do
    rendered=$(MANWIDTH=80 man --warnings -l "$work/deb/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
    [ -z "$rendered" ] || fail "man $page: $rendered"
done

# The installed tree, moved after installation: nothing in it may remember
# where it was put.
cmake --install "$BUILD" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/moved"
libdir=$(cd "$work/moved" && ls -d lib*/ lib/*/ 2>/dev/null | while read -r d; do [ -e "$work/moved/$d/librazova.so.$major" ] && echo "${d%/}"; done | head -n1)
[ -n "$libdir" ] || fail "no librazova.so.$major in the installed tree"

cmake -S tests/consumer -B "$work/with-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$work/moved" >/dev/null
cmake --build "$work/with-cmake" >/dev/null
LD_LIBRARY_PATH=$work/moved/$libdir "$work/with-cmake/consumer" "$work/cache" >"$work/consumer.log" || {
    cat "$work/consumer.log" >&2
    fail "the consumer built with find_package failed"
}
grep -q "^consumer: pxproxy $work/moved/bin/pxproxy$" "$work/consumer.log" ||
    fail "the CMake package does not name the moved tree's pxproxy: $(cat "$work/consumer.log")"

# The unpacked .debs through pkg-config, as a makefile would use it: the
# file names the installed prefix, and a sysroot moves it.
export PKG_CONFIG_LIBDIR=$work/deb/$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$work/deb
flags=$(pkg-config --cflags --libs razova)
[[ " $flags " == *" -I$work/deb/usr/include "* ]] || fail "pkg-config gives $flags"
pxproxy=$(PKG_CONFIG_SYSROOT_DIR= pkg-config --variable=pxproxy razova)
[ "$pxproxy" = "/usr/bin/pxproxy" ] || fail "razova.pc names pxproxy $pxproxy"
[ -x "$work/deb$pxproxy" ] || fail "razova.pc's pxproxy $pxproxy is not in razova-tools"
c++ -std=c++17 -Wall -Wextra -Wpedantic -Werror tests/consumer/consumer.cpp $flags -o "$work/with-pkg-config"
LD_LIBRARY_PATH=$work/deb/$lib "$work/with-pkg-config" "$work/cache" ||
    fail "the consumer built with pkg-config failed"
# The README's small host, in C, with the proxy razova.pc names.
cc -std=c99 -Wall -Wextra -Wpedantic -Werror tests/consumer/small_host.c $flags -o "$work/small-host"
mkdir "$work/small-host-dir"
LD_LIBRARY_PATH=$work/deb/$lib "$work/small-host" "$work/deb$pxproxy" "$work/small-host-dir" ||
    fail "the small host of the README failed"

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
$top/lib/cmake/razova/razovaToolTargets-CONFIG.cmake
$top/lib/cmake/razova/razovaToolTargets.cmake
$top/lib/pkgconfig/razova.pc
$top/lib/razova.dll.a
$top/share/doc/razova/CHANGELOG.md
$top/share/doc/razova/LICENSE
$top/share/doc/razova/README.md
$top/share/doc/razova/api.md
$top/share/doc/razova/parent.md
$top/share/doc/razova/proxy-contract.md"
same_list "$(basename "$zip")" "$expected" "$(cmake -E tar tf "$zip" | grep -v '/$' | any_config)"
(cd "$work" && cmake -E tar xf "$OLDPWD/$zip")
cmake -DOBJDUMP=i686-w64-mingw32-objdump -DDLL="$work/$top/bin/razova.dll" -DFIRST=1 -DLAST=28 \
    -P cmake/check-dll-exports.cmake
echo "package-test: $(basename "$zip"): files as expected"
