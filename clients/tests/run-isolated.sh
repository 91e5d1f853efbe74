#!/bin/sh
# Runs a command with a loopback network and an empty /tmp of its own, so that the daemon it
# starts can bind /tmp/korvane and port 9090 while other tests do the same.
set -eu
if [ "$(id -u)" -eq 0 ]; then
  exec unshare -n -m sh -c 'ip link set lo up && mount -t tmpfs tmpfs /tmp && exec "$@"' isolated "$@"
fi
exec unshare -r -n -m sh -c 'ip link set lo up && mount -t tmpfs tmpfs /tmp && exec "$@"' isolated "$@"
