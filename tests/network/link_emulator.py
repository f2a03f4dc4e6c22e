#!/usr/bin/env python3
"""netem's loss, delay with jitter, duplication and reordering, in user space, for kernels
built without sch_netem (netns_test.py uses tc netem where the kernel has it).

Runs in the router namespace between the server and the players:

  iptables -A FORWARD -p udp -j NFQUEUE --queue-num N
  link_emulator.py --queue N --delay 20 --jitter 5 --loss 0.05 --duplicate 0.01 --reorder 0.05

Every forwarded UDP datagram, either way, comes here through the kernel's netfilter queue and is
treated as netem treats a packet (net/sched/sch_netem.c), each draw independent:
  - duplicated with --duplicate: a copy follows on its own draws (lost or not, its own delay),
    sent again through a raw socket (which bypasses the FORWARD rule, so it is not queued again);
  - lost with --loss, unless it was duplicated (then the one copy goes);
  - sent at once with --reorder (ahead of those waiting), otherwise after a delay drawn
    uniformly from delay +- jitter milliseconds (so packets overtake each other too).
It runs until SIGTERM or the end of its input, and prints one line of counts at the end.

The queue's protocol (nfnetlink_queue) is spoken directly over a netlink socket.
"""

import argparse
import heapq
import os
import random
import selectors
import signal
import socket
import struct
import sys
import time

NETLINK_NETFILTER = 12
NFNL_SUBSYS_QUEUE = 3
NFQNL_MSG_PACKET, NFQNL_MSG_VERDICT, NFQNL_MSG_CONFIG = 0, 1, 2
NFQA_CFG_CMD, NFQA_CFG_PARAMS, NFQA_CFG_QUEUE_MAXLEN = 1, 2, 3
NFQNL_CFG_CMD_BIND = 1
NFQNL_COPY_PACKET = 2
NFQA_PACKET_HDR, NFQA_VERDICT_HDR, NFQA_PAYLOAD = 1, 2, 10
NF_DROP, NF_ACCEPT = 0, 1
NLM_F_REQUEST, NLM_F_ACK = 1, 4
NLMSG_ERROR = 2
SO_RCVBUFFORCE = 33

NLMSG = struct.Struct("=IHHII")
NFGENMSG = struct.Struct("!BBH")
NLATTR = struct.Struct("=HH")


def attribute(kind, data):
    length = NLATTR.size + len(data)
    return NLATTR.pack(length, kind) + data + b"\0" * (-length % 4)


class Queue:
    def __init__(self, number):
        self.number = number
        self.sequence = 0
        self.socket = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_NETFILTER)
        self.socket.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20)
        self.socket.bind((0, 0))
        self.request(NFQNL_MSG_CONFIG, attribute(NFQA_CFG_CMD,
                                                 struct.pack("!BxH", NFQNL_CFG_CMD_BIND, 0)))
        self.request(NFQNL_MSG_CONFIG, attribute(NFQA_CFG_PARAMS,
                                                 struct.pack("!IB", 0xFFFF, NFQNL_COPY_PACKET)))
        self.request(NFQNL_MSG_CONFIG, attribute(NFQA_CFG_QUEUE_MAXLEN, struct.pack("!I", 8192)))

    def send(self, message_type, payload, flags=NLM_F_REQUEST):
        self.sequence += 1
        body = NFGENMSG.pack(socket.AF_UNSPEC, 0, self.number) + payload
        header = NLMSG.pack(NLMSG.size + len(body), (NFNL_SUBSYS_QUEUE << 8) | message_type,
                            flags, self.sequence, 0)
        self.socket.send(header + body)

    def request(self, message_type, payload):
        """A configuration message, answered by the kernel's acknowledgement or error."""
        self.send(message_type, payload, NLM_F_REQUEST | NLM_F_ACK)
        data = self.socket.recv(65536)
        length, kind, _, _, _ = NLMSG.unpack_from(data)
        if kind == NLMSG_ERROR:
            (error,) = struct.unpack_from("=i", data, NLMSG.size)
            if error != 0:
                raise OSError(-error, f"nfnetlink_queue configuration: {os.strerror(-error)}")

    def verdict(self, packet_id, verdict):
        self.send(NFQNL_MSG_VERDICT, attribute(NFQA_VERDICT_HDR,
                                               struct.pack("!II", verdict, packet_id)))

    def packets(self):
        """The (id, payload) of every packet in what one read gives."""
        try:
            data = self.socket.recv(1 << 20)
        except BlockingIOError:
            return
        offset = 0
        while offset + NLMSG.size <= len(data):
            length, kind, _, _, _ = NLMSG.unpack_from(data, offset)
            if length < NLMSG.size:
                break
            if kind == (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET:
                packet_id, payload = None, None
                position = offset + NLMSG.size + NFGENMSG.size
                end = offset + length
                while position + NLATTR.size <= end:
                    attribute_length, attribute_kind = NLATTR.unpack_from(data, position)
                    if attribute_length < NLATTR.size:
                        break
                    value = data[position + NLATTR.size:position + attribute_length]
                    attribute_kind &= 0x7FFF
                    if attribute_kind == NFQA_PACKET_HDR:
                        (packet_id,) = struct.unpack_from("!I", value)
                    elif attribute_kind == NFQA_PAYLOAD:
                        payload = bytes(value)
                    position += (attribute_length + 3) & ~3
                if packet_id is not None:
                    yield packet_id, payload
            offset += (length + 3) & ~3


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--queue", type=int, required=True)
    parser.add_argument("--delay", type=float, required=True, help="milliseconds")
    parser.add_argument("--jitter", type=float, default=0, help="milliseconds")
    parser.add_argument("--loss", type=float, default=0, help="probability")
    parser.add_argument("--duplicate", type=float, default=0, help="probability")
    parser.add_argument("--reorder", type=float, default=0, help="probability")
    args = parser.parse_args()

    queue = Queue(args.queue)
    queue.socket.setblocking(False)
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    rng = random.SystemRandom()
    waiting = []  # (time to send, tie-break, packet id or None, payload of a copy)
    order = 0
    counts = {"packets": 0, "lost": 0, "duplicated": 0, "reordered": 0, "copies_lost": 0}
    running = [True]
    signal.signal(signal.SIGTERM, lambda *_: running.__setitem__(0, False))
    selector = selectors.DefaultSelector()
    selector.register(queue.socket, selectors.EVENT_READ, "queue")
    selector.register(sys.stdin, selectors.EVENT_READ, "stdin")

    def delay():
        if rng.random() < args.reorder:
            counts["reordered"] += 1
            return 0.0
        return (args.delay + rng.uniform(-args.jitter, args.jitter)) / 1000

    print("ready", flush=True)
    while running[0]:
        timeout = None
        if waiting:
            timeout = max(0.0, waiting[0][0] - time.monotonic())
        for key, _ in selector.select(timeout):
            if key.data == "stdin":
                if sys.stdin.readline() == "":
                    running[0] = False
                continue
            for packet_id, payload in queue.packets():
                counts["packets"] += 1
                now = time.monotonic()
                duplicated = rng.random() < args.duplicate
                lost = rng.random() < args.loss
                if lost and not duplicated:
                    counts["lost"] += 1
                    queue.verdict(packet_id, NF_DROP)
                    continue
                order += 1
                heapq.heappush(waiting, (now + delay(), order, packet_id, None))
                if duplicated and not lost and payload is not None:
                    counts["duplicated"] += 1
                    if rng.random() < args.loss:
                        counts["copies_lost"] += 1
                    else:
                        order += 1
                        heapq.heappush(waiting, (now + delay(), order, None, payload))
        now = time.monotonic()
        while waiting and waiting[0][0] <= now:
            _, _, packet_id, copy = heapq.heappop(waiting)
            if packet_id is not None:
                queue.verdict(packet_id, NF_ACCEPT)
            else:
                destination = socket.inet_ntoa(copy[16:20])
                try:
                    raw.sendto(copy, (destination, 0))
                except OSError:
                    pass  # a copy the network cannot take is lost, as on a real link
    for _, _, packet_id, _ in waiting:
        if packet_id is not None:
            queue.verdict(packet_id, NF_ACCEPT)
    print(" ".join(f"{name} {value}" for name, value in counts.items()), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
