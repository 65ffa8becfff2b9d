"""SPI NOR flash under Debian's own drivers: the AST2600 EVB's firmware chip behind the SoC's SPI memory
controller. Through the block view the guest erases and programs whole sectors, reads them back from the chip,
and the host finds them in the image, with the sectors around them as they were."""

import hashlib
import re
import struct
from pathlib import Path

from harness.guests import LinuxVm, guest_image

SECTOR = 4096


def kernel_dtb(image, name):
    kernel = Path(image / "kernel").resolve()
    return sorted((kernel.parent.parent / "usr/lib").glob(f"linux-image-*/{name}"))[0]


def test_the_guest_erases_and_programs_sectors(tmp_path):
    image = guest_image("armhf", modules=["spi-aspeed-smc", "spi-nor", "mtdblock"])
    flash = tmp_path / "bmc.img"
    # Every word holds its own offset.
    flash.write_bytes(b"".join(struct.pack("<I", offset) for offset in range(0, 64 << 20, 4)))
    with LinuxVm("-M ast2600-evb -nic none", f"-dtb {kernel_dtb(image, 'aspeed-ast2600-evb.dtb')}",
                 f"-drive file={flash},format=raw,if=mtd", image=image,
                 append="console=ttyS4,115200n8 vmalloc=768M") as vm:
        assert vm.run("cat /sys/class/mtd/mtd0/erasesize") == str(SECTOR)
        vm.run("dd if=/dev/urandom of=/tmp/data bs=4k count=5 2>/dev/null")
        written = vm.run("sha256sum /tmp/data").split()[0]
        # The block view erases each sector it writes, then programs it page by page.
        vm.run("dd if=/tmp/data of=/dev/mtdblock0 bs=4k seek=300 conv=fsync 2>/dev/null", timeout=120)
        vm.run("echo 3 > /proc/sys/vm/drop_caches")
        assert vm.run("dd if=/dev/mtd0 bs=4k skip=300 count=5 2>/dev/null | sha256sum").split()[0] == written
        log = vm.run("dmesg")
        assert not re.search(r"Oops|WARNING:|BUG:|timed out|error", log), log[-3000:]
    contents = flash.read_bytes()
    assert hashlib.sha256(contents[300 * SECTOR:305 * SECTOR]).hexdigest() == written
    for offset in (300 * SECTOR - 4, 305 * SECTOR):
        assert contents[offset:offset + 4] == struct.pack("<I", offset)
