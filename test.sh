#!/usr/bin/env bash
# Builds and runs every test of the project on a fresh Debian machine. Installs with apt-get
# whatever the machine lacks. Each stage builds in a folder of its own under build-test/.
#
#   ./test.sh            every stage
#   ./test.sh linux      only the named stages (see the list at the end)
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
jobs=$(nproc)

need_packages() {
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$package")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "== installing ${missing[*]}"
        apt-get update -q
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
    fi
}

# Every C++ file the project holds (as git lists them) formatted as .clang-format says; a file
# that is not is named, and the stage fails. Fast, so it runs first.
stage_format() {
    need_packages clang-format git
    echo "== format"
    local files=() unformatted=()
    git rev-parse --is-inside-work-tree >/dev/null || return 1
    mapfile -t files < <(git ls-files '*.cpp' '*.h')
    for file in "${files[@]}"; do
        clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
    done
    if [ ${#unformatted[@]} -gt 0 ]; then
        printf '== format: not formatted as .clang-format says (clang-format -i FILE):\n'
        printf '  %s\n' "${unformatted[@]}"
        return 1
    fi
}

# Configures build-test/linux-COMPILER, which the stages linux, soak, http and netns share. The
# g++ build is a Release one (-O3), as the package, the container image and many users build,
# where g++ warns of more; the clang one keeps its debug information.
configure_linux() {
    local compiler=$1 build_type=RelWithDebInfo
    [ "$compiler" = g++ ] && build_type=Release
    cmake -S . -B "build-test/linux-$compiler" -DNIGHTCOMET_WERROR=ON \
        -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE="$build_type"
}

# The Linux server and its unit, network, end-to-end, fault and network namespace tests (the
# last need root and iproute2), built with g++ and with clang; the end-to-end suite runs against
# both main loops (linux.* polling, linux.wait.* with busypoll= 0).
stage_linux() {
    need_packages cmake libcli11-dev g++ clang libgtest-dev libgmock-dev python3 iproute2 libcivetweb-dev \
        prometheus-cpp-dev
    local compiler
    for compiler in g++ clang++; do
        local dir="build-test/linux-$compiler"
        echo "== linux ($compiler)"
        configure_linux "$compiler"
        cmake --build "$dir" -j"$jobs"
        ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300 -LE '^(soak|http)$'
    done
}

# The Windows server, cross-built with mingw-w64 and statically linked, and the end-to-end tests
# (built for Linux) run against it under Wine, against both main loops (wine.*, wine.wait.*).
stage_windows() {
    need_packages cmake libcli11-dev g++ libgtest-dev libgmock-dev python3 g++-mingw-w64-x86-64-posix wine64
    local exe_dir="build-test/windows-exe"
    local dir="build-test/windows"
    echo "== windows (mingw-w64 cross build)"
    cmake -S . -B "$exe_dir" -DNIGHTCOMET_WERROR=ON --toolchain cmake/mingw-w64-x86_64.cmake \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$exe_dir" -j"$jobs"
    echo "== windows (end-to-end tests under Wine)"
    cmake -S . -B "$dir" -DNIGHTCOMET_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DNIGHTCOMET_WINDOWS_SERVER="$root/$exe_dir/nightcomet-server.exe"
    cmake --build "$dir" -j"$jobs" --target e2e_tests
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300 -L wine
}

# The Debian package: built with CPack and unpacked into a scratch root; its maintainer scripts
# run against stand-ins, its units checked with systemd-analyze, and the unpacked server started
# from there under strace, asked for a join and held to what its unit allows.
stage_package() {
    need_packages cmake libcli11-dev g++ dpkg-dev file python3 systemd util-linux strace libcivetweb-dev prometheus-cpp-dev
    local dir="build-test/package"
    echo "== package"
    cmake -S . -B "$dir" -DNIGHTCOMET_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX=/usr -DNIGHTCOMET_BUILD_TESTS=OFF
    cmake --build "$dir" -j"$jobs"
    rm -f "$dir"/*.deb
    (cd "$dir" && cpack -G DEB)
    python3 packaging/tests/check_package.py "$dir"/nightcomet-server_*.deb "$dir"
}

# The package's units under a real systemd: systemd booted in a podman container made from a
# minimal Debian root (debootstrap, kept as a local image), the package installed there with
# dpkg, games started, stopped, killed and broken to see that systemd restarts or gives up on
# them as the units promise. Needs the package stage's .deb.
stage_systemd() {
    need_packages debootstrap podman runc
    local deb
    deb=$(compgen -G "build-test/package/nightcomet-server_*.deb" | head -n 1 || true)
    if [ -z "$deb" ]; then
        echo "== systemd: no package in build-test/package; run the package stage first"
        return 1
    fi
    echo "== systemd"
    timeout 1500 packaging/tests/check_systemd.sh "$deb" build-test/systemd
}

# The HTTP endpoints (svrcfg.ini "http="): their end-to-end tests (also part of the linux stage),
# the leaderboard page in a headless Chromium (its screenshot lands in
# build-test/linux-g++/test-output/) and a real Prometheus scraping a running game (CTest label
# http). In the g++ build of the linux stage, made here when that stage did not run.
stage_http() {
    need_packages cmake libcli11-dev g++ libgtest-dev libgmock-dev libcivetweb-dev \
        prometheus-cpp-dev chromium prometheus
    local dir="build-test/linux-g++"
    echo "== http"
    configure_linux g++
    cmake --build "$dir" -j"$jobs" --target nightcomet-server unit_tests http_tests \
        http_tools_tests
    ctest --test-dir "$dir" --output-on-failure --timeout 600 \
        -R '^(linux\.(HttpTest|HttpStartTest|GameTest)|HttpPagesTest|CountersTest)\.'
}

# The player simulator and the benchmark's short runs (the relay comparison and the many-games
# run), on their own (the linux stage runs them too).
stage_sim() {
    need_packages cmake libcli11-dev g++ libgtest-dev libgmock-dev libcivetweb-dev prometheus-cpp-dev
    local dir="build-test/sim"
    echo "== sim"
    cmake -S . -B "$dir" -DNIGHTCOMET_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$dir" -j"$jobs" --target sim_tests sim_e2e_tests nightcomet-bench
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300 \
        -R '^(Sim|Latency|bench_quick|bench_many_games_quick)'
}

# The long runs (CTest label "soak") against the g++ build of the linux stage: the soak, 60 s
# unless NIGHTCOMET_SOAK_SECONDS says otherwise, and the full disk met by the periodic save.
stage_soak() {
    need_packages cmake libcli11-dev g++ libgtest-dev libgmock-dev libcivetweb-dev prometheus-cpp-dev
    local dir="build-test/linux-g++"
    echo "== soak"
    configure_linux g++
    cmake --build "$dir" -j"$jobs"
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 3600 -L soak
}

# The unit, network, end-to-end and concurrency tests with the server and the tests built under
# a sanitizer (clang). Findings are fatal, and each report also lands in a file, so that a
# server process that a test started cannot fail unseen: any report fails the stage.
run_sanitized() {
    local name=$1 sanitizers=$2
    need_packages cmake libcli11-dev clang libgtest-dev libgmock-dev iproute2 libcivetweb-dev prometheus-cpp-dev
    local dir="build-test/$name"
    local reports="$root/$dir/reports"
    echo "== $name ($sanitizers)"
    cmake -S . -B "$dir" -DNIGHTCOMET_WERROR=ON -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIGHTCOMET_SANITIZE="$sanitizers"
    cmake --build "$dir" -j"$jobs"
    rm -rf "$reports"
    mkdir -p "$reports"
    local status=0
    ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$reports/asan" \
        UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
        TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan" \
        ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600 -LE '^(soak|http)$' ||
        status=$?
    if compgen -G "$reports/*" >/dev/null; then
        cat "$reports"/*
        echo "== $name: sanitizer reports above"
        return 1
    fi
    return $status
}

stage_asan() {
    run_sanitized asan "address;undefined"
}

stage_tsan() {
    run_sanitized tsan thread
}

# Each fuzz harness for a bounded time, built with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (clang). Set NIGHTCOMET_FUZZ_SECONDS for longer runs. What the
# fuzzer finds new stays in build-test/fuzz/corpus; a crash input is kept in build-test/fuzz.
stage_fuzz() {
    need_packages cmake libcli11-dev clang libgtest-dev libgmock-dev python3 libcivetweb-dev prometheus-cpp-dev
    local dir="build-test/fuzz"
    local seconds="${NIGHTCOMET_FUZZ_SECONDS:-20}"
    echo "== fuzz (${seconds}s a harness)"
    cmake -S . -B "$dir" -DNIGHTCOMET_WERROR=ON -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIGHTCOMET_FUZZ=ON \
        -DNIGHTCOMET_SANITIZE="address;undefined"
    cmake --build "$dir" -j"$jobs" --target fuzz_datagrams fuzz_config fuzz_scores
    for harness in fuzz_datagrams fuzz_config fuzz_scores; do
        local corpus="$root/$dir/corpus/$harness"
        mkdir -p "$corpus"
        echo "== fuzz: $harness"
        (cd "$dir" && ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
            UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
            "./$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -artifact_prefix="$root/$dir/" -print_final_stats=1 \
            "$corpus" "$root/fuzz/corpus/$harness")
    done
}

# The container image and the Kubernetes manifests, run with podman (as root): the image's
# contents and size, podman run/stop with a save on SIGTERM, the rendered manifests, and
# kube play / down of one game twice over, its scores kept on the volume. kubectl (for
# `kubectl kustomize`, kustomize v4 or later) is not one of Debian's packages: Debian's
# kubernetes-client is too old for the manifests, so the machine must bring its own kubectl.
stage_container() {
    need_packages cmake libcli11-dev g++ file podman runc buildah python3 python3-yaml
    if ! command -v kubectl >/dev/null; then
        echo "== container: kubectl is missing (kustomize v4 or later is needed)" >&2
        return 1
    fi
    echo "== container"
    python3 tests/container/container_test.py --build-dir build-test/container
}

# The server over a shaped link between network namespaces of the test's own (as root):
# loss, delay with jitter, duplication and reordering (tc netem, or the same model in user
# space where the kernel lacks netem), then a player whose host becomes unreachable. The server
# of the linux stage's g++ build.
stage_netns() {
    need_packages cmake libcli11-dev g++ libgtest-dev libgmock-dev libcivetweb-dev \
        prometheus-cpp-dev python3 iproute2 iptables procps util-linux
    local dir="build-test/linux-g++"
    echo "== netns"
    configure_linux g++
    cmake --build "$dir" -j"$jobs" --target nightcomet-server
    python3 tests/network/netns_test.py --server "$dir/nightcomet-server"
}

all_stages=(format linux windows soak asan tsan fuzz package systemd http container netns)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")
for stage in "${stages[@]}"; do
    "stage_$stage"
done
echo "== all stages passed: ${stages[*]}"
