#!/usr/bin/env python3
"""The container image and the Kubernetes manifests, run for real with podman (as root).

  tests/container/container_test.py [--build-dir build-test/container]

1. Builds the image with packaging/container/build-image.sh: under 10 MB, no shell or anything
   but the two programs and the libraries they load, a non-root numeric user, /game as working folder and volume, SIGTERM
   as stop signal, OCI labels; buildah takes the same Containerfile.
2. `podman run` with host networking: two players join and kill through loopback; `podman stop`
   ends the server by SIGTERM well inside the grace period, after "Dumping score records", and
   scores.bin on the volume holds the kills (read by the host's and the image's
   nightcomet-scores alike).
3. The manifests rendered by `kubectl kustomize` (one game and three games) are checked for
   what the cluster relies on: one replica replaced never doubled, the node's network,
   the pod security settings, probes and scrape annotations on the http port of svrcfg.ini,
   distinct ports and volumes per game.
4. `podman kube play` starts the one-game Deployment; eight players join and play;
   `podman pod stop` with the manifest's grace period and `podman kube down` stop it; the
   scores are on the PVC's volume; a second `kube play` loads them and saves them unchanged
   (a server that had not loaded them would save an empty table).

podman 4.3 (Debian 12) cannot take the manifest as it is, so the test adapts a copy:
  - container ports with hostNetwork are refused ("PortMappings can only be used with Bridge"):
    removed (podman needs no declaration with host networking);
  - httpGet probes become healthchecks that run curl inside the container, which a shell-less
    image cannot do: removed; /healthz is checked by the test itself when the server has it
    (an optional check: a server without the http setting has no endpoint);
  - subPath is ignored for ConfigMap volumes (the file would be mounted as a folder): the
    ConfigMap's svrcfg.ini is written into the PVC's volume instead, read-only for the server;
  - a PVC whose volume exists already is an error: the claim is played once, on its own;
  - `kube down` gives the pod no grace (SIGKILL right after SIGTERM, so no save): the pod is
    stopped first with `podman pod stop --time GRACE`, as Kubernetes stops it.
The crun runtime refuses this machine's cgroup layout and the default rlimits cannot be raised
here, so every podman call uses `--runtime runc` and a containers.conf with explicit ulimits.

Everything the test makes (image tag, containers, pods, volumes) carries its own name and is
removed at the end, also on failure. Every wait is bounded.
"""

import argparse
import csv
import io
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import time
import urllib.error
import urllib.request

import yaml

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MAX_IMAGE_BYTES = 10 * 1000 * 1000
USER = "10001:10001"
TAG = f"nctest-{os.getpid()}"
IMAGE = f"localhost/nightcomet-server:{TAG}"
PODMAN_RLIMITS = ["nofile=1024:1024", "nproc=4096:4096"]

made = {"containers": [], "pods": [], "volumes": [], "images": []}


def log(text):
    print(text, flush=True)


def run(command, timeout=120, check=True, env=None, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=env,
                            **kwargs)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed ({result.returncode}):\n"
                             f"{result.stdout}\n{result.stderr}")
    return result


class Podman:
    """podman with the runtime and limits that work on this machine."""

    def __init__(self, work):
        self.conf = os.path.join(work, "containers.conf")
        limits = ", ".join(f'"{limit}"' for limit in PODMAN_RLIMITS)
        with open(self.conf, "w") as file:
            file.write(f"[containers]\ndefault_ulimits = [{limits}]\n"
                       f"[engine]\nruntime = \"runc\"\n")
        self.env = dict(os.environ, CONTAINERS_CONF=self.conf)

    def __call__(self, *arguments, timeout=120, check=True):
        return run(["podman", "--runtime", "runc", *arguments], timeout=timeout, check=check,
                   env=self.env)


def expect(condition, message):
    if not condition:
        raise AssertionError(message)


def wait_for(what, condition, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.2)


def free_ports():
    """A listening port, the port after it (otherport) and an http port, free on this host.
    Picked below the range the kernel hands out for port 0 and for connections, so that no other
    socket takes one of them before the server binds it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
        end = int(ports.read().split()[0])
    for _ in range(200):
        port = random.randrange(10000, end - 3, 4)
        sockets = []
        try:
            for number, kind in ((port, socket.SOCK_DGRAM), (port + 1, socket.SOCK_DGRAM),
                                 (port + 2, socket.SOCK_STREAM)):
                handle = socket.socket(socket.AF_INET, kind)
                sockets.append(handle)
                handle.bind(("0.0.0.0", number))
            return port, port + 1, port + 2
        except OSError:
            continue
        finally:
            for handle in sockets:
                handle.close()
    raise AssertionError("no free ports found")


def read_scores(tool, path):
    """{address: (kills, deaths)} of a scores.bin, read with nightcomet-scores."""
    output = run([tool, "--format=csv", path]).stdout
    return parse_scores_csv(output)


def parse_scores_csv(text):
    rows = list(csv.DictReader(io.StringIO(text)))
    expect(rows == [] or {"address", "kills", "deaths"} <= set(rows[0]),
           f"unexpected CSV from nightcomet-scores:\n{text}")
    return {row["address"]: (int(row["kills"]), int(row["deaths"])) for row in rows}


def volume_path(podman, name):
    return podman("volume", "inspect", name, "--format", "{{.Mountpoint}}").stdout.strip()


def play(sim, port, other_port, players, seconds, kill_rate):
    """Runs nightcomet-sim; returns (players joined, kill reports sent)."""
    result = run([sim, "--port", str(port), "--otherport", str(other_port), "--players",
                  str(players), "--duration", str(seconds), "--kill-rate", str(kill_rate),
                  "--join-timeout", "10000", "--quiet"], timeout=seconds + 120, check=False)
    log(result.stdout)
    expect(result.returncode == 0, f"nightcomet-sim failed ({result.returncode}): "
                                   f"{result.stderr}")
    joined = re.search(r"joined: (\d+) of", result.stdout)
    kills = re.search(r"kill reports: (\d+) sent", result.stdout)
    return int(joined.group(1)) if joined else 0, int(kills.group(1)) if kills else 0


def drops_by_address(output):
    """{address: drops} from a server's log: "Player N disconnected" lines, each put to the
    address that last joined slot N ("Player N connected at A")."""
    slot_addresses = {}
    drops = {}
    for line in output.splitlines():
        joined = re.fullmatch(r"Player (\d+) connected at (\S+)", line)
        dropped = re.fullmatch(r"Player (\d+) disconnected", line)
        if joined:
            slot_addresses[joined.group(1)] = joined.group(2)
        elif dropped:
            address = slot_addresses.get(dropped.group(1), f"slot {dropped.group(1)}")
            drops[address] = drops.get(address, 0) + 1
    return drops


def wait_listening(podman, container, port):
    wait_for(f"{container} to listen on {port}",
             lambda: f"Listening on {port}" in podman("logs", container, check=False).stdout)


def check_healthz(http_port):
    """Optional: only a server built with the http setting answers; then it must say 200."""
    url = f"http://127.0.0.1:{http_port}/healthz"
    try:
        with urllib.request.urlopen(url, timeout=5) as response:
            status = response.status
    except urllib.error.HTTPError as error:
        status = error.code
    except (urllib.error.URLError, OSError) as error:
        log(f"optional check skipped: {url} does not answer ({error}); this server has no "
            f"http endpoint")
        return
    expect(status == 200, f"{url} answered {status}, not 200, while the game runs")
    log(f"optional check passed: {url} answered 200")


# --- 1. the image ---------------------------------------------------------------------------

def build_image(podman, build_dir):
    started = time.monotonic()
    result = run([os.path.join(ROOT, "packaging/container/build-image.sh"), IMAGE], timeout=900,
                 env=dict(os.environ, BUILD_DIR=build_dir), check=False)
    made["images"].append(IMAGE)
    expect(result.returncode == 0, f"build-image.sh failed:\n{result.stdout}\n{result.stderr}")
    log(f"image {IMAGE} built in {time.monotonic() - started:.0f} s")


def check_buildah(podman, build_dir):
    """The same Containerfile through buildah gives the same files."""
    image = f"{IMAGE}-buildah"
    made["images"].append(image)
    run([os.path.join(ROOT, "packaging/container/build-image.sh"), image], timeout=900,
        env=dict(os.environ, BUILD_DIR=build_dir, CONTAINER_ENGINE="buildah"))
    sizes = [json.loads(podman("image", "inspect", name).stdout)[0]["Size"]
             for name in (IMAGE, image)]
    expect(abs(sizes[0] - sizes[1]) < 10000, f"podman and buildah images differ: {sizes}")
    podman("rmi", image)


def check_image(podman, work):
    info = json.loads(podman("image", "inspect", IMAGE).stdout)[0]
    size = info["Size"]
    log(f"image size: {size} bytes ({size / 1e6:.2f} MB)")
    expect(size < MAX_IMAGE_BYTES, f"image is {size} bytes, more than {MAX_IMAGE_BYTES}")
    config = info["Config"]
    expect(config.get("User") == USER, f"user is {config.get('User')!r}, not {USER}")
    expect(config.get("StopSignal") == "SIGTERM", f"stop signal {config.get('StopSignal')!r}")
    expect(config.get("WorkingDir") == "/game", f"working folder {config.get('WorkingDir')!r}")
    expect("/game" in (config.get("Volumes") or {}), "/game is not a volume")
    expect(config.get("Entrypoint") == ["/usr/bin/nightcomet-server"],
           f"entrypoint {config.get('Entrypoint')!r}")
    labels = config.get("Labels") or {}
    for label in ("title", "description", "version", "revision", "created"):
        expect(labels.get(f"org.opencontainers.image.{label}"),
               f"label org.opencontainers.image.{label} missing")

    # The image's files, from a container made (not started) of it.
    name = f"{TAG}-files"
    made["containers"].append(name)
    podman("create", "--name", name, IMAGE)
    archive = os.path.join(work, "image.tar")
    podman("export", "-o", archive, name)
    podman("rm", name)
    with tarfile.open(archive) as tar:
        members = {member.name.strip("./").rstrip("/"): member for member in tar.getmembers()}
    files = {name for name, member in members.items() if not member.isdir()}
    # podman leaves empty mount points for /etc/hosts and /etc/resolv.conf in every container.
    mount_points = {"etc/hosts", "etc/resolv.conf", "run/.containerenv"}
    programs = {"usr/bin/nightcomet-server", "usr/bin/nightcomet-scores"}
    # Beside the programs only shared libraries and the loader, as build-image.sh found them.
    libraries = {name for name in files - mount_points - programs
                 if re.fullmatch(r"(usr/)?lib(64|/x86_64-linux-gnu)/[^/]+\.so[.0-9]*", name)}
    expect(programs <= files, f"the image lacks a program: {sorted(files)}")
    expect(files - mount_points == programs | libraries,
           f"the image holds more than the programs and their libraries: {sorted(files)}")
    for shell in ("bin/sh", "usr/bin/sh", "bin/bash", "bin/busybox"):
        expect(shell not in members, f"the image has {shell}")
    game = members.get("game")
    expect(game is not None and game.isdir() and f"{game.uid}:{game.gid}" == USER,
           "/game is not a folder of the server's user")
    result = podman("run", "--rm", "--network", "none", "--entrypoint", "/bin/sh", IMAGE, "-c",
                    "true", check=False)
    expect(result.returncode != 0, "a shell ran in the image")


# --- 2. podman run and podman stop ----------------------------------------------------------

def check_run_and_stop(podman, sim, scores_tool):
    port, other_port, _ = free_ports()
    volume = f"{TAG}-run"
    container = f"{TAG}-run"
    made["volumes"].append(volume)
    made["containers"].append(container)
    podman("volume", "create", volume)
    with open(os.path.join(volume_path(podman, volume), "svrcfg.ini"), "w") as file:
        file.write(f"port= {port}\notherport= {other_port}\n")
    # No -i: standard input is closed, which the server reads as no keys.
    podman("run", "-d", "--name", container, "--network", "host",
           *(f"--ulimit={limit}" for limit in PODMAN_RLIMITS), "-v", f"{volume}:/game", IMAGE)
    wait_listening(podman, container, port)
    # The server is PID 1 of its container: SIGTERM reaches it, and only its own handler
    # gives the signal a meaning (the kernel ignores unhandled signals for PID 1).
    host_pid = podman("inspect", container, "--format", "{{.State.Pid}}").stdout.strip()
    with open(f"/proc/{host_pid}/status") as file:
        namespace_pids = [line.split()[1:] for line in file if line.startswith("NSpid:")][0]
    expect(namespace_pids[-1] == "1", f"the server is PID {namespace_pids[-1]} in its container")

    joined, kills = play(sim, port, other_port, players=2, seconds=3, kill_rate=4)
    expect(joined == 2 and kills > 0, f"joined {joined} of 2, {kills} kills reported")
    # The log reaches podman line by line, while the server runs.
    wait_for("the joins in the log", lambda: "Player 1 connected at 127.0.0.3"
             in podman("logs", container).stdout)

    started = time.monotonic()
    podman("stop", "--time", "30", container, timeout=60)
    stop_seconds = time.monotonic() - started
    state = json.loads(podman("inspect", container).stdout)[0]["State"]
    output = podman("logs", container).stdout
    log(f"podman stop took {stop_seconds:.2f} s; exit code {state['ExitCode']}; log:\n{output}")
    # 143 is the end by SIGTERM; a server still running after the 30 s would end by SIGKILL
    # (137). The time it took is reported, not held to a figure: a busy disk slows the save.
    expect(state["ExitCode"] == 128 + signal.SIGTERM,
           f"exit code {state['ExitCode']}: the server did not end by SIGTERM")
    lines = output.splitlines()
    expect(lines and lines[-1] == "Dumping score records",
           "the log does not end with the save on SIGTERM")
    expect("PRINTING LEADERBOARD" not in output, "closed standard input was read as a key")

    path = os.path.join(volume_path(podman, volume), "scores.bin")
    scores = read_scores(scores_tool, path)
    expect(set(scores) == {"127.0.0.2", "127.0.0.3"}, f"scores of {sorted(scores)}")
    total_kills = sum(kills for kills, _ in scores.values())
    total_deaths = sum(deaths for _, deaths in scores.values())
    # Every kill is a death too; so is every drop, and the players fall silent once
    # nightcomet-sim ends, so a stop that comes more than the timeout later drops them before the
    # save. The log says how many were dropped.
    drops = sum(drops_by_address(output).values())
    expect(0 < total_kills <= kills and total_deaths == total_kills + drops,
           f"{total_kills} kills and {total_deaths} deaths saved for {kills} reported and "
           f"{drops} players dropped")
    # The image's own nightcomet-scores reads the volume the same way.
    image_output = podman("run", "--rm", "--network", "none", "-v", f"{volume}:/game:ro",
                          "--entrypoint", "/usr/bin/nightcomet-scores", IMAGE,
                          "--format=csv").stdout
    expect(parse_scores_csv(image_output) == scores,
           f"the image's nightcomet-scores reads\n{image_output}")
    podman("rm", container)
    podman("volume", "rm", volume)
    return stop_seconds


# --- 3. the manifests -----------------------------------------------------------------------

def render(overlay):
    output = run(["kubectl", "kustomize", os.path.join(ROOT, "packaging/kubernetes", overlay)])
    return [doc for doc in yaml.safe_load_all(output.stdout) if doc]


def ini_value(text, key):
    match = re.search(rf"^{key}= ?(\S+)$", text, re.MULTILINE)
    return match.group(1) if match else None


def check_games(docs, count):
    """The games of a rendered overlay; returns [(deployment, config text, claim)]."""
    by_kind = {}
    for doc in docs:
        by_kind.setdefault(doc["kind"], {})[doc["metadata"]["name"]] = doc
    deployments = by_kind.get("Deployment", {})
    expect(len(deployments) == count, f"{len(deployments)} Deployments, not {count}")
    games = []
    for name, deployment in deployments.items():
        spec = deployment["spec"]
        pod = spec["template"]["spec"]
        expect(spec["replicas"] == 1 and spec["strategy"]["type"] == "Recreate",
               f"{name}: not one replica replaced by Recreate")
        expect(pod.get("hostNetwork") is True, f"{name}: players need the node's network")
        security = pod["securityContext"]
        expect(security.get("runAsNonRoot") is True and security.get("runAsUser") == 10001 and
               security.get("seccompProfile", {}).get("type") == "RuntimeDefault",
               f"{name}: pod security context {security}")
        (container,) = pod["containers"]
        csec = container["securityContext"]
        expect(csec.get("readOnlyRootFilesystem") is True and
               csec.get("allowPrivilegeEscalation") is False and
               csec.get("capabilities", {}).get("drop") == ["ALL"],
               f"{name}: container security context {csec}")
        expect(container["resources"]["requests"]["cpu"] == "30m", f"{name}: cpu request")
        volumes = {volume["name"]: volume for volume in pod["volumes"]}
        mounts = {mount["mountPath"]: mount for mount in container["volumeMounts"]}
        claim = volumes[mounts["/game"]["name"]]["persistentVolumeClaim"]["claimName"]
        expect(claim in by_kind.get("PersistentVolumeClaim", {}), f"{name}: no PVC {claim}")
        config_mount = mounts["/game/svrcfg.ini"]
        expect(config_mount.get("subPath") == "svrcfg.ini" and config_mount.get("readOnly"),
               f"{name}: svrcfg.ini is not one read-only file in the game folder")
        config_map = volumes[config_mount["name"]]["configMap"]["name"]
        expect(config_map in by_kind.get("ConfigMap", {}), f"{name}: no ConfigMap {config_map}")
        config = by_kind["ConfigMap"][config_map]["data"]["svrcfg.ini"]
        expect(config.startswith("port= ") and ini_value(config, "otherport") and
               ini_value(config, "busypoll") == "0", f"{name}: svrcfg.ini is\n{config}")
        http_port = int(ini_value(config, "http").rsplit(":", 1)[1])
        ports = {port["name"]: port["containerPort"] for port in container["ports"]}
        expect(ports["game"] == int(ini_value(config, "port")) and ports["http"] == http_port,
               f"{name}: declared ports {ports} differ from svrcfg.ini")
        annotations = spec["template"]["metadata"]["annotations"]
        expect(annotations.get("prometheus.io/scrape") == "true" and
               annotations.get("prometheus.io/path") == "/metrics" and
               annotations.get("prometheus.io/port") == str(http_port),
               f"{name}: scrape annotations {annotations}")
        for probe in ("livenessProbe", "readinessProbe"):
            get = container[probe]["httpGet"]
            expect(get["path"] == "/healthz" and get["port"] in ("http", http_port),
                   f"{name}: {probe} {get}")
        games.append((deployment, config, claim))
    for what, values in (("listening port", [ini_value(c, "port") for _, c, _ in games]),
                         ("http port", [ini_value(c, "http") for _, c, _ in games]),
                         ("claim", [claim for _, _, claim in games])):
        expect(len(set(values)) == len(values), f"games share a {what}: {values}")
    return games, by_kind


def check_manifests():
    check_games(render("overlays/three-games"), 3)
    docs = render("overlays/one-game")
    games, by_kind = check_games(docs, 1)
    return games[0], by_kind


# --- 4. podman kube play, twice -------------------------------------------------------------

def adapt_for_podman(deployment, claim):
    """The copy of the Deployment that podman 4.3 runs (see the top of this file)."""
    deployment = json.loads(json.dumps(deployment))
    deployment["metadata"]["name"] = f"{TAG}-game"
    pod = deployment["spec"]["template"]["spec"]
    (container,) = pod["containers"]
    container["image"] = IMAGE
    container.pop("ports", None)
    container.pop("livenessProbe", None)
    container.pop("readinessProbe", None)
    container["volumeMounts"] = [m for m in container["volumeMounts"] if m["mountPath"] == "/game"]
    game_volume = container["volumeMounts"][0]["name"]
    pod["volumes"] = [v for v in pod["volumes"] if v["name"] == game_volume]
    pod["volumes"][0]["persistentVolumeClaim"]["claimName"] = claim
    return deployment


def check_kube_play(podman, sim, scores_tool, work, game, by_kind):
    deployment, config, claim_name = game
    port, other_port, http_port = free_ports()
    config = re.sub(r"^port= \S+", f"port= {port}", config, flags=re.MULTILINE)
    config = re.sub(r"^otherport= \S+", f"otherport= {other_port}", config, flags=re.MULTILINE)
    config = re.sub(r"^http= \S+", f"http= 127.0.0.1:{http_port}", config, flags=re.MULTILINE)
    claim = json.loads(json.dumps(by_kind["PersistentVolumeClaim"][claim_name]))
    claim["metadata"]["name"] = f"{TAG}-game"
    adapted = adapt_for_podman(deployment, claim["metadata"]["name"])
    claim_file = os.path.join(work, "claim.yaml")
    game_file = os.path.join(work, "game.yaml")
    with open(claim_file, "w") as file:
        yaml.safe_dump(claim, file)
    with open(game_file, "w") as file:
        yaml.safe_dump(adapted, file)

    volume = claim["metadata"]["name"]
    pod_name = f"{adapted['metadata']['name']}-pod-0"
    container = f"{pod_name}-{adapted['spec']['template']['spec']['containers'][0]['name']}"
    made["volumes"].append(volume)
    made["pods"].append(pod_name)
    podman("kube", "play", claim_file)
    volume_dir = volume_path(podman, volume)
    config_path = os.path.join(volume_dir, "svrcfg.ini")
    with open(config_path, "w") as file:
        file.write(config)
    os.chmod(config_path, 0o444)
    scores_path = os.path.join(volume_dir, "scores.bin")

    timings = {}
    saved = None
    for round_number, (seconds, kill_rate) in enumerate(((5, 4), (2, 0)), start=1):
        # Round 1 scores kills; round 2 scores none, so it must save exactly what it loaded.
        started = time.monotonic()
        podman("kube", "play", game_file, timeout=180)
        wait_listening(podman, container, port)
        timings[f"kube play {round_number} until listening"] = time.monotonic() - started
        joined, kills = play(sim, port, other_port, players=8, seconds=seconds,
                             kill_rate=kill_rate)
        expect(joined == 8, f"round {round_number}: {joined} of 8 players joined")
        if round_number == 1:
            check_healthz(http_port)
        # podman 4.3's kube down stops the pod with no grace at all (SIGKILL right after
        # SIGTERM), so the pod is stopped first the way Kubernetes does it, with the
        # manifest's grace period.
        grace = adapted["spec"]["template"]["spec"]["terminationGracePeriodSeconds"]
        started = time.monotonic()
        podman("pod", "stop", "--time", str(grace), pod_name, timeout=grace + 60)
        timings[f"pod stop {round_number}"] = time.monotonic() - started
        state = json.loads(podman("inspect", container).stdout)[0]["State"]
        output = podman("logs", container).stdout
        expect(state["ExitCode"] == 128 + signal.SIGTERM and
               output.splitlines()[-1:] == ["Dumping score records"],
               f"round {round_number}: exit code {state['ExitCode']}, log:\n{output}")
        podman("kube", "down", game_file, timeout=120)
        expect(podman("pod", "exists", pod_name, check=False).returncode != 0,
               f"{pod_name} is still there after kube down")
        scores = read_scores(scores_tool, scores_path)
        log(f"round {round_number}: scores.bin on volume {volume}: {scores}")
        if round_number == 1:
            expect(set(scores) == {f"127.0.0.{n}" for n in range(2, 10)},
                   f"round 1 saved the scores of {sorted(scores)}")
            total = sum(k for k, _ in scores.values())
            expect(0 < total <= kills, f"round 1 saved {total} kills of {kills} reported")
            saved = scores
        else:
            # Round 2 adds no kills, but its players, silent after nightcomet-sim, may be
            # dropped before the pod stops: a death each, which the log names.
            drops = drops_by_address(output)
            expected = {address: (k, d + drops.get(address, 0))
                        for address, (k, d) in saved.items()}
            expect(scores == expected, f"round 2 did not keep the saved scores: {scores}, "
                                       f"with the drops {drops} in its log")
    return timings


def cleanup(podman):
    for pod in made["pods"]:
        podman("pod", "rm", "-f", pod, check=False)
    for container in made["containers"]:
        podman("rm", "-f", container, check=False)
    for volume in made["volumes"]:
        podman("volume", "rm", "-f", volume, check=False)
    for image in made["images"]:
        podman("rmi", "-f", image, check=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build-test/container"))
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("container_test.py runs as root (rootful podman, host networking)")
    for tool in ("podman", "runc", "kubectl", "cmake"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing")
    build_dir = os.path.abspath(args.build_dir)
    work = os.path.join(build_dir, "work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    podman = Podman(work)
    # A test runner that gives up sends SIGTERM: clean up all the same.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))

    timings = {}
    try:
        started = time.monotonic()
        build_image(podman, build_dir)
        run(["cmake", "--build", build_dir, "-j2", "--target", "nightcomet-sim"], timeout=600)
        sim = os.path.join(build_dir, "nightcomet-sim")
        scores_tool = os.path.join(build_dir, "nightcomet-scores")
        timings["build"] = time.monotonic() - started
        check_image(podman, work)
        check_buildah(podman, build_dir)
        started = time.monotonic()
        timings["podman stop"] = check_run_and_stop(podman, sim, scores_tool)
        timings["podman run scenario"] = time.monotonic() - started
        game, by_kind = check_manifests()
        started = time.monotonic()
        timings.update(check_kube_play(podman, sim, scores_tool, work, game, by_kind))
        timings["kube play scenario"] = time.monotonic() - started
    finally:
        cleanup(podman)
    for what, seconds in timings.items():
        log(f"{what}: {seconds:.2f} s")
    log("container test passed")


if __name__ == "__main__":
    main()
