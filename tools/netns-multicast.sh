#!/usr/bin/env bash
# Two network namespaces joined by a veth pair, for multicast tests: the test camera runs in the
# first, the client in the second. GStreamer binds the multicast group ports itself, so a client
# on the camera's own host cannot receive them; across a veth it can.
#
#   tools/netns-multicast.sh up CAMERA_NS CLIENT_NS     (needs root)
#   tools/netns-multicast.sh down CAMERA_NS CLIENT_NS   (also after a failed "up")
#
# "up" prints the addresses as shell assignments:
#   CAMERA_ADDR=169.254.77.1 CLIENT_ADDR=169.254.77.2 CAMERA_IF=vscam CLIENT_IF=vscli
# Link-local addresses on the veth and 224.0.0.0/4 routed onto it, no default route: nothing
# sent inside these namespaces can leave them.
set -euo pipefail

CAMERA_ADDR=169.254.77.1
CLIENT_ADDR=169.254.77.2
CAMERA_IF=vscam
CLIENT_IF=vscli
STOP_GRACE_SECONDS=2

usage() {
  echo "usage: $0 up|down CAMERA_NS CLIENT_NS" >&2
  exit 2
}

down() {
  local ns pid
  for ns in "$@"; do
    ip netns list | awk '{print $1}' | grep -qxF -- "$ns" || continue
    # A namespace lives on while processes remain in it; ask them to end, then insist.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null || true; done
    for _ in $(seq 1 $((STOP_GRACE_SECONDS * 10))); do
      [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break
      sleep 0.1
    done
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns delete "$ns" 2>/dev/null || true
  done
}

up() {
  local cam=$1 cli=$2
  # Leftovers of an earlier failed run would make "add" fail.
  down "$cam" "$cli"
  trap 'down "$cam" "$cli"' ERR
  ip netns add "$cam"
  ip netns add "$cli"
  # Created inside the namespaces, so the names never clash with other runs in the root one.
  ip -n "$cam" link add "$CAMERA_IF" type veth peer name "$CLIENT_IF" netns "$cli"
  ip -n "$cam" addr add "$CAMERA_ADDR/30" dev "$CAMERA_IF"
  ip -n "$cli" addr add "$CLIENT_ADDR/30" dev "$CLIENT_IF"
  for side in "$cam:$CAMERA_IF" "$cli:$CLIENT_IF"; do
    ns=${side%%:*}
    dev=${side#*:}
    ip -n "$ns" link set lo up
    ip -n "$ns" link set "$dev" up
    ip -n "$ns" route add 224.0.0.0/4 dev "$dev"
  done
  trap - ERR
  echo "CAMERA_ADDR=$CAMERA_ADDR CLIENT_ADDR=$CLIENT_ADDR CAMERA_IF=$CAMERA_IF CLIENT_IF=$CLIENT_IF"
}

[ $# -eq 3 ] || usage
case "$1" in
  up) up "$2" "$3" ;;
  down) down "$2" "$3" ;;
  *) usage ;;
esac
