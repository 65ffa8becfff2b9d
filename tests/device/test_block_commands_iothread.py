"""Block commands of the monitor on nodes that an IOThread serves: a command runs in the main loop and must let
the node's thread work while it waits for a drained section, however it holds the node's context, so that the
command is answered and the device goes on serving the guest."""

import struct

import pytest

from harness.virtio import VERSION_1, Virtio, device_options

IN, OUT = 0, 1
SECTOR = 512


@pytest.fixture(params=["file", "throttle"])
def blk(request, launch, tmp_path):
    # Under a throttle filter the end of a drained section waits for the filter's own work in the node's thread.
    image = tmp_path / "disk.raw"
    image.write_bytes(bytes(range(256)) * (1 << 12))
    top = "f0"
    extra = ""
    if request.param == "throttle":
        top = "t0"
        extra = "-object throttle-group,id=tg0 -blockdev driver=throttle,throttle-group=tg0,file=f0,node-name=t0"
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -d guest_errors -object iothread,id=io0",
                f"-blockdev driver=file,filename={image},node-name=f0", extra,
                device_options("pci", "blk", f",drive={top},iothread=io0"), ztest=True)
    driver = Virtio(vm.ztest, "pci", 2, 1, VERSION_1)
    driver.vm = vm
    driver.top = top
    return driver


def capacity(driver):
    return struct.unpack("<Q", driver.z.read(driver.device_config, 8))[0]


def read_sector(driver, sector):
    length, data = driver.request(0, struct.pack("<IIQ", IN, 0, sector), SECTOR + 1)
    assert (length, data[-1]) == (SECTOR + 1, 0)
    return data[:SECTOR]


def test_virtio_blk_resize_in_an_iothread(blk):
    assert capacity(blk) == (1 << 20) // SECTOR
    blk.vm.zmp("block_resize", node_name=blk.top, size=2 << 20)
    assert capacity(blk) == (2 << 20) // SECTOR
    # The device serves the grown disk: the old data and zeros past it.
    assert read_sector(blk, 1) == bytes(range(256)) * 2
    assert read_sector(blk, (1 << 20) // SECTOR) == bytes(SECTOR)
    blk.vm.zmp("block_resize", node_name=blk.top, size=1 << 20)
    assert capacity(blk) == (1 << 20) // SECTOR


def test_snapshot_backing_change_and_job_in_an_iothread(blk, tmp_path):
    # Commands that take the node's context in the main loop and drain it there outside a coroutine, each of one
    # kind: a graph change, a rewrite of the image's header, and a block job's start and end.
    overlay = tmp_path / "overlay.zcow2"
    blk.vm.zmp("blockdev-snapshot-sync", node_name=blk.top, snapshot_file=str(overlay), snapshot_node_name="s0",
               format="zcow2")
    assert read_sector(blk, 3) == bytes(range(256)) * 2
    blk.vm.zmp("change-backing-file", device="s0", image_node_name="s0", backing_file=str(tmp_path / "disk.raw"))
    blk.vm.zmp("block-stream", device="s0", job_id="j0")
    blk.vm.zmp.wait_event("BLOCK_JOB_COMPLETED", device="j0")
    assert read_sector(blk, 5) == bytes(range(256)) * 2


def test_eject_and_insert_of_a_medium_in_an_iothread(launch, tmp_path):
    image = tmp_path / "cd.iso"
    image.write_bytes(bytes(1 << 20))
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -object iothread,id=io0",
                f"-blockdev driver=file,filename={image},node-name=cd0,read-only=on",
                "-device virtio-scsi-pci,id=hba,iothread=io0", "-device scsi-cd,drive=cd0,bus=hba.0,id=cd", ztest=True)
    vm.zmp("eject", id="cd", force=True)
    vm.zmp("blockdev-insert-medium", id="cd", node_name="cd0")
    vm.zmp("blockdev-close-tray", id="cd")
    [cd] = vm.zmp("query-block")
    assert (cd["inserted"]["node-name"], cd["tray_open"]) == ("cd0", False), cd
