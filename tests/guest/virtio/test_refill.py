"""A guest that keeps a virtio queue full from a second CPU as fast as the device empties it: the one notification
that started the work must not hold the machine for as long as the guest goes on, so the monitor answers while it
runs, and every request is still answered."""

import mmap
import shutil
import struct

import pytest
from harness.guests import build_guest
from harness.vm import Vm
from harness.waiting import wait_until

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")

RAM_SIZE, SHARED = 128 << 20, 0x7f0_0000  # the record's offset in RAM
RING = 128  # the guest's queue size
# Each device: its ID, the queue, the descriptors of a request, whether it is on PCI, its options, and a monitor
# command that needs the thread that serves the queue.
DEVICES = {
    # virtio-serial: the output queue of the console port, to a back end that takes everything, in the main loop.
    "serial": (3, 1, 4, False,
               "-chardev file,id=c0,path=/dev/null -device virtio-serial-device -device virtconsole,chardev=c0",
               ("query-status", {})),
    # virtio-blk in an IOThread with requests that it answers at once: the resize drains the disk there.
    "blk-iothread": (2, 0, 2, True,
                     "-object iothread,id=io0 -blockdev driver=file,filename={disk},node-name=d0 "
                     "-device virtio-blk-pci,drive=d0,iothread=io0,ioeventfd=on,disable-legacy=on",
                     ("block_resize", {"node-name": "d0", "size": 2 << 20})),
    # virtio-scsi in an IOThread with commands to a target that is not there, which it answers at once.
    "scsi-iothread": (8, 2, 2, True,
                      "-object iothread,id=io0 -blockdev driver=file,filename={disk},node-name=d0 "
                      "-device virtio-scsi-pci,id=hba,iothread=io0,ioeventfd=on,disable-legacy=on "
                      "-device scsi-hd,drive=d0,bus=hba.0,scsi-id=1",
                      ("block_resize", {"node-name": "d0", "size": 2 << 20})),
}


@pytest.mark.parametrize("device", DEVICES)
def test_a_queue_kept_full_by_another_cpu_leaves_the_monitor_answering(tmp_path, device):
    device_id, queue, chain, pci, options, command = DEVICES[device]
    flags = [f"-DDEVICE={device_id}", f"-DQUEUE={queue}", f"-DCHAIN={chain}"] + (["-DPCI"] if pci else [])
    program = build_guest(tmp_path, "virtio/refill.c", flags=flags, base=0x40100000)
    disk = tmp_path / "disk.raw"
    disk.write_bytes(bytes(1 << 20))
    ram = tmp_path / "ram"
    with ram.open("wb") as f:
        f.truncate(RAM_SIZE)
    with ram.open("r+b") as f, mmap.mmap(f.fileno(), RAM_SIZE) as memory, \
            Vm(f"-M virt,memory-backend=ram0 -cpu cortex-a57 -smp 2 -accel tcg,thread=multi -m {RAM_SIZE >> 20}M -nodefaults",
               f"-object memory-backend-file,id=ram0,size={RAM_SIZE >> 20}M,mem-path={ram},share=on",
               "-global virtio-mmio.force-legacy=false", options.format(disk=disk),
               "-chardev stdio,id=out -semihosting-config enable=on,target=native,chardev=out",
               f"-kernel {program}", "-trace virtio_queue_notify -trace virtqueue_pop") as vm:
        def completed():
            return struct.unpack_from("<Q", memory, SHARED)[0]

        # Well past a ring's worth, so that the one notification has had to go on past its first pass.
        wait_until(lambda: completed() > 4096, what="the device to take the guest's requests")
        vm.zmp(command[0], command[1])
        so_far = completed()
        wait_until(lambda: completed() > so_far + 1024, what="the device to go on taking them")
        struct.pack_into("<I", memory, SHARED + 8, 1)
        wait_until(lambda: "refill done" in vm.output, what="the guest to see every request answered")
        assert vm.wait() == 0, vm.output
        _, _, _, errors, _ = struct.unpack_from("<QIIII", memory, SHARED)
        assert errors == 0
        # Each run of the queue's handler, from a notification or taken up again later, takes at most a ring's
        # worth of requests.
        runs = [0]
        for line in vm.output.splitlines():
            if line.startswith("virtio_queue_notify"):
                runs.append(0)
            elif line.startswith("virtqueue_pop"):
                runs[-1] += 1
        assert len(runs) > 2 and max(runs) <= RING, max(runs)
