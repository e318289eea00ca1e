#!/usr/bin/env bash
# Installs what is missing on Debian 12, once: quiet, and a no-op when
# everything is already there.
#
#   setup.sh                the cross build and Wine (the sets build and wine)
#   setup.sh SET|PACKAGE..  the named sets, and any other Debian package
#                           (xvfb, imagemagick, ...)
#
# The sets, each package in them needed:
#   build  the MinGW-w64 cross compilers for i686 and x86_64 (POSIX threads),
#          CMake, make and GoogleTest's sources (built with each compiler)
#   wine   Wine's launcher with its 32-bit loader (multiarch i386) and its
#          64-bit one: the tests run both widths in one win64 prefix
#   fuzz   the native fuzz build (scripts/fuzz.sh): clang, its fuzzer and
#          sanitizer runtimes (clang only recommends them), and for -m32 the
#          32-bit C library, libstdc++ and the i386 kernel headers that the C
#          library's headers include (asm/errno.h, ...)
#   msvc   the C surface's MSVC-mode tests and import libraries: clang and
#          lld-link (C compiled and linked as an MSVC compiler would), the
#          Windows headers that Wine ships for such compilers (libwine-dev),
#          and llvm-dlltool, which writes the .lib files
# Wine comes with what it recommends (fonts, X and sound libraries: what a
# desktop program expects); the rest without, so that nothing that is not
# named here (gcc-multilib, say) hides a missing package.
set -euo pipefail

set_build=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix cmake make googletest)
set_wine=(wine wine32:i386 wine64)
set_fuzz=(clang libclang-rt-14-dev libc6-dev-i386 lib32stdc++-12-dev linux-libc-dev:i386 cmake make)
set_msvc=(clang-14 lld-14 llvm-14 libwine-dev)

# True when the package, or what it provides from elsewhere, is there.
have() {
  case "$1" in
    g++-mingw-w64-i686-posix) command -v i686-w64-mingw32-g++-posix ;;
    g++-mingw-w64-x86-64-posix) command -v x86_64-w64-mingw32-g++-posix ;;
    cmake|make|clang|wine) command -v "$1" ;;
    googletest) [ -f /usr/src/googletest/CMakeLists.txt ] ;;
    xvfb) command -v Xvfb ;;
    imagemagick) command -v import ;;
    *) dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed" ;;
  esac >/dev/null 2>&1
}

[ $# -gt 0 ] || set -- build wine
lean=() full=()  # missing packages, installed without and with recommends
add() {  # add LIST PACKAGE...: the missing ones
  local -n into=$1
  local p
  for p in "${@:2}"; do
    [[ " ${lean[*]-} ${full[*]-} " == *" $p "* ]] || have "$p" || into+=("$p")
  done
}
for arg in "$@"; do
  case "$arg" in
    build) add lean "${set_build[@]}" ;;
    wine) add full "${set_wine[@]}" ;;
    fuzz) add lean "${set_fuzz[@]}" ;;
    msvc) add lean "${set_msvc[@]}" ;;
    *) add full "$arg" ;;
  esac
done
need=(${lean[@]+"${lean[@]}"} ${full[@]+"${full[@]}"})
[ ${#need[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "workerlink: installing ${need[*]} ..."
export DEBIAN_FRONTEND=noninteractive
if [[ " ${need[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo[@]}" dpkg --add-architecture i386
fi
"${sudo[@]}" apt-get update -qq >/dev/null
[ ${#lean[@]} -eq 0 ] ||
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${lean[@]}" >/dev/null
[ ${#full[@]} -eq 0 ] || "${sudo[@]}" apt-get install -y -qq "${full[@]}" >/dev/null
