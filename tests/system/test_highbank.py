"""Debian's Linux on the Calxeda boards: the highbank with a Cortex-A9 and the non-LPAE kernel, the midway with two
Cortex-A15s and the LPAE one, each with the device tree its kernel package carries."""

import re
from pathlib import Path

import pytest

from harness.guests import LinuxVm, guest_image

# board: (guest flavour, device tree, CPUs)
BOARDS = {
    "highbank": ("armhf-v7", "highbank.dtb", 1),
    "midway": ("armhf", "ecx-2000.dtb", 2),
}


def kernel_dtb(image, name):
    kernel = Path(image / "kernel").resolve()
    trees = sorted((kernel.parent.parent / "usr/lib").glob(f"linux-image-*/{name}"))
    assert trees, f"no {name} beside {kernel}"
    return trees[0]


@pytest.mark.parametrize("board", BOARDS)
def test_linux_boots_with_the_board_devices(tmp_path, board):
    flavour, tree, cpus = BOARDS[board]
    image = guest_image(flavour, modules=["xgmac", "sata_highbank", "sd_mod"])
    disk = tmp_path / "disk.img"
    disk.write_bytes(b"highbank" * (4 << 17))
    with LinuxVm(f"-M {board} -m 1G -smp {cpus} -netdev hubport,id=n0,hubid=0 -net nic,model=xgmac,netdev=n0",
                 f"-drive file={disk},format=raw,if=none,id=d0 -device ide-hd,drive=d0", f"-dtb {kernel_dtb(image, tree)}",
                 image=image) as vm:
        assert vm.run("nproc") == str(cpus)
        log = vm.run("dmesg")
        assert not re.search(r"Oops|BUG:|undefined instruction", log), log[-3000:]
        assert "fff36000.serial: ttyAMA0 at MMIO 0xfff36000" in log
        # A disk on the SATA port.
        assert "highbank-ahci ffe08000.sata: AHCI" in log
        vm.run_until("[ -e /dev/sda ]", "the disk never came")
        assert vm.run("head -c 16 /dev/sda") == "highbankhighbank"
        assert "rtc-pl031 fff35000.rtc" in log
        # Both Ethernet controllers, since the first is configured.
        assert sorted(vm.run("ls /sys/class/net").split()) == ["eth0", "eth1", "lo"]
        # The PLL words read their lock bits through the guest's own accesses.
        assert int(vm.run("devmem 0xfff3c100"), 16) & 0x30000000 == 0x30000000
        # Powering off through the system registers ends the machine.
        vm.serial.send("devmem 0xfff3cf00 32 3\n")
        assert vm.wait() == 0
