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
# The root holds what the tests run on and what the package depends on (its Depends field, the
# versions left to the suite), so that dpkg can install it without a network.
depends=$(dpkg-deb -f "$package" Depends | tr ',' '\n' | sed 's/[(|].*//; s/[[:space:]]//g' |
    grep -v '^$' | sort -u | paste -sd, -)
includes=systemd,systemd-sysv,adduser,python3-minimal${depends:+,$depends}
image="localhost/nightcomet-systemd-test:$suite-$(echo "$suite $includes" | sha256sum | cut -c1-12)"
container="nightcomet-systemd-test-$$"
root="$folder/root"

# Runs a command in the background and waits for it, so that a TERM (the caller's timeout) ends
# this script at once, container and all, instead of after the command.
Run() {
    "$@" &
    wait $!
}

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
    Run timeout 900 debootstrap --variant=minbase --include="$includes" "$suite" "$root" "$mirror" \
        >"$folder/debootstrap.log" 2>&1 || {
        tail -n 30 "$folder/debootstrap.log"
        exit 1
    }
    tar -C "$root" -c . | timeout 300 podman import --quiet - "$image" >/dev/null
    rm -rf "$root"
fi

# runc rather than crun, which refuses this host's cgroup layout; explicit limits, since runc
# may not raise the ones podman would ask for. systemd gets the two capabilities beyond podman's
# default set that it has on a host and uses to build a service's sandbox: with CAP_SYS_ADMIN it
# makes the mount namespace itself and the user namespace of PrivateUsers= last (without it, it
# makes the user namespace first and builds the rest inside it, where it cannot mount a /proc of
# the service's own: ProtectProc= and ProcSubset= then silently do nothing); CAP_SYS_PTRACE it
# needs once ProtectProc=invisible is in place (without it every start fails with "Failed to set
# up user namespacing", status 217/USER). Nothing in the units is overridden.
echo "== systemd: booting $image"
timeout 120 podman --runtime runc run --detach --name "$container" --systemd=always \
    --cap-add SYS_ADMIN,SYS_PTRACE --network none --ulimit nofile=1024:1024 \
    --ulimit nproc=4096:4096 "$image" /sbin/init >/dev/null
# systemctl cannot reach systemd before it has made its socket; ask until it answers.
state=
deadline=$((SECONDS + 120))
while [ $SECONDS -lt $deadline ]; do
    state=$(timeout 120 podman exec "$container" systemctl is-system-running --wait 2>/dev/null ||
        true)
    case "$state" in running | degraded | maintenance | stopping) break ;; esac
    sleep 1
done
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
Run timeout 600 podman exec "$container" python3 -u /root/systemd_games.py
