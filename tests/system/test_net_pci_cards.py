"""Debian's e1000, e1000e, vmxnet3, ne2k-pci, 8139cp, pcnet32, tulip and e100 drivers on the virt board's PCI Express bus: two guests joined by a datagram
back end on loopback find their cards, bring the link up, ping each other and copy a file intact, the card
segmenting and checksumming the TCP stream."""

import re

import pytest

from harness.guests import LinuxVm, guest_image
from system.test_net import LOOPBACK, free_udp_port, start_with_free_ports
from system.test_virtio_net import bring_up, copy_file

BOARD = "-M virt -cpu cortex-a57 -m 512M"


@pytest.mark.parametrize("model, module, banner", [
    ("e1000", "e1000", "Intel(R) PRO/1000 Network Connection"),
    ("e1000e", "e1000e", "Intel(R) PRO/1000 Network Connection"),
    ("vmxnet3", "vmxnet3", "vmxnet3 0000:00:01.0 eth0: NIC Link is Up"),
    ("ne2k_pci", "ne2k-pci", "eth0: RealTek RTL-8029(AS) found at 0x1000"),
    ("rtl8139", "8139cp", "eth0: RTL-8139C+ at"),
    ("pcnet", "pcnet32", "PCnet/PCI II 79C970A at 0x1000"),
    ("tulip", "tulip", "eth0: Digital DS21142/43 Tulip rev 0 at Port 0x1000"),
    ("i82559er", "e100", "e100 0000:00:01.0 eth0: addr 0x"),
])
def test_two_guests_ping_and_copy_a_file(model, module, banner):
    image = guest_image(modules=[module])

    def make():
        ports = free_udp_port(), free_udp_port()
        vms = []
        try:
            for mine, theirs, mac in ((ports[0], ports[1], "52:54:00:12:00:21"),
                                      (ports[1], ports[0], "52:54:00:12:00:22")):
                vms.append(LinuxVm(BOARD, f"-netdev dgram,id=n0,local.type=inet,local.host={LOOPBACK},"
                                   f"local.port={mine},remote.type=inet,remote.host={LOOPBACK},remote.port={theirs}",
                                   f"-device {model},netdev=n0,mac={mac}", image=image))
            return vms
        except BaseException:
            for vm in vms:
                vm.close()
            raise

    first, second = start_with_free_ports(make)
    try:
        log = first.run("dmesg")
        assert banner in log, log[-3000:]
        assert not re.search(r"Oops|WARNING:|BUG:|EEPROM Checksum Is Not Valid", log), log[-3000:]
        assert first.run("cat /sys/class/net/eth0/address") == "52:54:00:12:00:21"
        bring_up(first, "10.0.4.1")
        bring_up(second, "10.0.4.2")
        first.run("until grep -q 1 /sys/class/net/eth0/carrier; do sleep 0.1; done")
        second.run("until grep -q 1 /sys/class/net/eth0/carrier; do sleep 0.1; done")
        assert " 0% packet loss" in first.run("ping -c 3 -W 10 10.0.4.2", timeout=60)
        sent, received = copy_file(first, second, "10.0.4.2", 4)
        assert sent == received
        sent, received = copy_file(second, first, "10.0.4.1", 2)
        assert sent == received
    finally:
        first.close()
        second.close()
