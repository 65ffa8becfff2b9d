"""The VGA and Cirrus cards under Debian's Linux: the bochs and cirrus DRM drivers bind, set a mode, and what
they write to their framebuffer console shows in a screen dump."""

import pytest

from harness import LinuxVm, guest_image
from harness.waiting import wait_until


def screendump(vm, path):
    assert vm.zmp("screendump", filename=str(path)) == {}
    magic, size, depth, pixels = path.read_bytes().split(b"\n", 3)
    assert (magic, depth) == (b"P6", b"255")
    return tuple(map(int, size.split())), pixels


# The cirrus driver expects firmware to have selected the colour register block in the misc output register;
# this board has none, so the test does it through the register BAR before loading the driver.
SELECT_COLOUR = ("d=$(dirname $(grep -l 0x1013 /sys/bus/pci/devices/*/vendor)); echo 1 > $d/enable; "
                 "bar1=$(sed -n 2p $d/resource | cut -d' ' -f1); devmem $((bar1 + 2)) 8 1")


@pytest.mark.parametrize("card, module", [("VGA", "bochs"), ("cirrus-vga", "cirrus")])
def test_driver_framebuffer_shows_in_a_screendump(tmp_path, card, module):
    image = guest_image(spare_modules=[module])
    with LinuxVm(f"-M virt -cpu cortex-a57 -m 512M -device {card}", image=image) as vm:
        if module == "cirrus":
            vm.run(SELECT_COLOUR)
        vm.run(f"modprobe {module}")
        vm.run_until("[ -e /dev/fb0 ]", "the framebuffer never came", timeout=60)
        assert "drmfb" in vm.run("cat /sys/class/graphics/fb0/name")
        width, height = map(int, vm.run("cat /sys/class/graphics/fb0/virtual_size").split(","))
        bpp = int(vm.run("cat /sys/class/graphics/fb0/bits_per_pixel"))
        stride = int(vm.run("cat /sys/class/graphics/fb0/stride"))
        # The framebuffer console lets go of the screen, so that nothing draws over what the test writes. Should it
        # take the screen over after a release, its blinking cursor would paint the character cell at the top left
        # black again and again, so the release comes before each fill.
        release = "for f in /sys/class/vtconsole/vtcon*/bind; do echo 0 > $f; done 2>/dev/null; true"
        # The top 16 rows white, through the driver.
        fill = f"{release}; dd if=/dev/zero bs={stride} count=16 2>/dev/null | tr '\\000' '\\377' > /dev/fb0"
        vm.run(fill)
        rows = 3 * width * 16
        # The driver may copy a shadow buffer to video memory later, from a worker.
        shot = {}

        def white():
            size, pixels = screendump(vm, tmp_path / "shot.ppm")
            shot.update(size=size, pixels=pixels)
            if size == (width, height) and min(pixels[:rows]) >= 0xf8:
                return True
            vm.run(f"sleep 0.1; {fill}")
            return False

        wait_until(white, lambda: f"the top rows never turned white: {shot['size']}, {bpp} bits", interval=0)
        size, pixels = shot["size"], shot["pixels"]
        assert size == (width, height), (size, bpp)
        assert min(pixels[:rows]) >= 0xf8, bpp
        # Below them, the console's black.
        assert max(pixels[3 * width * (height - 1):]) < 0x80


def test_secondary_vga_unplugs_and_plugs_again():
    """secondary-vga comes and goes through a PCI Express root port twice: the guest sees it each time, and the
    second card takes the place, and the name of the video memory, of the first."""
    with LinuxVm("-M virt -cpu cortex-a57 -m 512M -device pcie-root-port,id=rp1,chassis=1") as vm:
        for _ in range(2):
            vm.zmp("device_add", driver="secondary-vga", id="sv", bus="rp1")
            vm.run_until("grep -q 0x1111 /sys/bus/pci/devices/*/device 2>/dev/null", "the card never came", timeout=60)
            vm.zmp("device_del", id="sv")
            vm.zmp.wait_event("DEVICE_DELETED", device="sv")
            vm.run_until("! grep -q 0x1111 /sys/bus/pci/devices/*/device 2>/dev/null", "the card never went", timeout=60)
