"""A driver that accepted RING_RESET resets one queue of a vhost-user device and sets it up again over fresh rings:
the back end must give the old ring back and serve the new one from its start. The back ends are the ones the
vhost-user tests under a guest use; a vDPA device, which cannot stop one ring, is not offered the reset."""

import importlib.util
import pathlib
import struct

import pytest

from harness.virtio import RING_RESET, VERSION_1, Virtio

_spec = importlib.util.spec_from_file_location(
    "vhost_user_back_ends", pathlib.Path(__file__).parent.parent / "system" / "test_vhost_user.py")
_back_ends = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_back_ends)

MEMORY = "-M virt -cpu cortex-a57 -m 128M -nodefaults " \
         "-object memory-backend-memfd,id=mem,size=128M,share=on -machine memory-backend=mem"
SECTOR = 512


class Disk(_back_ends.DiskServer):
    features = _back_ends.DiskServer.features | RING_RESET


class Net(_back_ends.NetPeer):
    features = _back_ends.NetPeer.features | RING_RESET


def read_sector(blk, sector):
    header, data, status = blk.alloc(struct.pack("<IIQ", 0, 0, sector)), blk.alloc(SECTOR), blk.alloc(1)
    blk.submit(0, [(header, 16, False), (data, SECTOR, True), (status, 1, True)])
    _, written = blk.wait_used(0)
    assert written == SECTOR + 1 and blk.z.read(status, 1) == b"\0"
    return blk.z.read(data, SECTOR)


def send_frame(net, payload):
    """Puts a frame with its header on the transmit queue and waits for the back end to take it."""
    frame = bytes(12) + b"\xff" * 6 + bytes.fromhex("525400123456") + b"\x88\xb5" + payload
    net.submit(1, [(net.alloc(frame), len(frame), False)])
    net.wait_used(1)


@pytest.mark.parametrize("kind", ["blk", "net"])
def test_a_reset_queue_is_served_from_its_new_ring(launch, tmp_path, kind):
    """One request before the reset and two after it, on the same queue: each ends in the ring it was put in, and
    the back end saw every one of them."""
    socket_path = tmp_path / "vu.sock"
    if kind == "blk":
        image = tmp_path / "disk.img"
        image.write_bytes(b"".join(bytes([n]) * SECTOR for n in range(8)))
        back_end = Disk(socket_path, str(image))
        options = f"-chardev socket,id=c0,path={socket_path} -device vhost-user-blk-pci,chardev=c0,num-queues=1"
    else:
        back_end = Net(socket_path)
        options = f"-chardev socket,id=c0,path={socket_path} -netdev vhost-user,id=n0,chardev=c0 " \
                  "-device virtio-net-pci,netdev=n0"
    try:
        vm = launch(MEMORY, options, ztest=True)
        if kind == "blk":
            driver = Virtio(vm.ztest, "pci", 2, 1, VERSION_1 | RING_RESET)
            assert driver.features & RING_RESET
            assert read_sector(driver, 1) == bytes([1]) * SECTOR
            driver.reset_queue(0)
            assert read_sector(driver, 2) == bytes([2]) * SECTOR
            assert read_sector(driver, 3) == bytes([3]) * SECTOR
            assert back_end.requests == 3
        else:
            driver = Virtio(vm.ztest, "pci", 1, 2, VERSION_1 | RING_RESET)
            assert driver.features & RING_RESET
            send_frame(driver, b"before")
            driver.reset_queue(1)
            send_frame(driver, b"after")
            send_frame(driver, b"after, again")
            assert back_end.frames_seen == 3
        assert not driver.status() & 0x40
    finally:
        back_end.close()
