#!/usr/bin/env bash
# Settles the guest's root tree before it becomes the image: names, mounts,
# a password-less root on the console, quiet timers, and the unit that runs
# the test's step from the shared folder and powers the guest off.
# Usage: tests/board/guest-setup.sh ROOT-DIR
# Only files are written: nothing in ROOT-DIR is run here.
set -euo pipefail
root=$1

echo tarvik-board >"$root/etc/hostname"
printf '127.0.0.1\tlocalhost\n127.0.1.1\ttarvik-board\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
# The root disk and the folder shared with the host (9p over virtio). As on a
# stock Debian system there is no /home/data and nothing is mounted there:
# the data card (a disk of its own, the second one, /dev/vdb, made fresh for
# each run) is put into fstab by the scenario that wants it mounted.
cat >"$root/etc/fstab" <<FSTAB
/dev/vda / ext4 rw,errors=remount-ro 0 1
io /io 9p trans=virtio,version=9p2000.L,msize=262144,cache=none,nofail,x-systemd.device-timeout=20s 0 0
FSTAB
mkdir -p "$root/io" "$root/var/log/journal"
sed -i 's/^root:[^:]*:/root::/' "$root/etc/shadow"

# Nothing that wakes up on its own in the middle of a scenario.
for u in apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer e2scrub_reap.service fstrim.timer \
         man-db.timer dpkg-db-backup.timer systemd-timesyncd.service; do
    ln -sf /dev/null "$root/etc/systemd/system/$u"
done

cat >"$root/etc/systemd/system/tarvik-test.service" <<'UNIT'
# The test bed's step: /io/step, a shell script the host leaves in the shared
# folder, with its output in /io/step.log; the guest powers off when it
# ends. A step that waits for the host (a power cut) never ends.
[Unit]
Description=tarvik test bed step
After=multi-user.target
RequiresMountsFor=/io
ConditionPathExists=/io/step

[Service]
Type=oneshot
ExecStart=/bin/bash -c 'bash /io/step >/io/step.log 2>&1; sync'
ExecStopPost=/bin/systemctl --no-block poweroff
TimeoutStartSec=40min
StandardOutput=journal+console

[Install]
WantedBy=multi-user.target
UNIT
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
ln -sf /etc/systemd/system/tarvik-test.service "$root/etc/systemd/system/multi-user.target.wants/tarvik-test.service"
