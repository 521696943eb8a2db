#!/usr/bin/env bash
# Finishes an armhf guest image made by debootstrap --foreign: boots it once
# under qemu-system-arm with /second-stage as its first program, which runs
# debootstrap's second stage inside the guest (so that no ARM program runs
# on this machine) and powers off.
# Usage: tests/board/second-stage.sh IMAGE-DIR
set -euo pipefail
img=$1
log=$img/second-stage.log
timeout 3600 qemu-system-arm -M virt -cpu cortex-a15 -accel tcg -m 1024 -smp 2 -nodefaults -no-reboot \
    -display none -monitor none -kernel "$img/vmlinuz" -initrd "$img/initrd.img" \
    -append "console=ttyAMA0 panic=-1 init=/second-stage" \
    -drive if=none,id=root,file="$img/root.raw",format=raw -device virtio-blk-pci,drive=root \
    -device virtio-rng-pci -serial file:"$log" || true
grep -a "second stage: 0" "$log" >/dev/null || { tail -n 30 "$log"; exit 1; }
