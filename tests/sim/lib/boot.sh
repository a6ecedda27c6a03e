#!/bin/bash
# Boots one simulated server. Runs as the first child of siminit, already
# inside the server's own network, mount, PID, UTS and IPC namespaces. It
# builds the server's root (an overlay whose lowest layer is the machine's
# own root, so nothing the server writes reaches the machine), moves into it
# and hands over to the server's own start script.
set -euo pipefail
server=$1
state=$2
root=$state/srv/$server/root

mount --make-rprivate /
mount -t overlay overlay \
    -o "lowerdir=$state/seed/$server:/,upperdir=$state/srv/$server/upper,workdir=$state/srv/$server/work" \
    "$root"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=755 tmpfs "$root/run"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
hostname "$server"

cd "$root"
pivot_root . mnt
cd /
umount -l /mnt
exec /usr/local/lib/tesk-sim/start-server "$server"
