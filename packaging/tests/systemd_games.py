#!/usr/bin/env python3
"""Runs games of the installed package under the systemd of this machine (a throwaway container,
see check_systemd.sh) and checks what systemd does with each:

- game: enabled and started with a svrcfg.ini, it runs inside its sandbox, answers a join over
  UDP, and systemctl stop makes it save scores.bin and stay down;
- noconfig: without svrcfg.ini the server ends with status 1, and the game fails at once with no
  new start;
- clash: its port is held by game, so every start ends in "bind failed" (status 0); the start
  limit makes it give up;
- crashy: killed each time it has run 2 s, it is started again every time, more often than the
  start limit allows starts that fail at once;
- crashyold: the same under the former policy (60 s start limit), which gave up on it.

Every wait polls with a generous deadline; the checks that a failed game stays down wait two
restart delays past the moment it failed.
"""

import os
import pwd
import socket
import subprocess
import sys
import time

DEADLINE = 60.0  # seconds, for every wait: generous for a loaded 2-core machine
RESTART_DELAY = 5.0  # RestartSec= of the units
RUN_BEFORE_KILL = 2.0  # seconds that crashy runs before each kill
KILLS = 8
GAMES = "/var/lib/nightcomet"
JOIN_REQUEST = b"NIGHTCOMET\0"
FIRST_SLOT_REPLY = b"\0\0\0\0"
TOO_QUICKLY = "Start request repeated too quickly"

# name: (port, otherport) or None for no svrcfg.ini; clash takes the port of game.
PORTS = {
    "game": (27015, 27016),
    "noconfig": None,
    "clash": (27015, 27018),
    "crashy": (27021, 27022),
    "crashyold": (27023, 27024),
}
FORMER_POLICY = """[Unit]
StartLimitIntervalSec=60
StartLimitBurst=5
[Service]
RestartPreventExitStatus=
"""


class CheckFailed(Exception):
    pass


def Check(condition, message):
    if not condition:
        raise CheckFailed(message)


def Run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True,
                          timeout=DEADLINE).stdout


def Unit(name):
    return f"nightcomet-server@{name}.service"


def Show(name):
    text = Run("systemctl", "show", "--property=ActiveState,Result,MainPID,NRestarts,"
               "ExecMainStatus,ExecMainCode,ExecMainStartTimestampMonotonic", Unit(name))
    fields = dict(line.split("=", 1) for line in text.splitlines() if "=" in line)
    for number in ["MainPID", "NRestarts", "ExecMainStatus", "ExecMainCode",
                   "ExecMainStartTimestampMonotonic"]:
        fields[number] = int(fields[number])
    return fields


def Journal(name):
    return Run("journalctl", "--no-pager", "--output=cat", f"--unit={Unit(name)}")


def Await(what, condition, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise CheckFailed(f"waited {deadline:.0f} s in vain for {what}")
        time.sleep(0.2)


def AddGames():
    user = pwd.getpwnam("nightcomet")
    for name, ports in PORTS.items():
        folder = os.path.join(GAMES, name)
        os.makedirs(folder, mode=0o750)
        os.chown(folder, user.pw_uid, user.pw_gid)
        if ports:
            config = os.path.join(folder, "svrcfg.ini")
            with open(config, "w") as file:
                file.write(f"port= {ports[0]}\notherport= {ports[1]}\n")
            os.chown(config, 0, user.pw_gid)
            os.chmod(config, 0o640)
    dropins = f"/etc/systemd/system/{Unit('crashyold')}.d"
    os.makedirs(dropins)
    with open(os.path.join(dropins, "former-policy.conf"), "w") as file:
        file.write(FORMER_POLICY)
    Run("systemctl", "daemon-reload")


def Mounts(pid):
    """What process pid sees mounted at each mount point (the top one of a stack): the folder of
    the file system mounted there, the mount's options and the file system's options."""
    mounts = {}
    for line in open(f"/proc/{pid}/mountinfo"):
        mount, filesystem = line.split(" - ")
        fields = mount.split()
        mounts[fields[4]] = (fields[3], fields[5].split(","), filesystem.split()[-1].split(","))
    return mounts


def CheckSandbox(pid):
    status = dict(line.split(":", 1) for line in open(f"/proc/{pid}/status"))
    mounts = Mounts(pid)
    nothing = ("", [], [])
    checks = [
        ("runs as nightcomet",
         int(status["Uid"].split()[0]) == pwd.getpwnam("nightcomet").pw_uid),
        ("no capabilities", int(status["CapEff"], 16) == 0 and int(status["CapBnd"], 16) == 0),
        ("no new privileges", status["NoNewPrivs"].strip() == "1"),
        ("system call filter", status["Seccomp"].strip() == "2"),
    ]
    for space in ["user", "mnt", "ipc", "uts"]:
        own = os.readlink(f"/proc/{pid}/ns/{space}") != os.readlink(f"/proc/1/ns/{space}")
        checks.append((f"{space} namespace of its own", own))
    checks += [
        ("read-only system", "ro" in mounts["/"][1]),
        ("writable working folder", "rw" in mounts.get(f"{GAMES}/game", nothing)[1]),
        ("private /tmp", "systemd-private" in mounts.get("/tmp", nothing)[0]),
        ("private /dev", "ro" in mounts["/dev"][1]),
        ("no home folders", "/home" in mounts and "/root" in mounts),
        # Hidden under a mount, or missing from a /proc that shows processes only.
        ("no kernel log",
         "/proc/kmsg" in mounts or not os.path.exists(f"/proc/{pid}/root/proc/kmsg")),
        ("a /proc of its own with only its processes",
         {"hidepid=invisible", "subset=pid"} <= set(mounts["/proc"][2])),
    ]
    failed = [what for what, ok in checks if not ok]
    Check(not failed, f"the sandbox lacks: {', '.join(failed)}\n" +
          open(f"/proc/{pid}/mountinfo").read())
    print(f"sandbox: {', '.join(what for what, _ in checks)}: ok")


def CheckJoin():
    port, otherport = PORTS["game"]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as player, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as inbox:
        inbox.bind(("127.0.0.2", otherport))
        inbox.settimeout(1.0)
        player.bind(("127.0.0.2", 0))
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            player.sendto(JOIN_REQUEST, ("127.0.0.1", port))
            try:
                reply, _ = inbox.recvfrom(64)
            except socket.timeout:
                continue
            Check(reply == FIRST_SLOT_REPLY, f"join answered with {reply!r}")
            print("join from 127.0.0.2 answered with slot 0: ok")
            return
    raise CheckFailed("the game never answered a join")


def StartGame():
    Run("systemctl", "enable", "--now", Unit("game"))
    Check(Run("systemctl", "is-enabled", Unit("game")).strip() == "enabled", "game not enabled")
    Await("game to listen", lambda: "Listening on 27015" in Journal("game"))
    state = Show("game")
    Check(state["ActiveState"] == "active" and state["MainPID"] != 0,
          f"game is not running: {state}")
    CheckSandbox(state["MainPID"])
    CheckJoin()


class Watch:
    """Each game of the restart checks, polled until it has done what it must do."""

    def __init__(self):
        self.killed = {"crashy": [], "crashyold": []}  # the main PIDs killed, in turn
        self.failed = {}  # name: (when seen failed, its state then)

    def Poll(self, now):
        for name in ["noconfig", "clash", "crashy", "crashyold"]:
            state = Show(name)
            if state["ActiveState"] == "failed":
                self.failed.setdefault(name, (now, state))
            if name in self.killed and state["ActiveState"] == "active" and state["MainPID"]:
                self.Kill(name, state)
        return self.Done()

    def Kill(self, name, state):
        killed = self.killed[name]
        pid = state["MainPID"]
        # How long it has run, from when systemd started its main process (microseconds of the
        # same monotonic clock): timed from when a poll first saw it, each run would also last
        # the polls' own time, which a busy machine stretches, and crashyold's 6 starts might no
        # longer fit in its 60 s start limit. crashy's runs stay at least 2 s all the same.
        ran = time.monotonic() - state["ExecMainStartTimestampMonotonic"] / 1e6
        if len(killed) < KILLS and pid not in killed and ran >= RUN_BEFORE_KILL:
            Run("systemctl", "kill", "--kill-who=main", "--signal=SIGKILL", Unit(name))
            killed.append(pid)

    def Done(self):
        if "crashy" in self.failed:
            raise CheckFailed(f"crashy gave up: {self.failed['crashy'][1]}")
        crashy = Show("crashy")
        killed = self.killed["crashy"]
        restarted = (len(killed) == KILLS and crashy["NRestarts"] == KILLS and
                     crashy["ActiveState"] == "active" and crashy["MainPID"] not in killed)
        return restarted and all(name in self.failed for name in ["noconfig", "clash", "crashyold"])


def CheckRestarts():
    for name in ["noconfig", "clash", "crashy", "crashyold"]:
        Run("systemctl", "start", "--no-block", Unit(name))
    watch = Watch()
    Await(f"crashy killed {KILLS} times and started again, and the others failed",
          lambda: watch.Poll(time.monotonic()),
          deadline=KILLS * (RUN_BEFORE_KILL + RESTART_DELAY) + 2 * DEADLINE)
    print(f"crashy: killed {KILLS} times, each after {RUN_BEFORE_KILL:.0f} s, started again "
          "each time: ok")

    # name: (its main process's status or None, journal lines). A start limit that ends a unit
    # keeps the result of the run before, unless that run succeeded.
    expected = {
        "noconfig": (1, ["Cannot open svrcfg.ini"]),
        "clash": (0, ["bind failed: 10048", TOO_QUICKLY]),
        "crashyold": (None, [TOO_QUICKLY]),
    }
    for name, (status, lines) in expected.items():
        _, state = watch.failed[name]
        restarts = 0 if status == 1 else 5
        Check(state["NRestarts"] == restarts,
              f"{name} was started again {state['NRestarts']} times, not {restarts}: {state}")
        if status is not None:
            Check(state["ExecMainStatus"] == status,
                  f"{name} ended with status {state['ExecMainStatus']}, not {status}: {state}")
        journal = Journal(name)
        for line in lines:
            Check(line in journal, f"the journal of {name} lacks {line!r}:\n{journal}")
        print(f"{name}: failed after {restarts} new starts ({state['Result']}): ok")

    StopGame()

    # Nothing comes back: two restart delays past the last failure, every state is as it was.
    last = max(seen for seen, _ in watch.failed.values())
    time.sleep(max(0.0, last + 2 * RESTART_DELAY + 1 - time.monotonic()))
    for name, (_, then) in watch.failed.items():
        now = Show(name)
        Check(now["ActiveState"] == "failed" and now["NRestarts"] == then["NRestarts"],
              f"{name} did not stay down: {now}, when it failed {then}")
        said = subprocess.run(["systemctl", "is-failed", Unit(name)], capture_output=True,
                              text=True, timeout=DEADLINE).stdout.strip()
        Check(said == "failed", f"systemctl is-failed says {said!r} of {name}")
    Check(Show("game")["ActiveState"] == "inactive", "game came back after systemctl stop")
    print("noconfig, clash and crashyold stay failed; game stays stopped: ok")


def StopGame():
    Run("systemctl", "stop", Unit("game"))
    state = Show("game")
    Check(state["ActiveState"] == "inactive" and state["Result"] == "success",
          f"game did not end cleanly on systemctl stop: {state}")
    Await("the save on stop in the journal", lambda: "Dumping score records" in Journal("game"))
    scores = os.stat(os.path.join(GAMES, "game", "scores.bin"))
    Check(scores.st_uid == pwd.getpwnam("nightcomet").pw_uid, "scores.bin is not the game's")
    print("game: systemctl stop saved scores.bin and ended it cleanly: ok")


def main():
    try:
        AddGames()
        StartGame()
        CheckRestarts()
    except (CheckFailed, subprocess.SubprocessError) as error:
        print(f"FAILED: {error}")
        for name in PORTS:
            print(f"--- {Unit(name)}: {Show(name)}")
            print(Run("journalctl", "--no-pager", "--output=short-monotonic",
                      f"--unit={Unit(name)}"))
        return 1
    print("the units under systemd: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
