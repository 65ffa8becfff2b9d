"""Net filters on a back end: their place in the chain, their errors, and the dump filter's capture file, which
tcpdump must read. Two Unix datagram back ends share a hub; the test sends and receives on their far ends.
"""

import os
import re
import shutil
import socket
import struct
import subprocess

import pytest

from harness import Vm
from harness.channels import TIMEOUT, ZmpError
from harness.packets import ACK, CLIENT, FIN, GUEST, SYN, ipv4_frame, tcp_fields, tcp_frame
from harness.waiting import receive


class Relay:
    def __init__(self, tmp_path, *extra):
        self.sockets = []
        options = []
        for n in range(2):
            here, there = tmp_path / f"test{n}", tmp_path / f"zova{n}"
            peer = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            peer.bind(str(here))
            peer.settimeout(TIMEOUT)
            self.sockets.append((peer, str(there)))
            options.append(f"-netdev dgram,id=d{n},local.type=unix,local.path={there},"
                           f"remote.type=unix,remote.path={here} -netdev hubport,id=h{n},hubid=0,netdev=d{n}")
        self.vm = Vm("-M none", *options, *extra)

    def send(self, n, data):
        peer, there = self.sockets[n]
        peer.sendto(data, there)

    def recv(self, n):
        return receive(self.sockets[n][0])

    def close(self):
        self.vm.close()
        for peer, _ in self.sockets:
            peer.close()


@pytest.fixture
def relay(tmp_path):
    node = Relay(tmp_path)
    yield node
    node.close()


def read_pcap(path):
    data = path.read_bytes()
    magic, major, minor, zone, accuracy, snaplen, linktype = struct.unpack("<IHHiIII", data[:24])
    assert (magic, major, minor, zone, accuracy, linktype) == (0xA1B2C3D4, 2, 4, 0, 0, 1)
    records, at = [], 24
    while at < len(data):
        seconds, micros, caplen, length = struct.unpack("<IIII", data[at:at + 16])
        assert micros < 1000000
        records.append((data[at + 16:at + 16 + caplen], length))
        at += 16 + caplen
    return snaplen, records


def add_filter(vm, kind, name, **properties):
    vm.zmp("object-add", {"zom-type": kind, "id": name, **properties})


def test_dump_filter_captures_both_directions_for_tcpdump(relay, tmp_path):
    capture = tmp_path / "dump.pcap"
    add_filter(relay.vm, "filter-dump", "f0", netdev="d0", file=str(capture), maxlen=1000)
    frames = [b"\x02" * 6 + b"\x04" * 6 + b"\x88\xb5" + bytes([n]) * size for n, size in enumerate([46, 100, 1500])]
    for data in frames:
        relay.send(0, data)
        assert relay.recv(1) == data
        relay.send(1, data)
        assert relay.recv(0) == data
    snaplen, records = read_pcap(capture)
    assert snaplen == 1000
    expected = []
    for data in frames:
        expected += [(data[:1000], len(data))] * 2
    assert records == expected
    if shutil.which("tcpdump"):
        listing = subprocess.run(["tcpdump", "-nn", "-e", "-r", str(capture)], capture_output=True, text=True,
                                 check=True, timeout=TIMEOUT).stdout
        assert len([line for line in listing.splitlines() if not line.startswith("\t")]) == 6
        assert "ethertype Unknown (0x88b5)" in listing
    # Deleting the filter closes the file; traffic goes on without it.
    relay.vm.zmp("object-del", id="f0")
    relay.send(0, frames[0])
    assert relay.recv(1) == frames[0]
    assert len(read_pcap(capture)[1]) == 6


def test_dump_filter_into_a_descriptor_set(relay, tmp_path):
    capture = tmp_path / "passed.pcap"
    writer = os.open(capture, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        fdset = relay.vm.zmp.request({"execute": "add-fd"}, fds=[writer])["return"]["fdset-id"]
    finally:
        os.close(writer)
    add_filter(relay.vm, "filter-dump", "f0", netdev="d0", file=f"/dev/fdset/{fdset}")
    relay.send(0, b"through-a-set")
    assert relay.recv(1) == b"through-a-set"
    assert [r[0] for r in read_pcap(capture)[1]] == [b"through-a-set"]


def test_filter_chain_positions_and_errors(relay, tmp_path):
    vm = relay.vm
    add_filter(vm, "filter-dump", "a", netdev="d0", file=str(tmp_path / "a"))
    add_filter(vm, "filter-dump", "b", netdev="d0", file=str(tmp_path / "b"))
    add_filter(vm, "filter-dump", "c", netdev="d0", file=str(tmp_path / "c"), position="id=b", insert="before")
    add_filter(vm, "filter-dump", "r", netdev="d0", file=str(tmp_path / "r"), queue="rx")
    add_filter(vm, "filter-dump", "t", netdev="d0", file=str(tmp_path / "t"), queue="tx", position="head")
    add_filter(vm, "filter-dump", "off", netdev="d0", file=str(tmp_path / "off"), status="off")
    add_filter(vm, "filter-dump", "other", netdev="d1", file=str(tmp_path / "other"))
    relay.send(0, b"from-far-end-0")
    assert relay.recv(1) == b"from-far-end-0"
    # What d0 sends is "tx" on its chain; "rx" filters do not see it, a switched-off filter sees nothing.
    seen = {name: [r[0] for r in read_pcap(tmp_path / name)[1]] for name in ["a", "b", "c", "r", "t", "off"]}
    assert seen == {"a": [b"from-far-end-0"], "b": [b"from-far-end-0"], "c": [b"from-far-end-0"], "r": [],
                    "t": [b"from-far-end-0"], "off": []}
    # The human monitor lists each chain head to tail, every filter with its properties.
    listing = vm.zmp.human("info network")
    chain = re.findall(r"^  - (\w+): type=filter-dump,file=[^,]*,maxlen=65536,netdev=(d\d),queue=(\w+),status=(\w+),",
                       listing, re.M)
    assert chain.count(("other", "d1", "all", "on")) == 1
    assert [entry for entry in chain if entry[1] == "d0"] == [
        ("t", "d0", "tx", "on"), ("a", "d0", "all", "on"), ("c", "d0", "all", "on"), ("b", "d0", "all", "on"),
        ("r", "d0", "rx", "on"), ("off", "d0", "all", "off")]
    assert listing.count("filters:\n") == 2

    errors = [
        ({"netdev": "nothing", "file": "x"}, "Parameter 'netdev' expects a network backend id"),
        ({"netdev": "d0", "file": ""}, "dump filter needs 'file' property set!"),
        ({"netdev": "d0", "file": str(tmp_path / "x"), "position": "middle"},
         "Parameter 'position' expects 'head', 'tail' or 'id=<id>'"),
        ({"netdev": "d0", "file": str(tmp_path / "x"), "position": "id=none"}, "filter 'none' not found"),
        ({"netdev": "d0", "file": str(tmp_path / "x"), "position": "id=other"},
         "filter 'other' belongs to a different netdev"),
        ({"netdev": "d0", "file": str(tmp_path / "x"), "status": "maybe"},
         "Invalid value for netfilter status, should be 'on' or 'off'"),
        ({"netdev": "d0", "file": str(tmp_path / "x"), "maxlen": 0}, "doesn't take value '0'"),
        ({"netdev": "d0", "file": "/nonexistent/dump"}, "net dump: can't open /nonexistent/dump"),
    ]
    for properties, message in errors:
        with pytest.raises(ZmpError) as failure:
            add_filter(vm, "filter-dump", "bad", **properties)
        assert message in str(failure.value)
    # Deleting the back end takes its filters with it; the hub goes on.
    vm.zmp("netdev_del", id="d1")
    with pytest.raises(ZmpError):
        vm.zmp("object-del", id="other")
    assert vm.zmp("query-status")["running"]


def test_empty_and_oversized_frames_pass_a_dump_filter(relay, tmp_path):
    capture = tmp_path / "dump.pcap"
    add_filter(relay.vm, "filter-dump", "f0", netdev="d0", file=str(capture))
    relay.send(0, b"")
    relay.send(0, b"x" * 65000)
    assert relay.recv(1) == b"x" * 65000
    assert read_pcap(capture)[1] == [(b"x" * 65000, 65000)]
    assert relay.vm.zmp("query-status")["running"]


def test_buffer_filter_holds_packets_until_its_period_ends(relay):
    vm = relay.vm
    add_filter(vm, "filter-buffer", "b0", netdev="d0", interval=100000000)
    for n in range(5):
        relay.send(0, bytes([n]) * 20)
    relay.sockets[1][0].settimeout(0.2)
    with pytest.raises(TimeoutError):
        relay.sockets[1][0].recv(70000)
    relay.sockets[1][0].settimeout(TIMEOUT)
    # Switching it off releases what it held, in order.
    vm.zmp("zom-set", path="/objects/b0", property="status", value="off")
    assert [relay.recv(1) for _ in range(5)] == [bytes([n]) * 20 for n in range(5)]
    # A short period delivers on its own.
    add_filter(vm, "filter-buffer", "b1", netdev="d0", interval=1000)
    for n in range(5):
        relay.send(0, bytes([n]) * 30)
    assert [relay.recv(1) for _ in range(5)] == [bytes([n]) * 30 for n in range(5)]
    # The other way passes "rx"; deleting the filter releases what it held.
    vm.zmp("object-del", id="b1")
    vm.zmp("zom-set", path="/objects/b0", property="status", value="on")
    relay.send(1, b"held")
    vm.zmp("object-del", id="b0")
    assert relay.recv(0) == b"held"
    for properties, message in [({"interval": 0}, "requires a positive value"), ({}, "'interval' is missing")]:
        with pytest.raises(ZmpError) as failure:
            add_filter(vm, "filter-buffer", "bad", netdev="d0", **properties)
        assert message in str(failure.value)


def framed(data, vnet_hdr_len=None):
    return struct.pack(">I", len(data)) + (b"" if vnet_hdr_len is None else struct.pack(">I", vnet_hdr_len)) + data


def read_exactly(connection, size):
    return receive(connection, size, "the stream's bytes did not come")


def test_mirror_and_redirector_through_character_devices(tmp_path):
    paths = {name: tmp_path / name for name in ["mirror", "out", "in"]}
    chardevs = [f"-chardev socket,id={name},path={path},server=on,wait=off" for name, path in paths.items()]
    relay = Relay(tmp_path, *chardevs)
    connections = {}
    try:
        for name, path in paths.items():
            connections[name] = socket.socket(socket.AF_UNIX)
            connections[name].settimeout(TIMEOUT)
            connections[name].connect(str(path))
        vm = relay.vm
        add_filter(vm, "filter-mirror", "m0", netdev="d0", outdev="mirror", vnet_hdr_support=True)
        relay.send(0, b"A" * 60)
        assert relay.recv(1) == b"A" * 60
        assert read_exactly(connections["mirror"], 68) == framed(b"A" * 60, 0)
        # A redirector takes the packets away to its output, and puts those of its input in.
        add_filter(vm, "filter-redirector", "r0", netdev="d0", outdev="out", indev="in", queue="tx",
                   position="head")
        relay.send(0, b"B" * 61)
        assert read_exactly(connections["out"], 65) == framed(b"B" * 61)
        connections["in"].sendall(framed(b"C" * 62)[:3])
        connections["in"].sendall(framed(b"C" * 62)[3:] + framed(b"") + framed(b"D" * 63))
        assert relay.recv(1) == b"C" * 62
        assert relay.recv(1) == b"D" * 63
        # The injected packets pass the filters behind the redirector.
        assert read_exactly(connections["mirror"], 8 + 62 + 8 + 63) == framed(b"C" * 62, 0) + framed(b"D" * 63, 0)
        # An oversized announcement stops the input, and nothing else.
        connections["in"].sendall(struct.pack(">I", 69633) + b"x" * 100)
        connections["mirror"].close()
        relay.send(0, b"E" * 64)
        assert read_exactly(connections["out"], 68) == framed(b"E" * 64)
        assert vm.zmp("query-status")["running"]
        errors = [
            ("filter-mirror", {"outdev": "nothing"}, "Device 'nothing' not found"),
            ("filter-redirector", {}, "filter redirector needs 'indev' or 'outdev' at least one property set"),
            ("filter-redirector", {"indev": "in", "outdev": "in"},
             "'indev' and 'outdev' could not be same for filter redirector"),
            ("filter-redirector", {"indev": "nothing"}, "IN Device 'nothing' not found"),
            ("filter-redirector", {"outdev": "nothing"}, "OUT Device 'nothing' not found"),
        ]
        for kind, properties, message in errors:
            with pytest.raises(ZmpError) as failure:
                add_filter(vm, kind, "bad", netdev="d1", **properties)
            assert message in str(failure.value)
    finally:
        for connection in connections.values():
            connection.close()
        relay.close()


def test_human_monitor_announce_self(tmp_path):
    here, there = tmp_path / "test", tmp_path / "zova"
    peer = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    peer.bind(str(here))
    peer.settimeout(TIMEOUT)
    try:
        with Vm("-M virt -nodefaults", f"-netdev dgram,id=n0,local.type=unix,local.path={there},"
                f"remote.type=unix,remote.path={here}", "-device virtio-net-device,id=card0,netdev=n0,mac=52:54:00:ab:cd:ef",
                "-device virtio-net-device,mac=52:54:00:ab:cd:00") as vm:
            vm.zmp("human-monitor-command", **{"command-line": "announce_self card0 a1"})
            frame = receive(peer)
            # A broadcast RARP request from the card's own address.
            assert frame[:6] == b"\xff" * 6 and frame[6:12] == bytes.fromhex("525400abcdef")
            assert frame[12:14] == b"\x80\x35"
    finally:
        peer.close()


def test_rewriter_shifts_sequence_numbers_of_the_secondary_guest(relay):
    # Socket 0 is the client behind the back end d0; socket 1 stands for the secondary guest.
    add_filter(relay.vm, "filter-rewriter", "rw", netdev="d0")
    to_guest, from_guest = (1000, 80), (80, 1000)

    def client(seq, ack, flags, payload=b""):
        relay.send(0, tcp_frame(CLIENT, GUEST, to_guest, seq, ack, flags, payload))
        return tcp_fields(relay.recv(1))

    def guest(seq, ack, flags, payload=b""):
        relay.send(1, tcp_frame(GUEST, CLIENT, from_guest, seq, ack, flags, payload))
        return tcp_fields(relay.recv(0))

    assert client(1000, 0, SYN) == (1000, 0)
    # The secondary picks 5000 where the primary picked 1000.
    assert guest(5000, 1001, SYN | ACK) == (5000, 1001)
    assert client(1001, 1001, ACK) == (1001, 5001)
    assert client(1001, 1501, ACK, b"x" * 10) == (1001, 5501)
    assert guest(5501, 1011, ACK, b"y" * 10) == (1501, 1011)

    # Not TCP: untouched.
    udp = ipv4_frame(GUEST, CLIENT, 17, struct.pack(">HHHH", 53, 53, 12, 0) + b"abcd")
    relay.send(1, udp)
    assert relay.recv(0) == udp

    # A second connection whose shifted numbers pass 2^32.
    to_guest, from_guest = (1001, 80), (80, 1001)
    client(7, 0, SYN)
    guest(0x10, 8, SYN | ACK)
    assert client(8, 0xFFFFFF00, ACK) == (8, 0x11)
    assert guest(0x20, 8, ACK) == (0xFFFFFF0F, 8)

    # The client closes the first connection while it still has its offset. Its last ACK, in the primary's
    # numbers, ends the close, and the connection is forgotten: a later packet of the guest on the same ports
    # is no longer shifted.
    to_guest, from_guest = (1000, 80), (80, 1000)
    assert client(1011, 1511, FIN | ACK) == (1011, 5511)
    assert guest(5511, 1012, FIN | ACK) == (1511, 1012)
    assert client(1012, 1512, ACK) == (1012, 5512)
    assert guest(5512, 1012, ACK) == (5512, 1012)
