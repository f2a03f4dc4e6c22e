#!/usr/bin/env bash
# Checks the Debian package's units under a real systemd: boots systemd in a podman container
# made from a minimal Debian root, installs the package there with dpkg and runs
# systemd_games.py inside, which starts games and watches what systemd does with them.
#
#   check_systemd.sh PACKAGE.deb FOLDER
#
# The root (debootstrap) is imported as a local image once and kept; FOLDER only holds the root
# while it is built. The container has no network but its own loopback, so the games' ports
# meet nothing else on the host. It is removed on the way out, whatever happened.
set -euo pipefail
package=$1
folder=$2
here=$(cd "$(dirname "$0")" && pwd)

suite=bookworm # Debian 12, the systemd (252) that the units are written for
includes=systemd,systemd-sysv,adduser,python3-minimal
image="localhost/nightcomet-systemd-test:$suite-$(echo "$suite $includes" | sha256sum | cut -c1-12)"
container="nightcomet-systemd-test-$$"
root="$folder/root"

cleanup() {
    podman rm --force --time 0 "$container" >/dev/null 2>&1 || true
    rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# The first Debian mirror that apt uses here (one-line or deb822 sources), unless given.
DebianMirror() {
    if [ -n "${NIGHTCOMET_DEBIAN_MIRROR:-}" ]; then
        echo "$NIGHTCOMET_DEBIAN_MIRROR"
        return
    fi
    local mirror
    mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
        /etc/apt/sources.list.d/*.sources 2>/dev/null |
        grep -E '^[[:space:]]*(deb[[:space:]]|URIs:)' | grep -oE 'https?://[^][[:space:]]+' |
        grep -v -- '-security' | head -n 1 || true)
    echo "${mirror:-http://deb.debian.org/debian}"
}

if ! podman image exists "$image"; then
    mirror=$(DebianMirror)
    echo "== systemd: building $image from $mirror (debootstrap)"
    rm -rf "$root"
    mkdir -p "$folder"
    timeout 900 debootstrap --variant=minbase --include="$includes" "$suite" "$root" "$mirror" \
        >"$folder/debootstrap.log" 2>&1 || {
        tail -n 30 "$folder/debootstrap.log"
        exit 1
    }
    tar -C "$root" -c . | timeout 300 podman import --quiet - "$image" >/dev/null
    rm -rf "$root"
fi

# runc rather than crun, which refuses this host's cgroup layout; explicit limits, since runc
# may not raise the ones podman would ask for.
echo "== systemd: booting $image"
timeout 120 podman --runtime runc run --detach --name "$container" --systemd=always \
    --network none --ulimit nofile=1024:1024 --ulimit nproc=4096:4096 "$image" /sbin/init \
    >/dev/null
state=$(timeout 120 podman exec "$container" systemctl is-system-running --wait || true)
case "$state" in
running) ;;
degraded) podman exec "$container" systemctl --failed --no-pager || true ;; # not ours
*)
    echo "systemd in the container did not come up: ${state:-no answer}"
    exit 1
    ;;
esac
podman exec "$container" systemctl --version | head -n 1

podman cp "$package" "$container:/root/nightcomet-server.deb"
podman cp "$here/systemd_games.py" "$container:/root/systemd_games.py"
timeout 120 podman exec "$container" dpkg -i /root/nightcomet-server.deb >/dev/null
timeout 600 podman exec "$container" python3 /root/systemd_games.py
