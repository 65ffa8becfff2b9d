"""The Versatile Express boards: Debian's Linux on each daughterboard, with its console on the first UART, the
virtio transports the board adds to the guest's device tree, and the colour LCD shown in a screen dump."""

import re
import shutil
import subprocess
from pathlib import Path

import pytest

from harness.guests import LinuxVm, guest_image
from harness.vm import run_zova
from harness.waiting import wait_until

# Each board: its guest flavour, the kernel's tree for it, where the virtio transports are, and the CLCD whose
# endpoint the test points at a panel (the trees lead the CLCDs to an HDMI transmitter that the kernel's
# framebuffer driver cannot use).
BOARDS = {
    "vexpress-a9": ("armhf-v7", "vexpress-v2p-ca9.dtb", 0x10013000, "/clcd@10020000"),
    "vexpress-a15": ("armhf", "vexpress-v2p-ca15-tc1.dtb", 0x1c130000,
                     "/bus@8000000/motherboard-bus@8000000/iofpga-bus@300000000/clcd@1f0000"),
}


def board_tree(board):
    flavour, dtb, _, _ = BOARDS[board]
    image = guest_image(flavour)
    return image, next(Path(image / "kernel").resolve().parent.parent.glob(f"usr/lib/linux-image-*/{dtb}"))


def fdtput(*arguments):
    subprocess.run(["fdtput", *map(str, arguments)], check=True, capture_output=True)


def with_panel(tmp_path, board):
    """A copy of the board's tree whose CLCD drives a 640 x 480 panel."""
    _, source = board_tree(board)
    clcd = BOARDS[board][3]
    tree = tmp_path / source.name
    shutil.copy(source, tree)
    fdtput("-c", tree, "/panel", "/panel/panel-timing", "/panel/port", "/panel/port/endpoint")
    fdtput("-t", "s", tree, "/panel", "compatible", "panel-dpi")
    timing = {"clock-frequency": 25175000, "hactive": 640, "vactive": 480, "hfront-porch": 16, "hback-porch": 48,
              "hsync-len": 96, "vfront-porch": 10, "vback-porch": 33, "vsync-len": 2}
    for name, value in timing.items():
        fdtput("-t", "u", tree, "/panel/panel-timing", name, value)
    ours = subprocess.run(["fdtget", "-t", "x", tree, f"{clcd}/port/endpoint", "phandle"], capture_output=True,
                          text=True, check=True).stdout.strip()
    fdtput("-t", "x", tree, "/panel/port/endpoint", "phandle", "7777")
    fdtput("-t", "x", tree, "/panel/port/endpoint", "remote-endpoint", ours)
    fdtput("-t", "x", tree, f"{clcd}/port/endpoint", "remote-endpoint", "7777")
    return tree


def dump_tree(tmp_path, board, tree, options=""):
    image, _ = board_tree(board)
    blob = tmp_path / "dumped.dtb"
    result = run_zova(f"-M {board},dumpdtb={blob}{options} -kernel {image / 'kernel'} -dtb {tree} -display none "
                      "-nodefaults")
    assert result.returncode == 0, result.stderr
    source = subprocess.run(["dtc", "-I", "dtb", "-O", "dts", blob], capture_output=True, text=True, check=True)
    return source.stdout, result.stderr


@pytest.mark.parametrize("board", BOARDS)
def test_virtio_transports_are_added_to_the_tree(tmp_path, board):
    _, tree = board_tree(board)
    base = BOARDS[board][2]
    source, _ = dump_tree(tmp_path, board, tree)
    gic = re.search(r"phandle = <(0x[0-9a-f]+)>;", source[source.index('arm,cortex-a9-gic"'):])[1]
    transports = re.findall(r"virtio_mmio@([0-9a-f]+) \{\s*dma-coherent;\s*interrupts = <0x00 (0x[0-9a-f]+) 0x01>;"
                            r"\s*interrupt-parent = <(0x[0-9a-f]+)>;\s*reg = <([^>]*)>;\s*compatible = \"virtio,mmio\";",
                            source)
    assert [int(address, 16) for address, _, _, _ in transports] == [base + 0x200 * i for i in range(4)]
    assert [int(spi, 16) for _, spi, _, _ in transports] == [40, 41, 42, 43]
    assert {parent for _, _, parent, _ in transports} == {gic}
    # The A15 tree has two address and two size cells; the A9's one of each.
    cells = [int(cell, 16) for cell in transports[0][3].split()]
    assert cells == ([0, base, 0, 0x200] if board == "vexpress-a15" else [base, 0x200])


def test_a_tree_without_a_cortex_a9_gic_gets_no_transports(tmp_path):
    _, source = board_tree("vexpress-a15")
    tree = tmp_path / "a15-gic-only.dtb"
    shutil.copy(source, tree)
    fdtput("-t", "s", tree, "/interrupt-controller@2c001000", "compatible", "arm,cortex-a15-gic")
    dumped, errors = dump_tree(tmp_path, "vexpress-a15", tree)
    assert "virtio_mmio@" not in dumped
    assert "couldn't find interrupt controller in dtb; will not include virtio-mmio devices in the dtb" in errors


@pytest.mark.parametrize("board, memory, message", [
    ("vexpress-a9", "1025M", "vexpress-a9: cannot model more than 1GB RAM"),
])
def test_ram_beyond_the_daughterboard_is_refused(board, memory, message):
    result = run_zova(f"-M {board} -m {memory} -display none -nodefaults")
    assert result.returncode == 1
    assert message in result.stderr


def aarch64_image(path):
    """The 64-byte header of an AArch64 Image, which is all the boot loader reads of it."""
    header = bytearray(64)
    header[16:24] = (1 << 20).to_bytes(8, "little")  # image size
    header[56:60] = b"ARM\x64"
    path.write_bytes(bytes(header))
    return path


@pytest.mark.parametrize("options, status, message", [
    # The daughterboard's CPUs cannot run it, nor can any other that the board takes: another board is named.
    ("-M vexpress-a9", 0, "kernel '{kernel}' is an AArch64 Image, but CPU 'cortex-a9' cannot run AArch64 code and "
                          "machine 'vexpress-a9' has no AArch64 CPU: boot the kernel on a machine that has one, such "
                          "as -M virt -cpu cortex-a57"),
    ("-M vexpress-a9 -cpu cortex-a57", 1, "Cortex-A9MPCore peripheral can only use Cortex-A9 CPU"),
    # The board starts its kernels in the Secure state, where AArch64 Linux cannot start.
    ("-M vexpress-a15 -cpu cortex-a57", 1, "machine 'vexpress-a15' starts its kernel in the Secure state, where an "
                                           "AArch64 Linux kernel cannot start: choose an AArch32 CPU, or turn the "
                                           "Secure state off where the machine can (-M vexpress-a15,secure=off)"),
    ("-M vexpress-a15,secure=off -cpu cortex-a57", 0, ""),
])
def test_an_aarch64_kernel_is_told_where_it_can_run(tmp_path, options, status, message):
    kernel = aarch64_image(tmp_path / "Image")
    result = run_zova(f"{options} -kernel {kernel} -display none -nodefaults -S -zmp stdio",
                      input='{"execute": "zmp_capabilities"}\n{"execute": "quit"}\n')
    assert result.returncode == status, result.stderr
    assert message.format(kernel=kernel) in result.stderr


def test_board_options():
    result = run_zova("-M vexpress-a9,help")
    assert "Set on/off to enable/disable the ARM Security Extensions (TrustZone)" in result.stdout
    assert "virtualization" not in result.stdout
    result = run_zova("-M vexpress-a15,help")
    assert "(defaults to same as 'secure')" in result.stdout
    result = run_zova("-M help")
    assert re.search(r"vexpress-a9 +ARM Versatile Express for Cortex-A9", result.stdout)
    assert re.search(r"vexpress-a15 +ARM Versatile Express for Cortex-A15", result.stdout)


def screendump(vm, path):
    assert vm.zmp("screendump", filename=str(path)) == {}
    magic, size, depth, pixels = path.read_bytes().split(b"\n", 3)
    assert (magic, depth) == (b"P6", b"255")
    return tuple(map(int, size.split())), pixels


@pytest.mark.parametrize("board, options, el3", [
    ("vexpress-a9", "-smp 2", True),
    ("vexpress-a15", "-smp 2", True),
    ("vexpress-a15", ",secure=off,virtualization=off", False),
])
def test_linux_boots_and_shows_its_framebuffer(tmp_path, board, options, el3):
    image, _ = board_tree(board)
    tree = with_panel(tmp_path, board)
    machine = f"-M {board}{options if options.startswith(',') else ''}"
    smp = options if options.startswith("-smp") else ""
    with LinuxVm(f"{machine} {smp} -m 512M -dtb {tree}", image=image) as vm:
        cpus = int(smp.split()[1]) if smp else 1
        assert vm.run("grep -c ^processor /proc/cpuinfo") == str(cpus)
        base = BOARDS[board][2]
        assert vm.run(f"cat /proc/device-tree/virtio_mmio@{base:x}/compatible") == "virtio,mmio\0"
        # The system registers report the board and the daughterboard to the guest.
        assert "V2P-CA" in vm.run("cat /proc/device-tree/model")
        assert vm.run("cat /sys/class/graphics/fb0/virtual_size") == "640,480"
        bpp = int(vm.run("cat /sys/class/graphics/fb0/bits_per_pixel"))
        stride = int(vm.run("cat /sys/class/graphics/fb0/stride"))
        # The framebuffer console lets go of the screen, so that nothing draws over what the test writes.
        vm.run("for f in /sys/class/vtconsole/vtcon*/bind; do echo 0 > $f; done 2>/dev/null; true")
        vm.run(f"dd if=/dev/zero bs={stride} count=16 2>/dev/null | tr '\\000' '\\377' > /dev/fb0")
        rows = 3 * 640 * 16
        # The framebuffer console may still be drawing; wait for the white rows, not for a time.
        shot = {}

        def white():
            size, pixels = screendump(vm, tmp_path / "shot.ppm")
            shot.update(size=size, pixels=pixels)
            if size == (640, 480) and min(pixels[:rows]) >= 0xf0:
                return True
            vm.run("sleep 0.1")
            return False

        wait_until(white, lambda: f"the top rows never turned white: {shot['size']}, {bpp} bits", interval=0)
        size, pixels = shot["size"], shot["pixels"]
        assert size == (640, 480), (size, bpp)
        assert min(pixels[:rows]) >= 0xf0, bpp
        assert max(pixels[3 * 640 * 479:]) < 0x80
        # Without "secure" and "virtualization" the CPUs have neither EL3 nor EL2.
        for cpu in vm.zmp("query-cpus-fast"):
            assert vm.zmp("zom-get", path=cpu["zom-path"], property="has_el3") is el3
            if board == "vexpress-a15":
                assert vm.zmp("zom-get", path=cpu["zom-path"], property="has_el2") is el3


@pytest.mark.parametrize("board", BOARDS)
def test_virtio_disk_on_the_board_transports(tmp_path, board):
    flavour, _, base, _ = BOARDS[board]
    image = guest_image(flavour, modules=["virtio_mmio", "virtio_blk"])
    _, tree = board_tree(board)
    disk = tmp_path / "disk.raw"
    disk.write_bytes(bytes(range(16)) * 4096)
    with LinuxVm(f"-M {board} -m 256M -dtb {tree} -drive if=none,format=raw,file={disk},id=d0",
                 "-device virtio-blk-device,drive=d0", image=image) as vm:
        assert vm.run("cat /sys/block/vda/size") == str(len(disk.read_bytes()) // 512)
        assert vm.run("dd if=/dev/vda bs=16 count=1 2>/dev/null | od -An -tx1").split() == [
            f"{i:02x}" for i in range(16)]
        # The device went to the last of the four transports, whose interrupt is SPI 43, rising edge.
        assert vm.run("basename $(readlink -f /sys/block/vda/device/..)") == f"{base + 0x600:x}.virtio_mmio"
        assert re.search(r"GIC-0\s+75 Edge\s+virtio0", vm.run("cat /proc/interrupts"))
