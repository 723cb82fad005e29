#!/usr/bin/env bash
# Installs what the cross build for the phone (mipsel-linux-gnu) and its test run under qemu
# need: Debian's cross compiler, qemu-user-static, the mipsel multiarch packages of our
# libraries, and a small sysroot for the -dev packages that are not multi-arch (their headers
# and .pc files would replace the host's). Safe to run again: it installs only what is missing.
set -euo pipefail

arch=mipsel
triplet=mipsel-linux-gnu
sysroot=${VOICED_CROSS_SYSROOT:-/opt/voiced-mipsel-sysroot}

host_packages=(cmake pkg-config g++-$triplet qemu-user-static)
# Runtime libraries and the multi-arch -dev packages. The tests run on the mipsel C and C++
# libraries of these packages (see cmake/mipsel-linux-gnu.cmake); libnss3 is named although it
# is a dependency: without it apt's resolver gives up on the foreign architecture.
target_packages=(libc6 libstdc++6 libnss3 libortp-dev libbctoolbox-dev libsrtp2-1 libmad0 libgtest-dev libgmock-dev)
# Not multi-arch: unpacked into the sysroot, each with the runtime package its .so link points to.
sysroot_packages=(libsrtp2-dev:libsrtp2-1 libmad0-dev:libmad0)

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${host_packages[@]}"; do installed "$p" || missing+=("$p"); done
for p in "${target_packages[@]}"; do installed "$p:$arch" || missing+=("$p:$arch"); done

if [ ${#missing[@]} -gt 0 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $SUDO dpkg --add-architecture "$arch"
  fi
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  if ! $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    # Name the packages apt cannot give, one by one (a multiarch package whose version differs
    # from the host's copy is the usual reason).
    for p in "${missing[@]}"; do
      apt-get install -s -qq --no-install-recommends "$p" > /dev/null 2>&1 || echo "cannot install: $p" >&2
    done
    exit 1
  fi
fi

# The sysroot matches the installed runtime libraries version for version; a stamp file lists
# what it holds, so it is unpacked again only when that changes.
wanted_list=()
for pair in "${sysroot_packages[@]}"; do
  dev=${pair%%:*}
  lib=${pair#*:}
  version=$(dpkg-query -W -f='${Version}' "$lib:$arch")
  wanted_list+=("$dev:$arch=$version" "$lib:$arch=$version")
done
wanted=$(printf '%s\n' "${wanted_list[@]}")
stamp=$sysroot/.packages
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  exit 0
fi

echo "unpacking into $sysroot: ${wanted_list[*]}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # apt's download user must be able to write there
mkdir -p "$work/debs" "$work/root"
chmod 777 "$work/debs"
(cd "$work/debs" && $SUDO apt-get download -qq "${wanted_list[@]}")
for deb in "$work"/debs/*.deb; do dpkg -x "$deb" "$work/root"; done
rm -rf "$work/root/usr/share"
# The .pc files name /usr; point them into the sysroot (mad.pc also forgets the multiarch dir).
for pc in "$work/root/usr/lib/$triplet/pkgconfig/"*.pc; do
  sed -i -e "s|^prefix=/usr\$|prefix=$sysroot/usr|" \
         -e "s|^libdir=\${exec_prefix}/lib\$|libdir=\${exec_prefix}/lib/$triplet|" "$pc"
done
printf '%s\n' "$wanted" > "$work/root/.packages"
$SUDO rm -rf "$sysroot"
$SUDO mkdir -p "$(dirname "$sysroot")"
$SUDO cp -a "$work/root" "$sysroot"
