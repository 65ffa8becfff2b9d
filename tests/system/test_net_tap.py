"""The tap and bridge back ends, each in a network namespace of the test's own. A datagram back end on a Unix
socket shares a hub with the tap, so frames pass between the test and the interface through zova; on the
interface side the test reads and writes raw frames.
"""

import ctypes
import os
import socket
import struct
import subprocess
import sys
import threading
import uuid

import pytest

from harness import Vm
from harness.channels import TIMEOUT, ZmpError
from harness.waiting import receive

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not os.path.exists("/dev/net/tun"),
                                reason="needs root and /dev/net/tun")

# The local experimental EtherType: nothing else in the namespace sends it.
ETHERTYPE = 0x88B5
CLONE_NEWNET = 0x40000000
SO_RCVBUFFORCE = 33
SOL_PACKET = 263
PACKET_IGNORE_OUTGOING = 23
IFNAME = "zt0"


def frame(number, size):
    header = b"\xff" * 6 + b"\x02\x00\x00\x00\x00\x01" + struct.pack(">H", ETHERTYPE)
    return header + bytes([number % 256]) * (size - len(header))


class Namespace:
    def __init__(self):
        self.name = f"zova-test-{uuid.uuid4().hex[:12]}"
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        self.run("ip", "link", "set", "lo", "up")
        # No router solicitations or other chatter on the new interface.
        self.run("sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1")
        self.prefix = ("ip", "netns", "exec", self.name)

    def run(self, *command, check=True):
        return subprocess.run(["ip", "netns", "exec", self.name, *command], check=check, capture_output=True,
                              text=True)

    def inside(self, make):
        """Calls `make` on a thread that has entered the namespace; sockets it makes stay there."""
        result = []

        def enter():
            libc = ctypes.CDLL(None, use_errno=True)
            fd = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
            try:
                assert libc.setns(fd, CLONE_NEWNET) == 0, os.strerror(ctypes.get_errno())
            finally:
                os.close(fd)
            result.append(make())

        thread = threading.Thread(target=enter)
        thread.start()
        thread.join()
        return result[0]

    def close(self):
        subprocess.run(["ip", "netns", "delete", self.name], check=True)


@pytest.fixture
def netns():
    namespace = Namespace()
    yield namespace
    namespace.close()


def raw_socket(netns, ifname=IFNAME):
    def make():
        raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETHERTYPE))
        raw.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 1 << 22)
        raw.setsockopt(SOL_PACKET, PACKET_IGNORE_OUTGOING, 1)
        raw.bind((ifname, 0))
        raw.settimeout(TIMEOUT)
        return raw

    return netns.inside(make)


def receive_ours(raw):
    """The next frame of our EtherType that the interface received from zova."""
    return receive(raw)


class Relay:
    """A zova in the namespace whose tap (or bridge) back end `t0` and a Unix datagram back end share a hub."""

    def __init__(self, netns, tmp_path, backend):
        self.here = tmp_path / "test"
        self.there = tmp_path / "zova"
        self.udp = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.udp.bind(str(self.here))
        self.udp.settimeout(TIMEOUT)
        self.vm = Vm("-M none", f"-netdev {backend}",
                     f"-netdev dgram,id=d0,local.type=unix,local.path={self.there},"
                     f"remote.type=unix,remote.path={self.here}",
                     "-netdev hubport,id=h0,hubid=0,netdev=t0 -netdev hubport,id=h1,hubid=0,netdev=d0",
                     prefix=netns.prefix)

    def send(self, data):
        self.udp.sendto(data, str(self.there))

    def close(self):
        self.vm.close()
        self.udp.close()


@pytest.fixture
def tap(netns, tmp_path):
    relay = Relay(netns, tmp_path, f"tap,id=t0,ifname={IFNAME},script=no,downscript=no")
    netns.run("ip", "link", "set", IFNAME, "up")
    relay.raw = raw_socket(netns)
    yield relay
    relay.raw.close()
    relay.close()


SIZES = [60, 61, 1000, 1514] + [64 + n for n in range(60)]


def test_frames_pass_unchanged_and_in_order_both_ways(tap):
    frames = [frame(n, size) for n, size in enumerate(SIZES)]
    for data in frames:
        tap.raw.send(data)
    assert [receive(tap.udp) for _ in frames] == frames
    # Many frames at once towards the interface: none is lost or reordered on the way.
    for data in frames:
        tap.send(data)
    assert [receive_ours(tap.raw) for _ in frames] == frames


def test_short_empty_and_oversized_frames_harm_nothing(tap):
    # A short frame from the interface is padded for the hub; an empty datagram is dropped.
    tap.raw.send(frame(1, 42))
    assert receive(tap.udp) == frame(1, 42) + bytes(18)
    tap.send(b"")
    tap.send(frame(2, 20))
    assert receive_ours(tap.raw) == frame(2, 20)
    # Larger than the interface carries: the device refuses or drops it, and the next one passes.
    tap.send(frame(3, 65000))
    tap.send(frame(4, 100))
    assert receive_ours(tap.raw)[-1] in (3, 4)
    assert tap.vm.zmp("query-status")["running"]


def test_an_interface_that_vanishes_harms_nothing(tap, netns):
    netns.run("ip", "link", "delete", IFNAME)
    tap.send(frame(5, 100))
    tap.send(b"")
    assert tap.vm.zmp("query-status")["running"]
    tap.vm.zmp("netdev_del", id="t0")
    assert tap.vm.zmp("query-status")["running"]


def write_script(path, body):
    path.write_text(f"#!/bin/sh\n{body}\n")
    path.chmod(0o755)
    return path


def test_scripts_run_with_the_interface_name(netns, tmp_path):
    log = tmp_path / "log"
    up = write_script(tmp_path / "up", f'echo "up $@" >> {log}; ip link set "$1" up')
    down = write_script(tmp_path / "down", f'echo "down $@" >> {log}')
    with Vm("-M none", prefix=netns.prefix) as vm:
        vm.zmp("netdev_add", type="tap", id="t0", script=str(up), downscript=str(down))
        # Without a name the kernel picks one, which the scripts receive.
        assert log.read_text() == "up tap0\n"
        assert "state UP" in netns.run("ip", "link", "show", "tap0").stdout or "UP" in \
            netns.run("ip", "link", "show", "tap0").stdout
        info = vm.zmp("human-monitor-command", **{"command-line": "info network"})
        assert f"ifname=tap0,script={up},downscript={down}" in info
        vm.zmp("netdev_del", id="t0")
        assert log.read_text() == "up tap0\ndown tap0\n"

        failing = write_script(tmp_path / "fail", "exit 3")
        with pytest.raises(ZmpError) as failure:
            vm.zmp("netdev_add", type="tap", id="t1", script=str(failing), downscript="no")
        assert f"network script {failing} failed with status {3 << 8}" in str(failure.value)
        assert netns.run("ip", "link", "show", "tap0", check=False).returncode != 0


def test_multiqueue_and_option_errors(netns):
    with Vm("-M none", prefix=netns.prefix) as vm:
        vm.zmp("netdev_add", type="tap", id="t0", queues=2, script="no", downscript="no")
        info = vm.zmp("human-monitor-command", **{"command-line": "info network"})
        assert info.count("ifname=tap0,script=no,downscript=no") == 2
        vm.zmp("netdev_del", id="t0")

        errors = [
            ({"fd": "3", "ifname": "x"}, "ifname=, script=, downscript=, vnet_hdr=, helper=, queues=, fds=, and "
                                         "vhostfds= are invalid with fd="),
            ({"fds": "3:4", "vhostfd": "5"}, "ifname=, script=, downscript=, vnet_hdr=, helper=, queues=, and "
                                             "vhostfd= are invalid with fds="),
            ({"fds": "a:b:c", "vhostfds": "d:e"},
             "The number of fds passed does not match the number of vhostfds passed"),
            ({"helper": "/bin/true", "ifname": "x"},
             "ifname=, script=, downscript=, vnet_hdr=, queues=, and vhostfds= are invalid with helper="),
            ({"vhostfds": "3"}, "vhostfds= is invalid if fds= wasn't specified"),
            ({"queues": 0}, "queues=0 is out of range"),
            ({"queues": 1025}, "queues=1025 is out of range"),
            ({"fd": "nothing"}, "File descriptor named 'nothing' has not been found"),
            ({"script": "no", "downscript": "no", "vhost": False, "vhostfd": "3"},
             "vhostfd(s)= is not valid without vhost"),
            ({"script": "no", "downscript": "no", "vhost": True, "vhostforce": True, "vhostfd": "nothing"},
             "File descriptor named 'nothing' has not been found"),
            ({"helper": "/bin/true"}, "failed to recv file descriptor"),
        ]
        for options, message in errors:
            with pytest.raises(ZmpError) as failure:
                vm.zmp("netdev_add", type="tap", id="t1", **options)
            assert message in str(failure.value)
            assert "t1" not in vm.zmp("human-monitor-command", **{"command-line": "info network"})
        # Without "vhostforce", a data path that cannot be set up leaves a working tap.
        vm.zmp("netdev_add", type="tap", id="t2", script="no", downscript="no", vhost=True)
        assert "t2:" in vm.zmp("human-monitor-command", **{"command-line": "info network"})
        assert "vhost" in vm.output
    with Vm("-M none", "-net nic -net tap,queues=2,script=no", prefix=netns.prefix, zmp=False) as vm:
        assert vm.wait() == 1
        assert "Multiqueue tap cannot be used with hubs" in vm.output


# A stand-in for the bridge helper: it opens a tap interface named after the bridge, records its
# arguments, and passes the descriptor back over the socket that "--fd=" names.
HELPER = r'''
import fcntl, os, socket, struct, sys
args = sys.argv[1:]
with open(LOG, "a") as log:
    log.write(repr(args) + "\n")
fd = int([a for a in args if a.startswith("--fd=")][0][5:])
bridge = [a for a in args if a.startswith("--br=")][-1][5:]
tun = os.open("/dev/net/tun", os.O_RDWR)
name = "h-" + "".join(c for c in bridge if c.isalnum())[:8]
fcntl.ioctl(tun, 0x400454ca, struct.pack("16sH", name.encode(), 0x0002 | 0x1000 | 0x4000))
sock = socket.socket(fileno=fd)
sock.sendmsg([b"x"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack("i", tun))])
'''


def make_helper(tmp_path):
    log = tmp_path / "helper.log"
    helper = tmp_path / "helper"
    helper.write_text(f"#!{sys.executable}\nLOG = {str(log)!r}\n{HELPER}")
    helper.chmod(0o755)
    return helper, log


def test_bridge_back_end_through_a_helper(netns, tmp_path):
    helper, log = make_helper(tmp_path)
    relay = Relay(netns, tmp_path, f"bridge,id=t0,br=zb0,helper={helper}")
    try:
        assert log.read_text() == repr(["--use-vnet", f"--fd={log.read_text().split('--fd=')[1].split(chr(39))[0]}",
                                        "--br=zb0"]) + "\n"
        info = relay.vm.zmp("human-monitor-command", **{"command-line": "info network"})
        assert f"helper={helper},br=zb0" in info
        netns.run("ip", "link", "set", "h-zb0", "up")
        raw = raw_socket(netns, "h-zb0")
        try:
            # The device carries a virtio-net header that the hub does not: zova adds and strips it.
            frames = [frame(n, size) for n, size in enumerate(SIZES[:20])]
            for data in frames:
                raw.send(data)
            assert [receive(relay.udp) for _ in frames] == frames
            for data in frames:
                relay.send(data)
            assert [receive_ours(raw) for _ in frames] == frames
        finally:
            raw.close()
    finally:
        relay.close()


def test_a_bridge_name_stays_one_argument_of_a_shell_helper(netns, tmp_path):
    helper, log = make_helper(tmp_path)
    marker = tmp_path / "ran"
    with Vm("-M none", prefix=netns.prefix) as vm:
        # The helper text has a blank, so it runs through the shell; the bridge name is no shell text.
        vm.zmp("netdev_add", type="bridge", id="b0", helper=f"{helper} --extra", br=f"x;touch {marker}")
        assert not marker.exists()
        args = eval(log.read_text().splitlines()[-1])
        assert args[0] == "--extra" and args[1] == "--use-vnet" and args[-1] == f"--br=x;touch {marker}"
        # A helper text that names the bridge itself gets no second "--br=".
        vm.zmp("netdev_add", type="tap", id="b1", helper=f"{helper} --br=zb1")
        args = eval(log.read_text().splitlines()[-1])
        assert [a for a in args if a.startswith("--br=")] == ["--br=zb1"]
        failing = write_script(tmp_path / "failing", "exit 1")
        with pytest.raises(ZmpError) as failure:
            vm.zmp("netdev_add", type="bridge", id="b2", helper=str(failing))
        assert "failed to recv file descriptor" in str(failure.value)
        assert vm.zmp("query-status")["running"]
