#!/usr/bin/env python3
"""Eight players on addresses of their own, for the network namespace test (netns_test.py).

Runs inside the players' namespace (`ip netns exec NS players.py ...`), where every address
given with --address is on the link to the server. Each player has one UDP socket bound to its
address at the otherport: it sends its join and state packets from there and receives its join
reply and every relay there, as the server sends them.

It talks with the test on standard input and output, one line each way, so that the test can
change the link between the steps without guessing at times:

  1. joins every player once (a join is not idempotent: a second request gets a second slot),
     prints `joined SLOTS`, and goes on sending, not counted, until `go`, so that nobody falls
     silent while the test changes the link;
  2. plays for --seconds: each player sends --rate state packets a second, each carrying the
     sender, a sequence number and the send time in bytes 0-12 (the server reads only byte 15,
     left 0: no kill); with --cut-player N --cut-after S it takes player N's host off the link
     S seconds in (see cut_player);
  3. waits --drain milliseconds for the last relays, prints one line of JSON with what came
     back (see report), and goes on sending, no longer counted, so that nobody falls silent
     while the test stops the server; it ends at `stop` or at the end of its input.
"""

import argparse
import json
import selectors
import socket
import struct
import subprocess
import sys
import time

PACKET = struct.Struct("<BIQ2xB")  # sender, sequence, send time (ns), 2 spare bytes, flags
JOIN_REQUEST = b"NIGHTCOMET\0"
FLAG_COUNTED = 0  # byte 13 (first spare byte) is 1 for packets sent outside the measurement


def icmp_out_dest_unreachs():
    with open("/proc/net/snmp") as file:
        lines = [line.split() for line in file if line.startswith("Icmp:")]
    header, values = lines[0], lines[1]
    return int(values[header.index("OutDestUnreachs")])


def percentile(sorted_values, fraction):
    if not sorted_values:
        return None
    return sorted_values[min(len(sorted_values) - 1, int(fraction * len(sorted_values)))]


class Players:
    def __init__(self, args):
        self.args = args
        self.count = len(args.address)
        self.sockets = []
        for address in args.address:
            handle = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            handle.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            handle.bind((address, args.otherport))
            handle.setblocking(False)
            self.sockets.append(handle)
        self.server = (args.server, args.port)
        self.slots = [None] * self.count
        self.selector = selectors.DefaultSelector()
        for index, handle in enumerate(self.sockets):
            self.selector.register(handle, selectors.EVENT_READ, index)
        self.selector.register(sys.stdin, selectors.EVENT_READ, "stdin")
        self.stdin_lines = []
        self.stdin_open = True
        self.alive = [True] * self.count
        self.sent = [0] * self.count
        self.sent_after_cut = [0] * self.count
        self.first_seq_after_cut = [None] * self.count
        # seen[r][s]: the sequence numbers of sender s that receiver r has had.
        self.seen = [[set() for _ in range(self.count)] for _ in range(self.count)]
        self.highest = [[-1] * self.count for _ in range(self.count)]
        self.latencies_ms = []
        self.duplicates = 0
        self.reordered = 0
        self.drop_notices = [[0] * 8 for _ in range(self.count)]
        self.counting = False
        self.cut_at = None
        self.icmp_before_cut = None
        self.next_send = None
        self.play_start = None

    def read_stdin(self):
        line = sys.stdin.readline()
        if line == "":
            self.stdin_open = False
            self.selector.unregister(sys.stdin)
        else:
            self.stdin_lines.append(line.strip())

    def pump(self, timeout):
        for key, _ in self.selector.select(timeout):
            if key.data == "stdin":
                self.read_stdin()
            else:
                self.receive(key.data)

    def receive(self, receiver):
        handle = self.sockets[receiver]
        while True:
            try:
                data = handle.recv(64)
            except BlockingIOError:
                return
            except OSError:
                return  # an error queued on the socket (ICMP): nothing to read
            now = time.monotonic_ns()
            if len(data) == 4:
                self.slots[receiver] = int.from_bytes(data, "little")
                continue
            if len(data) != 16:
                continue
            sender, sequence, sent_ns, flags = PACKET.unpack(data)
            if flags != 0:
                # The server's notice that a slot was dropped: byte 15 is d * 36 + 2.
                if flags % 36 == 2 and flags // 36 < 8:
                    self.drop_notices[receiver][flags // 36] += 1
                continue
            if data[13] != FLAG_COUNTED or not self.counting or sender >= self.count:
                continue
            seen = self.seen[receiver][sender]
            if sequence in seen:
                self.duplicates += 1
                continue
            seen.add(sequence)
            if sequence < self.highest[receiver][sender]:
                self.reordered += 1
            else:
                self.highest[receiver][sender] = sequence
            self.latencies_ms.append((now - sent_ns) / 1e6)

    def join(self):
        for index, handle in enumerate(self.sockets):
            handle.sendto(JOIN_REQUEST, self.server)
            deadline = time.monotonic() + self.args.join_timeout
            while self.slots[index] is None and time.monotonic() < deadline:
                self.pump(0.05)
            if self.slots[index] is None:
                return False
        return True

    def send(self, index, counted):
        if not self.alive[index]:
            return
        sequence = self.sent[index]
        packet = bytearray(PACKET.pack(index, sequence, time.monotonic_ns(), 0))
        packet[13] = FLAG_COUNTED if counted else 1
        try:
            self.sockets[index].sendto(bytes(packet), self.server)
        except OSError:
            return  # the player's host is off the link
        if counted:
            self.sent[index] += 1
            if self.cut_at is not None:
                if self.first_seq_after_cut[index] is None:
                    self.first_seq_after_cut[index] = sequence
                self.sent_after_cut[index] += 1

    def cut_player(self, index):
        """Takes the player's host off the link: its address is removed, and what the server
        still sends to it meets an unreachable route, answered with ICMP host unreachable
        (this namespace forwards, so it answers for addresses that are not its own)."""
        address = self.args.address[index]
        self.icmp_before_cut = icmp_out_dest_unreachs()
        subprocess.run(["ip", "address", "del", f"{address}/{self.args.prefix}", "dev",
                        self.args.device], check=True)
        subprocess.run(["ip", "route", "add", "unreachable", f"{address}/32"], check=True)
        self.alive[index] = False
        self.cut_at = time.monotonic()

    def play(self, until, counted, word="stop"):
        """Sends until the monotonic time `until`, or with None until the line `word` or end of
        input."""
        period = 1.0 / self.args.rate
        if self.next_send is None:
            # Players spread over the period, so that the sends do not come in bursts.
            start = time.monotonic()
            self.play_start = start
            self.next_send = [start + period * index / self.count for index in range(self.count)]
        while True:
            now = time.monotonic()
            if until is not None and now >= until:
                return
            if until is None and (word in self.stdin_lines or not self.stdin_open):
                return
            if (counted and self.args.cut_player is not None and self.cut_at is None and
                    now - self.play_start >= self.args.cut_after):
                self.cut_player(self.args.cut_player)
            for index in range(self.count):
                if self.next_send[index] <= now:
                    self.send(index, counted)
                    self.next_send[index] += period
                    if self.next_send[index] < now:  # fell behind (a loaded machine): go on
                        self.next_send[index] = now + period
            self.pump(max(0.0, min(self.next_send) - time.monotonic()))

    def report(self):
        healthy = [i for i in range(self.count) if self.alive[i]]
        unique = [[len(self.seen[r][s]) for s in range(self.count)] for r in range(self.count)]
        after_cut = None
        if self.cut_at is not None:
            received = sum(1 for r in healthy for s in healthy
                           for sequence in self.seen[r][s]
                           if sequence >= self.first_seq_after_cut[s])
            after_cut = {
                "healthy": healthy,
                "expected": sum(self.sent_after_cut[s] for s in healthy) * len(healthy),
                "received": received,
                "icmp_out_dest_unreachs": icmp_out_dest_unreachs() - self.icmp_before_cut,
            }
        latencies = sorted(self.latencies_ms)
        return {
            "slots": self.slots,
            "sent": self.sent,
            "unique": unique,
            "duplicates": self.duplicates,
            "reordered": self.reordered,
            "latency_samples": len(latencies),
            "latency_ms": {str(p): percentile(latencies, p / 100) for p in (1, 10, 25, 50, 90, 99)},
            "fraction_below_ms": {
                f"{limit:g}": sum(1 for value in latencies if value < limit) /
                max(1, len(latencies)) for limit in self.args.below},
            "drop_notices": self.drop_notices,
            "after_cut": after_cut,
        }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--otherport", type=int, required=True)
    parser.add_argument("--address", action="append", required=True,
                        help="a player's address (repeat: one a player)")
    parser.add_argument("--device", required=True, help="the link the addresses are on")
    parser.add_argument("--prefix", type=int, required=True, help="their prefix length")
    parser.add_argument("--rate", type=float, default=30)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--drain", type=float, default=1500, help="milliseconds")
    parser.add_argument("--join-timeout", type=float, default=10)
    parser.add_argument("--cut-player", type=int)
    parser.add_argument("--cut-after", type=float, default=3)
    parser.add_argument("--below", type=float, action="append", default=[],
                        help="report the fraction of latencies below this many ms (repeat)")
    args = parser.parse_args()

    players = Players(args)
    if not players.join():
        print(json.dumps({"error": f"joins unanswered: slots {players.slots}"}), flush=True)
        return 1
    print("joined " + " ".join(str(slot) for slot in players.slots), flush=True)
    # Not counted, until the test has changed the link (seconds on a busy machine, longer than
    # the server waits for a silent player); the counted play starts its own schedule, and the
    # time of a cut, at `go`.
    players.play(None, counted=False, word="go")
    if "go" not in players.stdin_lines:
        return 1
    players.next_send = None
    players.counting = True
    players.play(time.monotonic() + args.seconds, counted=True)
    # Still sending, no longer counted, while the last counted relays come in.
    players.play(time.monotonic() + args.drain / 1000, counted=False)
    players.counting = False
    print(json.dumps(players.report()), flush=True)
    players.play(None, counted=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
