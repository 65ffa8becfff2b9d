"""Debian's virtio-net driver on the virt board: two guests joined by a stream or a datagram back end on
loopback ping each other and copy a file intact, and the monitor sees the guest's receive filter."""

import fcntl
import os
import re
import struct
import subprocess

import pytest

from harness.guests import LinuxVm, guest_image
from system.test_net import LOOPBACK, free_udp_port, start_with_free_ports
from system.test_migration import wait_status
from system.test_net_stream import connect_when_listening

BOARD = "-M virt -cpu cortex-a57 -m 512M"
PORT = 5000


# The MMIO transport, legacy by default, and the PCI transport, modern only and with a packed ring.
CARDS = ["virtio-net-device", "virtio-net-pci,disable-legacy=on", "virtio-net-pci,disable-legacy=on,packed=on"]


def image():
    return guest_image(modules=["virtio_mmio", "virtio_pci", "virtio_net"])


def card(mac, model=CARDS[0]):
    return f"-device {model},netdev=n0,mac={mac}"


def bring_up(vm, address):
    vm.run(f"ip addr add {address}/24 dev eth0 && ip link set eth0 up")


def copy_file(sender, receiver, address, megabytes):
    """Sends random data with BusyBox nc and answers both checksums."""
    sender.run(f"dd if=/dev/urandom of=/tmp/data bs=1M count={megabytes} 2>/dev/null")
    receiver.serial.send(f"nc -l -p {PORT} > /tmp/data &\n")
    # Wait until the listener is there: the port in the listening state, on IPv4 or IPv6.
    receiver.run(f"until cat /proc/net/tcp /proc/net/tcp6 | grep -qE ':{PORT:04X} 0+:0000 0A'; do sleep 0.1; done")
    sender.run(f"nc {address} {PORT} < /tmp/data", timeout=240)
    receiver.run("wait")
    return sender.run("md5sum < /tmp/data"), receiver.run("md5sum < /tmp/data")


@pytest.fixture(params=CARDS)
def stream_pair(request, tmp_path):
    path = tmp_path / "net"
    server = LinuxVm(BOARD, f"-netdev stream,id=n0,server=on,addr.type=unix,addr.path={path}",
                     card("52:54:00:12:00:01", request.param), image=image())
    try:
        # A client does not retry: make sure the server listens first.
        with connect_when_listening(path):
            server.zmp.wait_event("NETDEV_STREAM_CONNECTED")
        server.zmp.wait_event("NETDEV_STREAM_DISCONNECTED")
        client = LinuxVm(BOARD, f"-netdev stream,id=n0,addr.type=unix,addr.path={path}",
                         card("52:54:00:12:00:02", request.param), image=image())
        try:
            bring_up(server, "10.0.2.1")
            bring_up(client, "10.0.2.2")
            yield server, client
        finally:
            client.close()
    finally:
        server.close()


def test_two_guests_copy_a_file_over_a_stream(stream_pair):
    server, client = stream_pair
    log = client.run("dmesg")
    assert not re.search(r"Oops|WARNING:|BUG:", log), log[-3000:]
    assert client.run("cat /sys/class/net/eth0/address") == "52:54:00:12:00:02"
    sent, received = copy_file(client, server, "10.0.2.1", 16)
    assert sent == received
    # And the other way, which the first copy's acknowledgements only exercised lightly.
    sent, received = copy_file(server, client, "10.0.2.2", 4)
    assert sent == received
    # The driver put the filter in its own mode; the monitor sees the address and hears of changes.
    for promiscuous in (True, False):
        server.run(f"ip link set eth0 promisc {'on' if promiscuous else 'off'}")
        assert server.zmp.wait_event("NIC_RX_FILTER_CHANGED")["path"].startswith("/machine/")
        (nic,) = server.zmp("query-rx-filter")
        assert nic["main-mac"] == "52:54:00:12:00:01"
        assert nic["promiscuous"] is promiscuous and nic["broadcast-allowed"] is True


def test_two_guests_ping_over_datagrams_with_timed_transmission():
    def make():
        ports = free_udp_port(), free_udp_port()
        vms = []
        try:
            for mine, theirs, mac in ((ports[0], ports[1], "52:54:00:12:00:11"),
                                      (ports[1], ports[0], "52:54:00:12:00:12")):
                vms.append(LinuxVm(BOARD, f"-netdev dgram,id=n0,local.type=inet,local.host={LOOPBACK},"
                                   f"local.port={mine},remote.type=inet,remote.host={LOOPBACK},remote.port={theirs}",
                                   card(mac, "virtio-net-device,tx=timer"), image=image()))
            return vms
        except BaseException:
            for vm in vms:
                vm.close()
            raise

    first, second = start_with_free_ports(make)
    try:
        bring_up(first, "10.0.3.1")
        bring_up(second, "10.0.3.2")
        assert " 0% packet loss" in first.run("ping -c 3 -W 10 10.0.3.2", timeout=60)
        sent, received = copy_file(first, second, "10.0.3.2", 2)
        assert sent == received
    finally:
        first.close()
        second.close()


def test_queue_sizes_and_duplex_are_checked():
    from harness.vm import run_zova
    for options, message in (
        ("rx_queue_size=128", "Invalid rx_queue_size (= 128), must be a power of 2 between 256 and 1024."),
        ("tx_queue_size=384", "Invalid tx_queue_size (= 384), must be a power of 2 between 256 and 1024"),
        ("duplex=Full", "'duplex' must be 'half' or 'full'"),
        ("speed=-2", "'speed' must be between 0 and INT_MAX"),
    ):
        result = run_zova("-M virt -display none -nodefaults", f"-device virtio-net-device,{options}")
        assert result.returncode != 0 and message in result.stderr, result.stderr


def test_a_failover_standby_that_fails_to_plug_leaves_nothing_behind():
    """A standby card is asked about every later device; one whose realize failed must no longer be asked."""
    from harness import Vm, ZmpError
    with Vm("-M virt -cpu cortex-a57 -m 256M -nodefaults -device pcie-root-port,id=rp1,chassis=2") as vm:
        with pytest.raises(ZmpError, match=r"Invalid rx_queue_size \(= 128\)"):
            vm.zmp("device_add", {"rx_queue_size": 128}, driver="virtio-net-pci", id="standby0", failover="on",
                   bus="rp1")
        # With no standby left to hide it, a primary that names the failed one plugs as any card does.
        vm.zmp("device_add", {"failover_pair_id": "standby0"}, driver="virtio-net-pci", id="primary0", bus="rp1")
        vm.zmp("device_del", id="primary0")
        assert vm.zmp("query-status")["status"] == "running"


@pytest.fixture
def netns():
    from system.test_net_tap import Namespace
    namespace = Namespace()
    yield namespace
    namespace.close()


def tap_guest(netns, *extra, tap="", netdev="tap,id=n0,ifname=zt0,script=no,downscript=no", **options):
    vm = LinuxVm(BOARD, f"-netdev {netdev}{tap}", card("52:54:00:12:00:21"), *extra, image=image(),
                 prefix=netns.prefix, **options)
    try:
        netns.run("ip", "addr", "add", "10.0.4.1/24", "dev", "zt0")
        netns.run("ip", "link", "set", "zt0", "up")
        bring_up(vm, "10.0.4.2")
    except BaseException:
        vm.close()
        raise
    return vm


TUNSETIFF = 0x400454CA
IFF_TAP, IFF_MULTI_QUEUE, IFF_NO_PI, IFF_VNET_HDR = 0x0002, 0x0100, 0x1000, 0x4000


def multiqueue_tap(netns, name):
    """The descriptor of one queue of a tap made for several, as a management tool hands one over."""
    def make():
        fd = os.open("/dev/net/tun", os.O_RDWR)
        fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TAP | IFF_NO_PI | IFF_MULTI_QUEUE |
                                               IFF_VNET_HDR))
        return fd
    return netns.inside(make)


# A tap that the back end opens by name, and one queue of a multiqueue tap given as a descriptor: a card with one
# queue pair leaves that queue attached.
@pytest.mark.parametrize("given", ["by name", "multiqueue descriptor"])
def test_a_guest_reaches_its_namespace_through_tap(netns, given):
    if given == "by name":
        vm = tap_guest(netns)
    else:
        fd = multiqueue_tap(netns, "zt0")
        try:
            vm = tap_guest(netns, netdev=f"tap,id=n0,fd={fd}", pass_fds=(fd,))
        finally:
            os.close(fd)
    try:
        assert " 0% packet loss" in vm.run("ping -c 3 -W 10 10.0.4.1", timeout=60)
    finally:
        vm.close()


def test_a_guest_with_filters_in_the_path(netns, tmp_path):
    capture = tmp_path / "dump.pcap"
    vm = tap_guest(netns, f"-object filter-dump,id=f0,netdev=n0,file={capture}",
                   "-object filter-buffer,id=f1,netdev=n0,interval=10000", tap=",vnet_hdr=off")
    # The capture holds the frames as the back end sees them: without a virtio-net header here.
    try:
        assert " 0% packet loss" in vm.run("ping -c 3 -W 10 10.0.4.1", timeout=60)
    finally:
        vm.close()
    listing = subprocess.run(["tcpdump", "-nn", "-r", str(capture), "icmp"], capture_output=True, text=True,
                             check=True).stdout
    assert listing.count("ICMP echo request") >= 3 and listing.count("ICMP echo reply") >= 3


def virtio_functions(vm):
    """How many virtio PCI functions the guest sees."""
    return int(vm.run("cat /sys/bus/pci/devices/*/vendor | grep -c 0x1af4", check=False))


def wait_for_functions(vm, count):
    vm.run_until(f"[ $(cat /sys/bus/pci/devices/*/vendor | grep -c 0x1af4) = {count} ]",
                 f"there were never {count} virtio functions", timeout=60)
    assert virtio_functions(vm) == count


def test_a_failover_primary_leaves_for_a_migration_and_returns_when_it_is_cancelled():
    # The primary, a second card that names the standby, sits in a slot of its own that the guest can empty.
    ports = "-device pcie-root-port,id=rp0,chassis=1,slot=1 -device pcie-root-port,id=rp1,chassis=2,slot=2"
    cards = ("-netdev hubport,id=n0,hubid=0 -netdev hubport,id=n1,hubid=1 "
             "-device virtio-net-pci,netdev=n0,id=standby0,failover=on,bus=rp0,mac=52:54:00:12:00:01 "
             "-device virtio-net-pci,netdev=n1,id=primary0,failover_pair_id=standby0,bus=rp1,mac=52:54:00:12:00:01")
    with LinuxVm(BOARD, "-nic none", ports, cards, image=image()) as vm:
        # The primary stays hidden until the guest's driver takes the standby feature.
        vm.zmp.wait_event("FAILOVER_NEGOTIATED", **{"device-id": "standby0"})
        wait_for_functions(vm, 2)
        # Slow enough that the migration still runs when it is cancelled.
        vm.zmp("migrate-set-parameters", **{"max-bandwidth": 64 << 10})
        vm.zmp("migrate", uri="exec:cat > /dev/null")
        vm.zmp.wait_event("UNPLUG_PRIMARY", **{"device-id": "primary0"})
        # The migration waits for the guest to give the primary up, and then goes on without it.
        wait_for_functions(vm, 1)
        wait_status(vm, {"active"}, timeout=60)
        vm.zmp("migrate_cancel")
        assert wait_status(vm, {"cancelled", "failed", "completed"})["status"] == "cancelled"
        # It comes back to the guest, still the standby's primary.
        wait_for_functions(vm, 2)
        log = vm.run("dmesg")
        assert not re.search(r"Oops|WARNING:|BUG:", log), log[-3000:]
