#!/usr/bin/env bash
# Builds the container image of the game server:
#
#   packaging/container/build-image.sh [IMAGE]
#
# IMAGE defaults to localhost/nightcomet-server:VERSION (the project's version). The script
# 1. builds nightcomet-server and nightcomet-scores as stripped Release executables with cmake
#    in build-container/;
# 2. puts them, the shared libraries they load (as ldd finds them: the C and C++ runtimes, and
#    civetweb and prometheus-cpp for the server's HTTP endpoints, which Debian ships as shared
#    libraries only) with the dynamic loader, and an empty game folder in build-container/context/;
# 3. builds packaging/container/Containerfile on that folder with podman (or, when set,
#    CONTAINER_ENGINE=buildah|docker).
#
# Environment: BUILD_DIR (default build-container), CONTAINER_ENGINE (default podman),
# CMAKE_GENERATOR as cmake reads it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cd "$root"

build_dir=${BUILD_DIR:-build-container}
engine=${CONTAINER_ENGINE:-podman}
version=$(sed -n 's/^project(nightcomet-server VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
image=${1:-localhost/nightcomet-server:$version}

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DNIGHTCOMET_BUILD_TESTS=OFF \
    -DCMAKE_EXE_LINKER_FLAGS="-s"
cmake --build "$build_dir" -j"$(nproc)" --target nightcomet-server nightcomet-scores

context="$build_dir/context"
rm -rf "$context"
mkdir -p "$context/game"
mkdir -p "$context/rootfs"
for program in nightcomet-server nightcomet-scores; do
    cp "$build_dir/$program" "$context/"
    # Every library the program loads, and the loader, at the path the loader looks in. A
    # library that ldd cannot find would fail the program only when it starts: refuse it.
    if ldd "$build_dir/$program" | grep -q 'not found'; then
        echo "$build_dir/$program needs a library that is not installed:" >&2
        ldd "$build_dir/$program" >&2
        exit 1
    fi
    for library in $(ldd "$build_dir/$program" | grep -o '/[^ ]*'); do
        mkdir -p "$context/rootfs$(dirname "$library")"
        cp -L "$library" "$context/rootfs$library"
        strip --strip-unneeded "$context/rootfs$library" 2>/dev/null || true
    done
done
revision=$(git -C "$root" rev-parse HEAD 2>/dev/null || echo unknown)
created=$(date -u +%Y-%m-%dT%H:%M:%SZ)
build_args=(--build-arg "VERSION=$version" --build-arg "REVISION=$revision"
    --build-arg "CREATED=$created")
build=("$engine" build)
case "$engine" in
    # No intermediate images left behind for each step.
    buildah) build=(buildah bud --layers=false) ;;
    podman) build=(podman build --layers=false) ;;
esac
"${build[@]}" -f "$here/Containerfile" -t "$image" "${build_args[@]}" "$context"
echo "built $image"
