#!/usr/bin/env python3
"""The server over a real, shaped network link (as root):

  tests/network/netns_test.py --server build-test/netns/nightcomet-server

Three network namespaces of the test's own: the server's (10.200.0.1), a router's, and the
players' (one address a player, 10.200.1.2 to 10.200.1.9), joined by veth pairs. The server
runs in its namespace with `ip netns exec`; eight players (players.py) in theirs.

1. Shaped link. After the joins (made on the clean link: a join is not idempotent, so a
   duplicated or retried join would take a second slot), the router shapes each direction with
   loss, delay with jitter, duplication and reordering: tc netem where the kernel has it,
   otherwise link_emulator.py, the same model in user space. The players keep sending:
   - the server drops nobody (no drop notice, no "disconnected" line);
   - the relay loss is what two crossings of the link lose, within five standard deviations
     of the sample (the relays of one packet share its way up, which the variance counts);
   - the median latency is that of the two delays (computed from netem's uniform jitter and
     its reordering, which sends a packet at once), allowing for the machine's own scheduling,
     which only adds; no more relays beat the delays than reordering lets through;
   - duplicates and reordered relays arrive (netem did shape the link).
2. Unreachable player, on the clean link: player 7's address is removed from the players'
   namespace, which answers what the server still sends there with ICMP host unreachable.
   The other seven lose nothing (1% allowed for a busy machine), the server drops player 7
   alone, and it keeps running until SIGTERM, which it answers with its last save.

Every wait is bounded; the namespaces and processes go away at the end, also on failure.
"""

import argparse
import json
import selectors
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUFFIX = str(os.getpid())
SERVER_NS, LINK_NS, PLAYER_NS = (f"nc{role}{SUFFIX}" for role in ("srv", "link", "ply"))
SERVER_DEV, LINK_SERVER_DEV, LINK_PLAYER_DEV, PLAYER_DEV = (
    f"nc{end}{SUFFIX}" for end in ("s", "a", "b", "p"))
SERVER_ADDRESS, LINK_SERVER_ADDRESS = "10.200.0.1", "10.200.0.254"
LINK_PLAYER_ADDRESS, PLAYER_HOST_ADDRESS = "10.200.1.1", "10.200.1.254"
PREFIX = 24
PLAYER_ADDRESSES = [f"10.200.1.{2 + n}" for n in range(8)]
PORT, OTHER_PORT = 27015, 27016
QUEUE = 7

# What the link is told, each way. netem's jitter without a distribution is uniform over
# delay +- jitter; a reordered packet is sent at once, without the delay.
DELAY_MS, JITTER_MS = 20.0, 5.0
LOSS, DUPLICATE, REORDER = 0.05, 0.01, 0.05
NETEM = (f"delay {DELAY_MS:g}ms {JITTER_MS:g}ms loss {LOSS * 100:g}% "
         f"duplicate {DUPLICATE * 100:g}% reorder {REORDER * 100:g}%")
RATE, SECONDS = 30, 20
# Latency: nothing can come faster than the link lets it, so the lower bounds are tight; the
# machine's own work (the server waiting for a core on a busy machine, the players, the
# user-space link where it stands in for netem) only adds, so the upper bound leaves room.
LATENCY_SLACK_BELOW_MS, LATENCY_SLACK_ABOVE_MS = 2.0, 15.0

# The players and the user-space link sleep until a packet or a timer wakes them; a real-time
# priority makes them wake on time on a busy machine, so that they measure the link, not the
# machine's other work. (The server keeps the ordinary priority: its latency is measured.)
REALTIME = ["chrt", "--fifo", "10"]

processes = []


def log(text):
    print(text, flush=True)


def sh(*command, namespace=None, check=True):
    if namespace:
        command = ("ip", "netns", "exec", namespace, *command)
    result = subprocess.run(command, capture_output=True, text=True, timeout=60)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(command)}: {result.stderr.strip()}")
    return result


def expect(condition, message):
    if not condition:
        raise AssertionError(message)


def set_up():
    """server | SERVER_DEV -- LINK_SERVER_DEV | router | LINK_PLAYER_DEV -- PLAYER_DEV | players"""
    for namespace in (SERVER_NS, LINK_NS, PLAYER_NS):
        sh("ip", "netns", "add", namespace)
        sh("ip", "link", "set", "lo", "up", namespace=namespace)
    sh("ip", "link", "add", SERVER_DEV, "netns", SERVER_NS, "type", "veth", "peer", "name",
       LINK_SERVER_DEV, "netns", LINK_NS)
    sh("ip", "link", "add", PLAYER_DEV, "netns", PLAYER_NS, "type", "veth", "peer", "name",
       LINK_PLAYER_DEV, "netns", LINK_NS)
    addresses = [(SERVER_NS, SERVER_DEV, SERVER_ADDRESS), (LINK_NS, LINK_SERVER_DEV,
                 LINK_SERVER_ADDRESS), (LINK_NS, LINK_PLAYER_DEV, LINK_PLAYER_ADDRESS),
                 (PLAYER_NS, PLAYER_DEV, PLAYER_HOST_ADDRESS)]
    # The players' host address comes first, so that it stays the primary one when a
    # player's address is removed.
    addresses += [(PLAYER_NS, PLAYER_DEV, address) for address in PLAYER_ADDRESSES]
    for namespace, device, address in addresses:
        sh("ip", "address", "add", f"{address}/{PREFIX}", "dev", device, namespace=namespace)
    for namespace, device in ((SERVER_NS, SERVER_DEV), (LINK_NS, LINK_SERVER_DEV),
                              (LINK_NS, LINK_PLAYER_DEV), (PLAYER_NS, PLAYER_DEV)):
        sh("ip", "link", "set", device, "up", namespace=namespace)
    sh("ip", "route", "add", "default", "via", LINK_SERVER_ADDRESS, namespace=SERVER_NS)
    sh("ip", "route", "add", "default", "via", LINK_PLAYER_ADDRESS, namespace=PLAYER_NS)
    sh("sysctl", "-qw", "net.ipv4.ip_forward=1", namespace=LINK_NS)
    # Forwarding makes the players' side answer for an address it no longer has with ICMP host
    # unreachable (an unreachable route), as a router in front of a lost host does.
    sh("sysctl", "-qw", "net.ipv4.ip_forward=1", namespace=PLAYER_NS)


def tear_down():
    for process in processes:
        if process.poll() is None:
            process.kill()
            process.wait(timeout=10)
    for namespace in (SERVER_NS, LINK_NS, PLAYER_NS):
        sh("ip", "netns", "del", namespace, check=False)


def icmp_in_dest_unreachs(namespace):
    lines = [line.split() for line in sh("cat", "/proc/net/snmp", namespace=namespace)
             .stdout.splitlines() if line.startswith("Icmp:")]
    return int(lines[1][lines[0].index("InDestUnreachs")])


class Shaper:
    """The router shapes both directions: with tc netem on its two links where the kernel has
    sch_netem, otherwise with link_emulator.py (the same model in user space, fed by a
    netfilter queue on the router's FORWARD chain)."""

    def __init__(self):
        self.emulator = None
        devices = (LINK_SERVER_DEV, LINK_PLAYER_DEV)
        result = sh("tc", "qdisc", "add", "dev", devices[0], "root", "netem", *NETEM.split(),
                    namespace=LINK_NS, check=False)
        if result.returncode == 0:
            sh("tc", "qdisc", "add", "dev", devices[1], "root", "netem", *NETEM.split(),
               namespace=LINK_NS)
            self.kind = "tc netem"
            return
        self.kind = f"link_emulator.py (tc netem: {result.stderr.strip()})"
        self.emulator = subprocess.Popen(
            ["ip", "netns", "exec", LINK_NS, *REALTIME, sys.executable,
             os.path.join(HERE, "link_emulator.py"), "--queue", str(QUEUE), "--delay",
             str(DELAY_MS), "--jitter", str(JITTER_MS), "--loss", str(LOSS), "--duplicate",
             str(DUPLICATE), "--reorder", str(REORDER)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        processes.append(self.emulator)
        expect(self.emulator.stdout.readline().strip() == "ready", "link_emulator.py failed")
        sh("iptables", "-A", "FORWARD", "-p", "udp", "-j", "NFQUEUE", "--queue-num", str(QUEUE),
           namespace=LINK_NS)

    def remove(self):
        if self.emulator is None:
            for device in (LINK_SERVER_DEV, LINK_PLAYER_DEV):
                sh("tc", "qdisc", "del", "dev", device, "root", namespace=LINK_NS)
            return ""
        sh("iptables", "-D", "FORWARD", "-p", "udp", "-j", "NFQUEUE", "--queue-num", str(QUEUE),
           namespace=LINK_NS)
        counts, _ = self.emulator.communicate(timeout=30)
        expect(self.emulator.returncode == 0, "link_emulator.py failed")
        return counts.strip()


class Server:
    def __init__(self, binary, folder):
        with open(os.path.join(folder, "svrcfg.ini"), "w") as file:
            file.write(f"port= {PORT}\notherport= {OTHER_PORT}\n")
        self.log_path = os.path.join(folder, "server.log")
        self.log_file = open(self.log_path, "w")
        self.process = subprocess.Popen(["ip", "netns", "exec", SERVER_NS, binary], cwd=folder,
                                        stdin=subprocess.DEVNULL, stdout=self.log_file,
                                        stderr=subprocess.STDOUT)
        processes.append(self.process)
        deadline = time.monotonic() + 30
        while f"Listening on {PORT}" not in self.output():
            expect(self.process.poll() is None, f"the server ended: {self.output()}")
            expect(time.monotonic() < deadline, "the server did not start listening in 30 s")
            time.sleep(0.1)

    def output(self):
        with open(self.log_path) as file:
            return file.read()

    def stop(self):
        expect(self.process.poll() is None, f"the server ended on its own:\n{self.output()}")
        self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=30)
        self.log_file.close()
        output = self.output()
        expect(status == -signal.SIGTERM and output.rstrip().endswith("Dumping score records"),
               f"the server ended with status {status} and the log:\n{output}")
        return output


class Players:
    def __init__(self, *extra):
        command = ["ip", "netns", "exec", PLAYER_NS, *REALTIME, sys.executable,
                   os.path.join(HERE, "players.py"), "--server", SERVER_ADDRESS, "--port",
                   str(PORT), "--otherport", str(OTHER_PORT), "--device", PLAYER_DEV,
                   "--prefix", str(PREFIX), "--rate", str(RATE), *extra]
        for address in PLAYER_ADDRESSES:
            command += ["--address", address]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        processes.append(self.process)

    def line(self, timeout):
        # The players print each line at once; a wait longer than the run means they hung.
        deadline = time.monotonic() + timeout
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            while time.monotonic() < deadline:
                if selector.select(deadline - time.monotonic()):
                    line = self.process.stdout.readline()
                    expect(line != "", f"the players ended ({self.process.poll()})")
                    return line.strip()
        raise AssertionError(f"no word from the players in {timeout} s")

    def tell(self, word):
        self.process.stdin.write(word + "\n")
        self.process.stdin.flush()

    def finish(self):
        self.tell("stop")
        self.process.stdin.close()
        expect(self.process.wait(timeout=30) == 0, "the players failed")


def joined(players):
    line = players.line(60)
    expect(line.startswith("joined "), f"joins failed: {line}")
    slots = [int(slot) for slot in line.split()[1:]]
    expect(sorted(slots) == list(range(8)), f"slots {slots}")
    return slots


def expected_latency(fraction):
    """The relay latency (ms) over both crossings that `fraction` of the relays beat, and the
    share of relays faster than two minimum delays, from netem's settings: each crossing takes
    0 ms with the reordering's probability and otherwise a uniform delay +- jitter."""
    low, high = DELAY_MS - JITTER_MS, DELAY_MS + JITTER_MS

    def uniform_cdf(x):
        return min(1.0, max(0.0, (x - low) / (high - low)))

    def triangle_cdf(x):  # the sum of two such uniform delays
        a, b = 2 * low, 2 * high
        middle = (a + b) / 2
        if x <= a:
            return 0.0
        if x >= b:
            return 1.0
        if x <= middle:
            return 2 * ((x - a) / (b - a)) ** 2
        return 1 - 2 * ((b - x) / (b - a)) ** 2

    def cdf(x):
        both = (1 - REORDER) ** 2
        one = 2 * REORDER * (1 - REORDER)
        return REORDER ** 2 * (x >= 0) + one * uniform_cdf(x) + both * triangle_cdf(x)

    lo, hi = 0.0, 2 * high
    for _ in range(60):
        middle = (lo + hi) / 2
        lo, hi = (middle, hi) if cdf(middle) < fraction else (lo, middle)
    return lo, cdf(2 * low - 1e-9)


def drop_counters():
    """Where the machine itself dropped datagrams: UDP receive buffers in the server's and the
    players' namespaces, and the router's netfilter queue (full, or given up on)."""
    counters = {}
    for name, namespace in (("server", SERVER_NS), ("players", PLAYER_NS)):
        lines = [line.split() for line in sh("cat", "/proc/net/snmp", namespace=namespace)
                 .stdout.splitlines() if line.startswith("Udp:")]
        counters[f"{name} udp RcvbufErrors"] = int(lines[1][lines[0].index("RcvbufErrors")])
    queues = sh("cat", "/proc/net/netfilter/nfnetlink_queue", namespace=LINK_NS,
                check=False).stdout.split()
    if len(queues) >= 7:
        counters["queue dropped"] = int(queues[5]) + int(queues[6])
    return counters


def check_shaped_link(binary, folder):
    log(f"== shaped link: netem {NETEM}, each way; 8 players x {RATE}/s for {SECONDS} s")
    server = Server(binary, folder)
    fast_limit = 2 * (DELAY_MS - JITTER_MS)
    players = Players("--seconds", str(SECONDS), "--below", f"{fast_limit:g}")
    joined(players)
    shaper = Shaper()
    log(f"shaped by {shaper.kind}")
    players.tell("go")
    report = json.loads(players.line(SECONDS + 120))
    output = server.stop()
    players.finish()
    log(f"datagrams the machine dropped: {drop_counters()}")
    counts = shaper.remove()
    if counts:
        log(f"link_emulator.py: {counts}")

    sent = sum(report["sent"])
    received = sum(map(sum, report["unique"]))
    loss = 1 - received / (8 * sent)
    # netem draws duplication before loss: a lost packet that was to be duplicated still goes
    # once, so one crossing loses LOSS * (1 - DUPLICATE); a relay crosses twice.
    one_way = LOSS * (1 - DUPLICATE)
    up = down = 1 - one_way
    expected_loss = 1 - up * down
    # Each packet sent gives 8 relays that share its way up: the variance of the share
    # received, a packet at a time, is up * (down(1-down)/8 + down^2) - (up*down)^2.
    variance = up * (down * (1 - down) / 8 + down ** 2) - (up * down) ** 2
    tolerance = 5 * math.sqrt(variance / sent)
    p25, p50 = report["latency_ms"]["25"], report["latency_ms"]["50"]
    median, fast_share = expected_latency(0.5)
    # The lower tail is checked at a quarter, not a tenth: about a tenth of the relays skip a
    # crossing's delay (reordering), so the tenth percentile sits on the edge between them and
    # the rest and jumps by 5 ms or more with the luck of the draw.
    quarter, _ = expected_latency(0.25)
    fast = report["fraction_below_ms"][f"{fast_limit:g}"]
    fast_tolerance = 5 * math.sqrt(fast_share * (1 - fast_share) / sent)
    log(f"sent {sent}, relays {received} of {8 * sent}: loss {loss:.4f} "
        f"(netem: {expected_loss:.4f} +- {tolerance:.4f})")
    log(f"latency ms: {report['latency_ms']} (netem: median {median:.2f}, p25 {quarter:.2f}, "
        f"{fast_share:.4f} below {fast_limit:g} ms; measured {fast:.4f})")
    log(f"duplicates {report['duplicates']}, reordered {report['reordered']}")

    notices = sum(map(sum, report["drop_notices"]))
    expect(notices == 0 and "disconnected" not in output,
           f"the server dropped players who kept sending: {notices} drop notices, log:\n"
           f"{output}")
    expect(abs(loss - expected_loss) <= tolerance,
           f"relay loss {loss:.4f}, netem gives {expected_loss:.4f} +- {tolerance:.4f}")
    expect(median - LATENCY_SLACK_BELOW_MS <= p50 <= median + LATENCY_SLACK_ABOVE_MS,
           f"median latency {p50:.2f} ms, netem gives {median:.2f} ms")
    expect(p25 >= quarter - LATENCY_SLACK_BELOW_MS,
           f"a quarter of the relays took less than {p25:.2f} ms, netem gives {quarter:.2f} ms")
    expect(fast <= fast_share + fast_tolerance,
           f"{fast:.4f} of the relays under {fast_limit:g} ms, more than reordering gives "
           f"({fast_share:.4f} + {fast_tolerance:.4f})")
    expect(report["duplicates"] > 0 and report["reordered"] > 0,
           "no duplicate or reordered relay arrived: the link was not shaped")


def check_unreachable_player(binary, folder):
    cut = 7
    log(f"== unreachable player: player {cut}'s address goes away 3 s into a 10 s game")
    server = Server(binary, folder)
    players = Players("--seconds", "10", "--cut-player", str(cut), "--cut-after", "3")
    slots = joined(players)
    icmp_before = icmp_in_dest_unreachs(SERVER_NS)
    players.tell("go")
    report = json.loads(players.line(10 + 120))
    icmp = icmp_in_dest_unreachs(SERVER_NS) - icmp_before
    output = server.stop()
    players.finish()

    after = report["after_cut"]
    healthy = after["healthy"]
    log(f"after the cut: relays among the other players {after['received']} of "
        f"{after['expected']}; ICMP destination unreachable back at the server: {icmp}")
    expect(healthy == [n for n in range(8) if n != cut], f"healthy players {healthy}")
    expect(icmp > 0,
           "no ICMP unreachable went back to the server: the fault was not made")
    # A clean link loses nothing; the 1% is for a socket buffer that a busy machine lets fill.
    expect(after["expected"] > 0 and after["received"] >= 0.99 * after["expected"],
           f"the other players lost relays: {after['received']} of {after['expected']}")
    dropped = re.findall(r"Player (\d+) disconnected", output)
    expect(dropped == [str(slots[cut])],
           f"the server should drop slot {slots[cut]} alone; log:\n{output}")
    for player in healthy:
        notices = report["drop_notices"][player]
        expect(notices[slots[cut]] >= 1 and sum(notices) == notices[slots[cut]],
               f"player {player} had the drop notices {notices}")
    expect("failed" not in output, f"the server reported a failure:\n{output}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", required=True, help="the nightcomet-server to test")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("netns_test.py runs as root (it makes network namespaces)")
    for tool in ("ip", "tc", "sysctl"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing")
    binary = os.path.abspath(args.server)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    started = time.monotonic()
    try:
        set_up()
        with tempfile.TemporaryDirectory() as folder:
            check_shaped_link(binary, folder)
        with tempfile.TemporaryDirectory() as folder:
            check_unreachable_player(binary, folder)
    finally:
        tear_down()
    log(f"netns test passed in {time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    main()
