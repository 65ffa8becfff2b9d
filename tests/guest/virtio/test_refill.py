"""A guest that keeps a virtio queue full from a second CPU as fast as the device empties it: the one notification
that started the work must not hold the machine for as long as the guest goes on, so the monitor answers while it
runs, and every request is still answered."""

import json
import mmap
import shutil
import struct

import pytest
from harness import stalls
from harness.guests import build_guest, symbols
from harness.vm import Vm
from harness.waiting import wait_until

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")

# Where the board's RAM starts, its size, and the offset in it of the record that the guest shares.
RAM_BASE, RAM_SIZE, SHARED = 0x4000_0000, 128 << 20, 0x7f0_0000
RING = 128  # the guest's queue size, unless RING_SIZES gives another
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
    # Queues that the main loop serves, with requests that the device answers at once: the balloon's inflate queue
    # with page numbers outside RAM and its reporting queue, the keyboard's status queue and the GPU's cursor queue
    # with what they do not know, and the network card's control queue and the IOMMU's request queue with commands
    # that they refuse.
    "balloon": (5, 0, 1, False, "-device virtio-balloon-device", ("query-status", {})),
    "balloon-report": (5, 3, 1, False, "-device virtio-balloon-device,free-page-reporting=on", ("query-status", {}),
                       1 << 5),
    "keyboard": (18, 1, 1, False, "-device virtio-keyboard-device", ("query-status", {})),
    "gpu-cursor": (16, 1, 1, False, "-device virtio-gpu-device", ("query-status", {})),
    "net-control": (1, 2, 2, False, "-device virtio-net-device", ("query-status", {}), 1 << 17),
    "iommu": (23, 0, 2, True, "-device virtio-iommu-pci", ("query-status", {})),
    # virtio-serial's control output queue, with messages for a port that is not there.
    "serial-control": (3, 3, 1, False, "-device virtio-serial-device", ("query-status", {}), 1 << 1),
    # virtio-mem's request queue, with state requests for a range outside its region.
    "mem": (24, 0, 2, True, "-m 128M,maxmem=1G -object memory-backend-ram,id=m0,size=256M "
            "-device virtio-mem-pci,memdev=m0", ("query-status", {}), 1 << 1),
    # virtio-rng, whose buffers turn read-only between the notification that counts them and the back end's
    # answer that fills them (see refill.c). The notification is taken in the guest's own access, so that the
    # guest knows the count is done when it turns them.
    "rng": (4, 0, 1, False, "-global virtio-mmio.ioeventfd=off -device virtio-rng-device", ("query-status", {})),
}
RING_SIZES = {"rng": 8}


class Refill(Vm):
    """The machine that runs the guest, with its RAM in `memory`, the guest's symbols in `address`, its requests on
    queue `queue` and its console's words in the file `console`. A wait on it ends as soon as zova does, and one
    that runs out of patience also shows what the guest and the device had done."""

    def __init__(self, memory, address, queue, ring, console, *arguments):
        self.memory, self.address, self.queue, self.ring, self.console = memory, address, queue, ring, console
        super().__init__(*arguments)

    def _read(self, fmt, symbol, offset=0):
        return struct.unpack_from(fmt, self.memory, self.address[symbol] - RAM_BASE + offset)

    def record(self):
        """The completions that the guest counted, its stop and done flags, its errors and its later notifications."""
        return struct.unpack_from("<QIIII", self.memory, SHARED)

    def completed(self):
        return self.record()[0]

    def state(self):
        completed, stop, done, errors, kicks = self.record()
        lines = [f"--- the guest: {completed} completed, stop {stop}, done {done}, {errors} errors, {kicks} "
                 f"notifications after the first; started {self._read('<I', 'started')[0]}, refilling "
                 f"{self._read('<I', 'refilling')[0]}, refilled to {self._read('<H', 'refilled')[0]}",
                 "avail flags {:#x} idx {} used_event {}".format(*self._read("<HH", "avail"),
                                                                 *self._read("<H", "avail", 4 + 2 * self.ring)),
                 "used flags {:#x} idx {} avail_event {}".format(*self._read("<HH", "used"),
                                                                 *self._read("<H", "used", 4 + 8 * self.ring))]
        if self.process.poll() is None:
            devices = stalls.answer(self.zmp, "x-query-virtio")
            for device in devices if isinstance(devices, list) else []:
                status = stalls.answer(self.zmp, "x-query-virtio-queue-status", path=device["path"], queue=self.queue)
                lines.append(f"--- the device's queue: {json.dumps(status)}")
            if not isinstance(devices, list):
                lines.append(f"--- the device's queue: {devices}")
        events = [line for line in self.output.splitlines() if line.startswith(("virtio", "virtqueue"))]
        notifications = sum(line.startswith("virtio_queue_notify") for line in events)
        lines += ["--- the guest's console ---", self.console.read_text(errors="replace")[-2000:]]
        lines += [f"--- the trace's last events, of {notifications} notifications and {len(events) - notifications} "
                  "requests taken ---", *events[-40:]]
        return "\n".join(lines)

    def stalled(self, reason):
        super().stalled(f"{reason}\n{self.state()}")

    def wait_for(self, condition, what):
        """Waits until `condition` holds; fails at once, with `what`, if zova ends first."""
        try:
            wait_until(lambda: condition() or self.process.poll() is not None, f"no sign of {what}",
                       pids=[self.process.pid])
        except AssertionError as timeout:
            self.stalled(str(timeout))
        if not condition():
            self.fail(f"zova ended, with status {self.process.poll()}, before {what}\n{self.state()}")


@pytest.mark.parametrize("device", DEVICES)
def test_a_queue_kept_full_by_another_cpu_leaves_the_monitor_answering(tmp_path, device):
    device_id, queue, chain, pci, options, command, *features = DEVICES[device]
    ring_size = RING_SIZES.get(device, RING)
    flags = [f"-DDEVICE={device_id}", f"-DQUEUE={queue}", f"-DCHAIN={chain}", f"-DRING_SIZE={ring_size}"]
    flags += ["-DPCI"] if pci else []
    flags += [f"-DFEATURES={features[0]:#x}u"] if features else []
    program = build_guest(tmp_path, "virtio/refill.c", flags=flags, base=0x40100000)
    disk = tmp_path / "disk.raw"
    disk.write_bytes(bytes(1 << 20))
    ram = tmp_path / "ram"
    # The guest's own words go to a file of their own: the trace, written from other threads, could otherwise come
    # in the middle of a line of them.
    console = tmp_path / "console"
    console.touch()
    with ram.open("wb") as f:
        f.truncate(RAM_SIZE)
    with ram.open("r+b") as f, mmap.mmap(f.fileno(), RAM_SIZE) as memory, \
            Refill(memory, symbols(program), queue, ring_size, console,
                   f"-M virt,memory-backend=ram0 -cpu cortex-a57 -smp 2 -accel tcg,thread=multi -m {RAM_SIZE >> 20}M "
                   "-nodefaults", f"-object memory-backend-file,id=ram0,size={RAM_SIZE >> 20}M,mem-path={ram},share=on",
                   "-global virtio-mmio.force-legacy=false", options.format(disk=disk),
                   f"-chardev file,id=out,path={console} -semihosting-config enable=on,target=native,chardev=out",
                   f"-kernel {program}", "-trace virtio_queue_notify -trace virtqueue_pop",
                   "-trace virtio_rng_request") as vm:
        # Well past a ring's worth, so that the one notification has had to go on past its first pass.
        vm.wait_for(lambda: vm.completed() > 4096, "the device taking the guest's requests")
        vm.zmp(command[0], command[1])
        so_far = vm.completed()
        vm.wait_for(lambda: vm.completed() > so_far + 1024, "the device going on taking them")
        struct.pack_into("<I", memory, SHARED + 8, 1)
        vm.wait_for(lambda: "refill done" in console.read_text(), "the guest seeing every request answered")
        assert vm.wait() == 0, f"{console.read_text()}\n{vm.output}"
        errors = vm.record()[3]
        assert errors == 0
        # Each run of the queue's handler, from a notification or taken up again later, takes at most a ring's
        # worth of requests; so does each answer of the entropy device's back end, which follows its request.
        runs = [0]
        for line in vm.output.splitlines():
            if line.startswith(("virtio_queue_notify", "virtio_rng_request")):
                runs.append(0)
            elif line.startswith("virtqueue_pop"):
                runs[-1] += 1
        assert len(runs) > 2 and max(runs) <= ring_size, max(runs)
