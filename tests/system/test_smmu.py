"""Debian's Linux behind the SMMUv3 of the virt board: the driver probes it from the device tree, and disk and
network DMA of virtio PCI devices that honour the platform's IOMMU goes through its translations."""

import re

import pytest

from harness.guests import LinuxVm, guest_image
from system.test_net import LOOPBACK, free_udp_port, start_with_free_ports
from system.test_virt_machine_types import dump_tree

BOARD = "-M virt,iommu=smmuv3 -cpu cortex-a57 -m 512M"


@pytest.fixture(scope="module")
def image():
    return guest_image(packages=["e2fsprogs"],
                       modules=["arm_smmu_v3", "virtio_pci", "virtio_blk", "virtio_net", "crc32c_generic", "ext4"])


def test_device_tree_describes_the_smmu_and_routes_every_requester_through_it(tmp_path):
    source = dump_tree(tmp_path, "virt,iommu=smmuv3")
    node = re.search(r"smmuv3@9050000 \{(.*?)\};", source, re.S)[1]
    assert 'compatible = "arm,smmu-v3";' in node
    assert "reg = <0x00 0x9050000 0x00 0x20000>;" in node
    assert "interrupts = <0x00 0x4a 0x01 0x00 0x4b 0x01 0x00 0x4c 0x01 0x00 0x4d 0x01>;" in node
    assert 'interrupt-names = "eventq\\0priq\\0cmdq-sync\\0gerror";' in node
    assert "#iommu-cells = <0x01>;" in node and "dma-coherent;" in node
    phandle = re.search(r"phandle = <(0x[0-9a-f]+)>", node)[1]
    assert f"iommu-map = <0x00 {phandle} 0x00 0x10000>;" in source


# The disk's requests run in the main loop, or in an IOThread that translates without the global lock.
@pytest.mark.parametrize("iothread", [False, True], ids=["main-loop", "iothread"])
def test_disk_and_network_dma_through_the_smmu(image, tmp_path, iothread):
    disk = tmp_path / "disk.img"
    with disk.open("wb") as f:
        f.truncate(32 << 20)
    blk = "-device virtio-blk-pci,drive=disk0,iommu_platform=on,disable-legacy=on"
    if iothread:
        blk = "-object iothread,id=io0 " + blk + ",iothread=io0"

    def start():
        port = free_udp_port()
        # The network back end sends every frame back to the guest.
        net = (f"-netdev dgram,id=n0,local.type=inet,local.host={LOOPBACK},local.port={port},"
               f"remote.type=inet,remote.host={LOOPBACK},remote.port={port}")
        return LinuxVm(BOARD, f"-blockdev driver=file,filename={disk},node-name=disk0", blk, net,
                       "-device virtio-net-pci,netdev=n0,iommu_platform=on,disable-legacy=on", image=image)

    with start_with_free_ports(start) as vm:
        # Both functions sit in translated IOMMU groups of the SMMU.
        groups = vm.run("ls /sys/kernel/iommu_groups/*/devices/")
        assert "0000:00:01.0" in groups and "0000:00:02.0" in groups, groups
        assert vm.run("cat /sys/kernel/iommu_groups/*/type | sort -u") == "DMA"
        vm.run("mkfs.ext4 -q /dev/vda && mount /dev/vda /mnt", timeout=120)
        vm.run("dd if=/dev/urandom of=/mnt/data bs=64k count=64 2>/dev/null && sync", timeout=120)
        digest = vm.run("sha256sum /mnt/data").split()[0]
        vm.run("umount /mnt && echo 3 > /proc/sys/vm/drop_caches && mount -o ro /dev/vda /mnt")
        assert vm.run("sha256sum /mnt/data").split()[0] == digest

        vm.run("ip addr add 10.0.2.15/24 dev eth0 && ip link set eth0 up")
        vm.run("ping -c 3 -W 1 10.0.2.2", check=False, timeout=30)
        assert int(vm.run("cat /sys/class/net/eth0/statistics/tx_packets")) >= 3
        assert int(vm.run("cat /sys/class/net/eth0/statistics/rx_packets")) >= 3
        log = vm.run("dmesg")
        assert "arm-smmu-v3" in log, log[-3000:]
        assert not re.search(r"Oops|WARNING:|BUG:|event 0x", log), log[-3000:]
