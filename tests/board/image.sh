#!/usr/bin/env bash
# Builds the guest of the board test bed: a Debian kernel, a small initramfs
# that mounts the root and hands over to systemd, and an ext4 root image.
# Usage: tests/board/image.sh ARCH RELEASE MIRROR OUT-DIR
#   ARCH: amd64 or armhf; RELEASE: 12 or 13; MIRROR: the Debian archive
#   that this machine's apt uses. Leaves vmlinuz, initrd.img, root.raw and
#   kernel.version in OUT-DIR.
# The kernel comes from the release's own archive with `apt-get download`
# (a private apt state: nothing is installed on this machine) and is unpacked
# with dpkg-deb. The root comes from mmdebstrap for amd64; for armhf,
# debootstrap --foreign unpacks it here and its second stage runs inside the
# guest at the first boot (tests/board/image.sh never runs a foreign
# program on this machine, so binfmt_misc stays untouched).
set -euo pipefail
arch=$1
release=$2
mirror=$3
out=$4
here=$(cd "$(dirname "$0")" && pwd)

case $release in
12) suite=bookworm; fuse=libfuse3-3 ;;
13) suite=trixie; fuse=libfuse3-4 ;;
*) echo "unknown Debian release $release" >&2; exit 2 ;;
esac
case $arch in
amd64) flavour=amd64 ;;
armhf) flavour=armmp-lpae ;;
*) echo "unknown architecture $arch" >&2; exit 2 ;;
esac

# What the guest holds besides the minimal system: systemd and udev, the
# libraries and dependencies of the packages under test (so that apt
# installs them offline; ssl-cert, with OpenSSL, makes the snakeoil pair of
# tarvik-seedlink's TLS port), the release's lintian, the CUSE library of
# the device server, and a few tools of the scenarios.
packages=systemd,systemd-sysv,udev,kmod,dbus,libmseed2,libstdc++6,ssl-cert,$fuse,fuse3,lintian,procps,e2fsprogs,iproute2,util-linux
# debootstrap's second stage does not get lintian's Perl modules configured
# under emulation (libnet-ssleay-perl fails): the armhf guest goes without.
[ "$arch" = amd64 ] || packages=${packages/,lintian/}

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-image.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# --- the kernel, from the release's archive
apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/debs"
echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" >"$apt_dir/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=-
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o Dir::State::Status=/dev/null -o "APT::Architecture=$arch"
          -o "APT::Architectures::=$arch" -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" update -qq
kpkg=$(apt-cache "${apt_opts[@]}" depends "linux-image-$flavour" | awk '/Depends: linux-image-/ {print $2; exit}')
[ -n "$kpkg" ] || { echo "no kernel package behind linux-image-$flavour" >&2; exit 1; }
(cd "$apt_dir/debs" && apt-get "${apt_opts[@]}" download -qq "$kpkg")
kroot=$work/kernel
dpkg-deb -x "$apt_dir"/debs/"$kpkg"_*.deb "$kroot"
# (Debian 13's kernel has its modules under /usr/lib/modules.)
if [ ! -d "$kroot/lib/modules" ]; then
    mkdir -p "$kroot/lib"
    ln -s ../usr/lib/modules "$kroot/lib/modules"
fi
kver=$(ls "$kroot/lib/modules/")
# The package leaves the module index to its installation: made here, for
# the initramfs below and for the guest's own modprobe.
depmod -b "$kroot" "$kver"
cp "$kroot/boot/vmlinuz-$kver" "$out/vmlinuz"
echo "$kver" >"$out/kernel.version"
echo "kernel: $kpkg ($kver)"

# --- the initramfs: busybox, the modules that reach the root disk, /init
ird=$work/initrd
mkdir -p "$ird/bin" "$ird/dev" "$ird/proc" "$ird/sys" "$ird/newroot" "$ird/modules"
cp /bin/busybox "$ird/bin/busybox"
if [ "$arch" != amd64 ]; then
    # the guest's own busybox-static (an armhf program), unpacked, not run
    (cd "$apt_dir/debs" && apt-get "${apt_opts[@]}" download -qq busybox-static)
    dpkg-deb -x "$apt_dir"/debs/busybox-static_*.deb "$work/bb"
    cp "$work/bb/bin/busybox" "$ird/bin/busybox"
fi
moddir=$kroot/lib/modules/$kver
# Every module that virtio_pci, virtio_blk and ext4 need, dependencies first
# (ext4 finds its checksum, crc32c, through the crypto API, not as a
# dependency).
want=(virtio_pci virtio_blk crc32c_generic crc32c_intel ext4)
order=()
add_module() { # add_module NAME: the module and what it needs, once each
    local name=$1 path deps d
    path=$(awk -F: -v n="$name" '{m=$1; sub(/.*\//, "", m); sub(/\.ko(\.[a-z]+)?$/, "", m); gsub(/-/, "_", m)}
                                 m == n {print $1; exit}' "$moddir/modules.dep")
    [ -n "$path" ] || return 0 # built into the kernel
    for d in "${order[@]}"; do [ "$d" = "$path" ] && return 0; done
    deps=$(awk -F: -v p="$path" '$1 == p {print $2; exit}' "$moddir/modules.dep")
    for d in $deps; do
        d=${d##*/}
        d=${d%%.ko*}
        add_module "${d//-/_}"
    done
    order+=("$path")
}
for m in "${want[@]}"; do add_module "$m"; done
: >"$ird/modules/order"
for p in "${order[@]}"; do
    n=$(basename "$p")
    case $n in
    *.ko.xz) xz -dc "$moddir/$p" >"$ird/modules/${n%.xz}"; n=${n%.xz} ;;
    *.ko.zst) zstd -qdc "$moddir/$p" >"$ird/modules/${n%.zst}"; n=${n%.zst} ;;
    *) cp "$moddir/$p" "$ird/modules/$n" ;;
    esac
    echo "$n" >>"$ird/modules/order"
done
cp "$here/initrd-init" "$ird/init"
chmod 755 "$ird/init"
(cd "$ird" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -9n) >"$out/initrd.img"
echo "initramfs: $(wc -l <"$ird/modules/order") modules"

# --- the root
root=$work/root
if [ "$arch" = amd64 ]; then
    mmdebstrap --quiet --variant=minbase --architectures="$arch" --include="$packages" \
        "$suite" "$root" "$mirror"
else
    debootstrap --foreign --arch="$arch" --variant=minbase --include="$packages" \
        "$suite" "$root" "$mirror"
fi
mkdir -p "$root/usr/lib/modules"
cp -a "$kroot/lib/modules/$kver" "$root/usr/lib/modules/"
if [ "$arch" = amd64 ]; then
    "$here/guest-setup.sh" "$root"
else
    # debootstrap's second stage and then the settings, run at the image's
    # first boot (tests/board/second-stage.sh)
    cp "$here/guest-setup.sh" "$root/guest-setup.sh"
    cat >"$root/second-stage" <<'STAGE'
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
/debootstrap/debootstrap --second-stage && bash /guest-setup.sh / && rm /guest-setup.sh
echo "second stage: $?"
sync
echo o >/proc/sysrq-trigger
STAGE
    chmod 755 "$root/second-stage"
fi

# 2 GB, sparse; the root is read-write from the start.
truncate -s 2G "$out/root.raw"
mkfs.ext4 -q -F -L tarvik-root -d "$root" "$out/root.raw"
echo "root image: $(du -h --apparent-size "$out/root.raw" | cut -f1) ($(du -h "$out/root.raw" | cut -f1) used)"
