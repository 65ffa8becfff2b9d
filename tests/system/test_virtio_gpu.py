"""virtio-gpu-pci under Debian's Linux: the driver's framebuffer console reaches the screen."""

from harness import LinuxVm, guest_image
from harness.waiting import wait_until


def screendump(vm, path):
    assert vm.zmp("screendump", filename=str(path)) == {}
    magic, size, depth, pixels = path.read_bytes().split(b"\n", 3)
    assert (magic, depth) == (b"P6", b"255")
    return tuple(map(int, size.split())), pixels


def test_framebuffer_console_shows_in_a_screendump(tmp_path):
    image = guest_image(modules=["virtio_pci", "virtio_gpu"])
    with LinuxVm("-M virt -cpu cortex-a57 -m 512M -device virtio-gpu-pci,id=gpu", image=image) as vm:
        vm.run_until("[ -e /dev/fb0 ]", "the framebuffer never came", timeout=60)
        assert "virtio_gpudrmfb" in vm.run("cat /sys/class/graphics/fb0/name")
        assert vm.run("cat /sys/class/graphics/fb0/virtual_size") == "1280,800"
        # Fill the top rows of the framebuffer with white through the driver, which transfers and flushes them. The
        # framebuffer console lets go of the screen first, or its blinking cursor paints the character cell at the
        # top left black again; should it take the screen back, the next round releases it and fills again.
        fill = ("for f in /sys/class/vtconsole/vtcon*/bind; do echo 0 > $f; done 2>/dev/null; "
                "dd if=/dev/zero bs=5120 count=16 2>/dev/null | tr '\\000' '\\377' > /dev/fb0")
        vm.run(fill)
        shot = {}

        def white():
            size, pixels = screendump(vm, tmp_path / "shot.ppm")
            shot.update(size=size, pixels=pixels)
            if pixels[:3 * 1280 * 16] == b"\xff" * (3 * 1280 * 16):
                return True
            vm.run(f"sleep 0.1; {fill}")
            return False

        wait_until(white, lambda: f"the top rows never turned white: {shot['size']}", interval=0)
        size, pixels = shot["size"], shot["pixels"]
        assert size == (1280, 800)
        assert pixels[:3 * 1280 * 16] == b"\xff" * (3 * 1280 * 16)
