#!/usr/bin/env bash
# Makes the emulated board's guest from Debian's mipsel packages: the Malta
# kernel (an ELF file QEMU boots as it is), the modules the board's devices
# need, and an initramfs with BusyBox, the board's static file, the start-up
# script and its settings.
#
#   vm/make_guest.sh OUT TOOL SYSV_SCRIPT RUN_SCRIPT BYID_SCRIPT CONF RULE
#
# OUT/debs holds the downloaded packages: a second run downloads nothing.
# OUT/vmlinux and OUT/initramfs.gz are what QEMU takes.
set -euo pipefail

out=$1 tool=$2 sysv=$3 run=$4 byid=$5 conf=$6 rule=$7
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out/debs"
out=$(cd "$out" && pwd)

# The modules the tests load, by name; their dependencies come along.
wanted="xhci-pci xhci-hcd usbserial ftdi_sio virtio_blk virtio_pci ext4 vfat
        crc32c_generic nls_cp437 nls_iso8859-1 nls_ascii nandsim mtd ubi ubifs jffs2
        lzo zstd deflate"

# The packages, once. The kernel's meta-package names the versioned image
# in its Depends; that name changes with Debian's updates.
if ! ls "$out"/debs/linux-image-*-4kc-malta_*.deb >/dev/null 2>&1 ||
   ! ls "$out"/debs/busybox-static_*.deb >/dev/null 2>&1; then
  image=$(apt-cache depends linux-image-4kc-malta:mipsel |
          awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }')
  if [ -z "$image" ]; then
    echo "make_guest: no linux-image-4kc-malta:mipsel in apt's lists" \
         "(dpkg --add-architecture mipsel; apt-get update)" >&2
    exit 1
  fi
  (cd "$out/debs" && apt-get download -q "$image" busybox-static:mipsel)
fi

# The flash tools BusyBox lacks (ubiformat, ubiattach, ubimkvol, ...):
# mtd-utils, with the one library they need, glibc, and its loader.
if ! ls "$out"/debs/mtd-utils_*.deb >/dev/null 2>&1 ||
   ! ls "$out"/debs/libc6_*.deb >/dev/null 2>&1; then
  (cd "$out/debs" && apt-get download -q mtd-utils:mipsel libc6:mipsel)
fi

root=$out/root
rm -rf "$out/pkg" "$root"
mkdir -p "$out/pkg"
for deb in "$out"/debs/*.deb; do dpkg-deb -x "$deb" "$out/pkg"; done
kver=$(ls "$out/pkg/lib/modules")
cp "$out/pkg/boot/vmlinuz-$kver" "$out/vmlinux.new"

mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc/init.d,etc/qrv,proc,sys,dev,tmp,run,var/run,mnt/data,lib/modules/$kver}
cp "$out/pkg/bin/busybox" "$root/bin/busybox"
# The applet links, as BusyBox lists them itself.
qemu-mipsel "$root/bin/busybox" --list-full | while read -r applet; do
  [ "$applet" = bin/busybox ] && continue
  dirs=${applet//[!\/]/}
  up=${dirs//\//../}
  ln -sf "${up}bin/busybox" "$root/$applet"
done
ln -sf bin/busybox "$root/init"

# Modules: each wanted one and what it depends on (the depends= of its
# .modinfo), and a modules.dep for BusyBox's modprobe, dependencies listed as
# depmod lists them: the last one is loaded first.
moddir=$out/pkg/lib/modules/$kver
declare -A path_of=()
while IFS= read -r f; do
  n=$(basename "$f" .ko)
  path_of[${n//-/_}]=${f#"$moddir"/}
done < <(find "$moddir/kernel" -name '*.ko')
deps_of() { tr '\0' '\n' <"$moddir/${path_of[$1]}" | sed -n 's/^depends=//p' | tr ',' ' '; }
declare -A seen=()
order=()
visit() {
  local m=${1//-/_} d
  [ -n "${seen[$m]:-}" ] && return
  seen[$m]=1
  if [ -z "${path_of[$m]:-}" ]; then
    # Built into this kernel: nothing to load.
    sed 's,.*/,,; s,\.ko$,,; s,-,_,g' "$moddir/modules.builtin" | grep -qx "$m" && return
    echo "make_guest: no module $m in $kver" >&2
    exit 1
  fi
  for d in $(deps_of "$m"); do visit "$d"; done
  order+=("$m")
}
for m in $wanted; do visit "$m"; done
: >"$root/lib/modules/$kver/modules.dep"
for m in "${order[@]}"; do
  mkdir -p "$root/lib/modules/$kver/$(dirname "${path_of[$m]}")"
  cp "$moddir/${path_of[$m]}" "$root/lib/modules/$kver/${path_of[$m]}"
done
# A module's line lists all it needs, the deepest last (order[] has each
# module after what it needs).
closure() {
  local m=$1 d
  for d in $(deps_of "$m"); do
    d=${d//-/_}
    [ -n "${in_closure[$d]:-}" ] && continue
    in_closure[$d]=1
    closure "$d"
  done
}
for m in "${order[@]}"; do
  declare -A in_closure=()
  closure "$m"
  line="${path_of[$m]}:"
  for ((i = ${#order[@]} - 1; i >= 0; i--)); do
    d=${order[$i]}
    [ -n "${in_closure[$d]:-}" ] && line="$line ${path_of[$d]}"
  done
  unset in_closure
  echo "$line" >>"$root/lib/modules/$kver/modules.dep"
done
cp "$moddir/modules.builtin" "$moddir/modules.order" "$root/lib/modules/$kver/" 2>/dev/null || true

# The board's own files.
install -m 755 "$tool" "$root/usr/bin/QRV_R5K8_TRACETOOL"
install -m 755 "$sysv" "$root/etc/init.d/S90qrv-tracetool"
install -m 755 "$run" "$root/usr/bin/qrv-tracetool-run"
install -m 755 "$byid" "$root/usr/bin/qrv-serial-by-id"
install -m 644 "$here/guest/mdev.conf" "$root/etc/mdev.conf"
install -m 644 "$conf" "$root/etc/qrv-tracetool.conf"
install -m 644 "$rule" "$root/etc/qrv/modemrule.rule"
install -m 644 "$here/guest/inittab" "$root/etc/inittab"
install -m 755 "$here/guest/rcS" "$root/etc/init.d/rcS"
install -m 755 "$here/guest/rcK" "$root/etc/init.d/rcK"
echo "$kver" >"$root/etc/qrv/kernel"

# The flash tools and what they load, from their packages.
for b in ubiformat ubiattach ubidetach ubimkvol ubinfo flash_erase; do
  install -m 755 "$out/pkg/usr/sbin/$b" "$root/usr/sbin/$b"
done
mkdir -p "$root/lib/mipsel-linux-gnu"
cp -L "$out/pkg/lib/mipsel-linux-gnu/libc.so.6" "$root/lib/mipsel-linux-gnu/"
cp -L "$out/pkg/lib/ld.so.1" "$root/lib/ld.so.1"

(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -6 >"$out/initramfs.gz.new"
mv "$out/vmlinux.new" "$out/vmlinux"
mv "$out/initramfs.gz.new" "$out/initramfs.gz"
rm -rf "$out/pkg"
echo "make_guest: $out/vmlinux ($kver), $out/initramfs.gz ($(stat -c %s "$out/initramfs.gz") bytes, ${#order[@]} modules)"
