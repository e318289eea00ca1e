#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, once: the MinGW-w64
# cross compilers for i686 and x86_64, CMake, GoogleTest's sources, and Wine
# with both its 32-bit and its 64-bit halves. Quiet, and a
# no-op when everything is already there.
set -euo pipefail

need=()
command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1 || need+=(g++-mingw-w64-i686-posix)
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || need+=(g++-mingw-w64-x86-64-posix)
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v make >/dev/null 2>&1 || need+=(make)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
command -v wine >/dev/null 2>&1 || need+=(wine)
dpkg -s wine32:i386 >/dev/null 2>&1 || need+=(wine32:i386)
dpkg -s wine64 >/dev/null 2>&1 || need+=(wine64)
for extra in "$@"; do
  case "$extra" in
    xvfb) command -v Xvfb >/dev/null 2>&1 || need+=(xvfb) ;;
    imagemagick) command -v import >/dev/null 2>&1 || need+=(imagemagick) ;;
    *) dpkg -s "$extra" >/dev/null 2>&1 || need+=("$extra") ;;
  esac
done

[ ${#need[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "workerlink: installing ${need[*]} ..."
export DEBIAN_FRONTEND=noninteractive
if [[ " ${need[*]} " == *":i386"* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -qq >/dev/null
$sudo apt-get install -y -qq "${need[@]}" >/dev/null
