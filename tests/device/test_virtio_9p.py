"""virtio-9p through the test protocol on virtio-mmio and PCI: 9P2000.L messages that a guest sends, whose lengths
the server must bound before it works on them."""

import base64
import os
import resource
import struct
import threading

import pytest

from harness.fs_proxy_helper import ProxyHelper
from harness.vm import QUARANTINE_PEAK
from harness.virtio import INDIRECT_DESC, RING_RESET, TRANSPORTS, VERSION_1, Virtio, device_options
from harness.waiting import step_until, wait_until

TVERSION, RVERSION, TATTACH, RATTACH, TXATTRCREATE, RLERROR = 100, 101, 104, 105, 32, 7
TGETATTR = 24
NOFID = 0xffff_ffff
E2BIG = 7
MSIZE = 8192


def string(text):
    return struct.pack("<H", len(text)) + text.encode()


def message(kind, body, tag=1):
    return struct.pack("<IBH", 7 + len(body), kind, tag) + body


def call(driver, kind, body):
    """The type and body of the reply."""
    written, reply = driver.request(0, message(kind, body), MSIZE)
    size, answer, _ = struct.unpack("<IBH", reply[:7])
    assert size == written
    return answer, reply[7:size]


@pytest.fixture(params=TRANSPORTS)
def session(request, launch, tmp_path):
    """A 9P2000.L session with fid 0 on the root of an empty export."""
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults",
                f"-fsdev local,id=fs0,path={tmp_path},security_model=none",
                device_options(request.param, "9p", ",fsdev=fs0,mount_tag=share"), ztest=True)
    driver = Virtio(vm.ztest, request.param, 9, 1, VERSION_1)
    assert call(driver, TVERSION, struct.pack("<I", MSIZE) + string("9P2000.L")) == \
        (RVERSION, struct.pack("<I", MSIZE) + string("9P2000.L"))
    answer, _ = call(driver, TATTACH, struct.pack("<II", 0, NOFID) + string("root") + string("") +
                     struct.pack("<I", 0))
    assert answer == RATTACH
    driver.vm = vm
    return driver


def test_an_extended_attribute_larger_than_the_largest_is_refused_before_it_is_allocated(session):
    # The value that a Txattrcreate announces is collected in memory until the clunk: 1 GiB of it is refused at
    # once, and the largest value is still taken.
    body = struct.pack("<I", 0) + string("user.big") + struct.pack("<QI", 1 << 30, 0)
    assert call(session, TXATTRCREATE, body) == (RLERROR, struct.pack("<I", E2BIG))
    assert session.vm.peak_memory() < (384 << 20) + QUARANTINE_PEAK, f"{session.vm.peak_memory() >> 20} MiB"
    body = struct.pack("<I", 0) + string("user.big") + struct.pack("<QI", 65536, 0)
    assert call(session, TXATTRCREATE, body)[0] == TXATTRCREATE + 1
    assert not session.status() & 0x40


def test_a_request_in_flight_when_its_queue_is_reset_answers_nothing_in_the_new_ring(launch, tmp_path):
    """A Tgetattr, which the server hands to a worker thread, and in the same breath a reset of its queue and the
    new rings: the request's reply must not reach the new ring, which serves its first request. Without ioeventfd the server takes the request in the notify itself, and nothing
    else runs before the commands that follow it in one batch."""
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults", f"-fsdev local,id=fs0,path={tmp_path},security_model=none",
                device_options("pci-no-ioeventfd", "9p", ",fsdev=fs0,mount_tag=share"), ztest=True)
    driver = Virtio(vm.ztest, "pci", 9, 1, VERSION_1 | RING_RESET)
    assert call(driver, TVERSION, struct.pack("<I", MSIZE) + string("9P2000.L"))[0] == RVERSION
    assert call(driver, TATTACH, struct.pack("<II", 0, NOFID) + string("root") + string("") +
                struct.pack("<I", 0))[0] == RATTACH
    driver.offer(0, [(driver.alloc(message(TGETATTR, struct.pack("<IQ", 0, 0x3fff))), 19, False),
                     (driver.alloc(MSIZE), MSIZE, True)])
    ring = driver.ring(0)
    commands = [("writew", hex(driver.notify_at[0]), "0x0")] + driver.queue_reset_commands(0, clear=False)
    commands[4:4] = [("writew", hex(ring + 0x1000 + 2), "0x0"), ("writew", hex(ring + 0x2000 + 2), "0x0")]
    z = driver.z
    z.send("".join(" ".join(map(str, command)) + "\n" for command in commands))
    assert [z.read_line() for _ in commands] == ["OK"] * len(commands)
    z.clock_step(1_000_000)
    assert z.readw(ring + 0x2000 + 2) == 0, "the reply went into the new ring"
    assert z.readl(driver.common + 28) & 0xffff == 1
    assert call(driver, TVERSION, struct.pack("<I", MSIZE) + string("9P2000.L"))[0] == RVERSION
    assert not driver.status() & 0x40


TWALK, RWALK, TCLUNK = 110, 111, 120
EINVAL = 22
BATCH = 0x4020_0000  # The messages of a batch, then their replies, then the tables that point at them.


class Batches:
    """Batches of requests of at most 32 bytes, as many at once as the ring holds, each through an indirect table of
    its message and its reply. A batch lays its own ring entries, over whatever requests sent one by one left there."""

    def __init__(self, driver):
        self.driver, self.z = driver, driver.z
        self.count = driver.size
        self.replies, self.tables = BATCH + 0x1_0000, BATCH + 0x2_0000

    def send(self, messages):
        """Sends `messages` (at most a ring's worth) at once; the type and the error, if any, of each reply."""
        driver, z, ring, n = self.driver, self.z, self.driver.ring(0), len(messages)
        assert n <= self.count and all(len(message) <= 32 for message in messages)
        start = driver.avail[0]
        driver.avail[0] += n
        driver.next_desc[0] = n % self.count
        tables = b"".join(struct.pack("<QIHHQIHH", BATCH + 32 * i, len(message), 1, 1, self.replies + 16 * i, 16, 2, 0)
                          for i, message in enumerate(messages))
        descriptors = b"".join(struct.pack("<QIHH", self.tables + 32 * i, 32, 4, 0) for i in range(n))
        slots = struct.pack(f"<{self.count}H", *((j - start) % self.count for j in range(self.count)))
        # Sent in one breath, for speed.
        commands = [("b64write", hex(address), len(data), base64.b64encode(data).decode())
                    for address, data in ((BATCH, b"".join(message.ljust(32, b"\0") for message in messages)),
                                          (self.tables, tables), (ring, descriptors), (ring + 0x1000 + 4, slots))]
        commands += [("writew", hex(ring + 0x1000 + 2), hex(driver.avail[0] & 0xffff)),
                     ("writew", hex(driver.notify_at[0]), "0x0")]
        z.send("".join(" ".join(map(str, command)) + "\n" for command in commands))
        replies = [z.read_line() for _ in commands]
        assert replies == ["OK"] * len(commands), replies
        target = driver.avail[0] & 0xffff
        step_until(z, lambda: z.readw(ring + 0x2000 + 2) == target, "the batch did not end")
        driver.used[0] = driver.avail[0]
        replies = z.read(self.replies, 16 * n)
        return [(replies[16 * i + 4], struct.unpack_from("<I", replies, 16 * i + 7)[0]
                 if replies[16 * i + 4] == RLERROR else 0) for i in range(n)]

    def clone(self, newfids):
        """Walks fid 0 to each of `newfids` (at most a ring's worth) at once."""
        return self.send([message(TWALK, struct.pack("<IIH", 0, newfid, 0), tag=i) for i, newfid in enumerate(newfids)])


ENOSPC = 28
XATTR_VALUES = 1024  # Of the largest size, 64 KiB, that the fids of a connection hold at once.


def test_the_values_that_attribute_fids_hold_have_a_bound_that_a_clunk_and_a_reset_free(launch, tmp_path):
    # Each Txattrcreate makes its fid keep a value of up to 64 KiB until its clunk, and the table takes a million
    # fids: past a thousand and twenty-four of the largest the next is refused for lack of room, until a clunk
    # gives one back. A reset gives them all back.
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults", f"-fsdev local,id=fs0,path={tmp_path},security_model=none",
                device_options("pci", "9p", ",fsdev=fs0,mount_tag=share"), ztest=True)
    driver = Virtio(vm.ztest, "pci", 9, 1, VERSION_1 | INDIRECT_DESC, queue_size=128)
    attach = struct.pack("<II", 0, NOFID) + string("root") + string("") + struct.pack("<I", 0)

    def body(fid, size=65536):
        return struct.pack("<I", fid) + string("user.v") + struct.pack("<QI", size, 0)

    def create(fid, size=65536):
        return call(driver, TXATTRCREATE, body(fid, size))

    def fill():
        assert call(driver, TATTACH, attach)[0] == RATTACH
        batches = Batches(driver)
        for first in range(1, XATTR_VALUES + 2, batches.count):
            newfids = range(first, min(first + batches.count, XATTR_VALUES + 2))
            assert batches.clone(newfids) == [(RWALK, 0)] * len(newfids), f"from fid {first}"
        # The creates of a batch are in flight together.
        for first in range(1, XATTR_VALUES + 1, batches.count):
            fids = range(first, min(first + batches.count, XATTR_VALUES + 1))
            creates = [message(TXATTRCREATE, body(fid), tag=i) for i, fid in enumerate(fids)]
            assert batches.send(creates) == [(TXATTRCREATE + 1, 0)] * len(fids), f"from fid {first}"

    assert call(driver, TVERSION, struct.pack("<I", MSIZE) + string("9P2000.L"))[0] == RVERSION
    fill()
    full = (RLERROR, struct.pack("<I", ENOSPC))
    assert create(XATTR_VALUES + 1) == full
    assert create(XATTR_VALUES + 1, 1) == full
    # The clunk of a value never written applies nothing, and gives its room back.
    assert call(driver, TCLUNK, struct.pack("<I", 1)) == (RLERROR, struct.pack("<I", EINVAL))
    assert create(XATTR_VALUES + 1) == (TXATTRCREATE + 1, b"")
    assert create(0) == full
    driver.start(VERSION_1 | INDIRECT_DESC)
    fill()
    assert not driver.status() & 0x40


TLOPEN, RLOPEN, TREADDIR = 12, 13, 40
O_DIRECTORY = 0o200000


def test_a_directory_read_collects_no_more_entries_than_the_reply_buffer_holds(launch, tmp_path):
    # The entries of a Treaddir are collected before they are packed into the reply: a count far beyond the
    # buffer that the guest gave (an msize of 64 MiB, a buffer of 8 KiB) must not make the server hold the whole of
    # a large directory. The guest could have made the directory itself.
    export = tmp_path / "export"
    export.mkdir()
    for n in range(100_000):
        (export / f"{n:06}{'x' * 240}").touch()
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults", f"-fsdev local,id=fs0,path={export},security_model=none",
                device_options("pci", "9p", ",fsdev=fs0,mount_tag=share"), ztest=True)
    driver = Virtio(vm.ztest, "pci", 9, 1, VERSION_1)
    msize = 64 << 20
    assert call(driver, TVERSION, struct.pack("<I", msize) + string("9P2000.L"))[0] == RVERSION
    assert call(driver, TATTACH, struct.pack("<II", 0, NOFID) + string("root") + string("") +
                struct.pack("<I", 0))[0] == RATTACH
    assert call(driver, TWALK, struct.pack("<IIH", 0, 1, 0))[0] == RWALK
    assert call(driver, TLOPEN, struct.pack("<II", 1, O_DIRECTORY))[0] == RLOPEN
    before = vm.peak_memory()
    driver.submit(0, [(driver.alloc(message(TREADDIR, struct.pack("<IQI", 1, 0, msize - 11))), 23, False),
                      (driver.alloc(MSIZE), MSIZE, True)])
    # A count that the buffer cannot take breaks the device, as it does for a Tread.
    step_until(driver.z, lambda: driver.status() & 0x40, "the device took the count")
    assert vm.peak_memory() - before < 8 << 20, f"{(vm.peak_memory() - before) >> 20} MiB more"


TWRITE = 118
O_WRONLY = 1


@pytest.mark.parametrize("reset", ["device", "queue"])
def test_a_reset_does_not_wait_for_a_request_that_does_not_end(launch, reset):
    """The test export's FLUSH file holds a write of a nonzero byte until it is flushed, as a host call that does not
    return would hold it. A reset of the device or of its queue with the write in flight waited for it, with the
    process stopped; it now flushes the write, which ends with no reply in the buffer the guest gave, and the next
    session is served."""
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults", "-fsdev synth,id=fs0",
                device_options("pci-no-ioeventfd", "9p", ",fsdev=fs0,mount_tag=share"), ztest=True)
    driver = Virtio(vm.ztest, "pci", 9, 1, VERSION_1 | RING_RESET)
    attach = struct.pack("<II", 0, NOFID) + string("root") + string("") + struct.pack("<I", 0)

    def open_session():
        assert call(driver, TVERSION, struct.pack("<I", MSIZE) + string("9P2000.L"))[0] == RVERSION
        assert call(driver, TATTACH, attach)[0] == RATTACH
        assert call(driver, TWALK, struct.pack("<IIH", 0, 1, 1) + string("FLUSH"))[0] == RWALK
        assert call(driver, TLOPEN, struct.pack("<II", 1, O_WRONLY))[0] == RLOPEN

    open_session()
    reply = driver.alloc(MSIZE)
    # Without ioeventfd the server takes the request in the notify itself.
    driver.submit(0, [(driver.alloc(message(TWRITE, struct.pack("<IQI", 1, 0, 1) + b"\x01")), 24, False),
                      (reply, MSIZE, True)])
    assert driver.poll_used(0) is None
    if reset == "device":
        driver.start(VERSION_1 | RING_RESET)
    else:
        driver.reset_queue(0)
    driver.z.clock_step(1_000_000)
    assert driver.z.read(reply, 16) == b"\xee" * 16, "the flushed write was answered"
    assert driver.poll_used(0) is None
    open_session()
    assert not driver.status() & 0x40


class StallingHelper(ProxyHelper):
    """A proxy helper that holds its answer to the lstat of "stall" until `go` is set, as one that stops answering."""

    def __init__(self, *arguments):
        self.stalled, self.go = threading.Event(), threading.Event()
        super().__init__(*arguments)

    def _do(self, kind, f):
        if kind == 8 and f.payload.rstrip(b"\0").endswith(b"/stall"):
            self.stalled.set()
            self.go.wait()
        return super()._do(kind, f)


@pytest.fixture
def stalling_helper(tmp_path):
    """A stalling helper over an export that holds "stall", which lets go when the test ends."""
    export = tmp_path / "export"
    export.mkdir()
    (export / "stall").touch()
    helper = StallingHelper(export, tmp_path / "helper.sock")
    yield helper
    helper.go.set()
    helper.close()


STALL_ATTACH = string("root") + string("") + struct.pack("<I", 0)


def stall_a_walk(launch, tmp_path, helper, transport, features, queue_size=16):
    """A device on the stalling helper's export, with a session whose walk to "stall" waits in the helper: the
    driver and the walk's reply buffer."""
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults", f"-fsdev proxy,id=fs0,socket={tmp_path / 'helper.sock'}",
                device_options(transport, "9p", ",fsdev=fs0,mount_tag=share"), ztest=True)
    driver = Virtio(vm.ztest, "pci", 9, 1, features, queue_size=queue_size)
    assert call(driver, TVERSION, struct.pack("<I", MSIZE) + string("9P2000.L"))[0] == RVERSION
    assert call(driver, TATTACH, struct.pack("<II", 0, NOFID) + STALL_ATTACH)[0] == RATTACH
    reply = driver.alloc(MSIZE)
    walk = message(TWALK, struct.pack("<IIH", 0, 1, 1) + string("stall"))
    driver.submit(0, [(driver.alloc(walk), len(walk), False), (reply, MSIZE, True)])
    wait_until(helper.stalled.is_set, "the walk never reached the helper")
    return driver, reply


def test_a_reset_does_not_wait_for_a_proxy_helper_that_stops_answering(launch, tmp_path, stalling_helper):
    """A walk whose lstat the proxy helper does not answer, then a reset of the device: the reset waited for the
    helper, with the process stopped. Now it ends at once; when the helper answers, the walk ends with no reply in the
    buffer the guest gave, and the next session is served."""
    driver, reply = stall_a_walk(launch, tmp_path, stalling_helper, "pci", VERSION_1)
    driver.start(VERSION_1)
    stalling_helper.go.set()
    assert call(driver, TVERSION, struct.pack("<I", MSIZE) + string("9P2000.L"))[0] == RVERSION
    assert call(driver, TATTACH, struct.pack("<II", 0, NOFID) + STALL_ATTACH)[0] == RATTACH
    assert call(driver, TWALK, struct.pack("<IIH", 0, 1, 1) + string("stall"))[0] == RWALK
    assert driver.z.read(reply, 16) == b"\xee" * 16, "the walk of the session before the reset was answered"
    assert driver.poll_used(0) is None
    assert not driver.status() & 0x40


def test_requests_that_wait_for_the_record_of_an_orphaned_request_are_served_when_it_ends(launch, tmp_path,
                                                                                         stalling_helper):
    """A walk held in the proxy helper across a reset keeps its request record, so that a ring's worth of requests
    after the reset finds one record too few, and the last waits in the ring. When the helper answers, every
    request ends: the last one waited for a notification that the guest had no reason to send."""
    features = VERSION_1 | INDIRECT_DESC
    driver, _ = stall_a_walk(launch, tmp_path, stalling_helper, "pci-no-ioeventfd", features, queue_size=128)
    driver.start(features)
    assert call(driver, TVERSION, struct.pack("<I", MSIZE) + string("9P2000.L"))[0] == RVERSION

    # Each attach asks the helper for the root, behind the walk: all wait, the last for a record. Without
    # ioeventfd the server takes them in the notify itself.
    replies = []
    for fid in range(1, driver.size + 1):
        request = message(TATTACH, struct.pack("<II", fid, NOFID) + STALL_ATTACH, tag=fid)
        replies.append(driver.alloc(64))
        driver.offer_indirect(0, [(driver.alloc(request), len(request), False), (replies[-1], 64, True)])
    driver.notify(0)
    assert driver.poll_used(0) is None
    stalling_helper.go.set()
    used = driver.ring(0) + 0x2000 + 2
    step_until(driver.z, lambda: driver.z.readw(used) == (driver.avail[0] & 0xffff),
               "a request that waited for a record was never served")
    assert {driver.z.read(reply, 5)[4] for reply in replies} == {RATTACH}
    assert not driver.status() & 0x40


EMFILE = 24
O_EXCL = 0o200
DESCRIPTORS = 512  # The server leaves a third of these to the rest of the process: it reclaims past 342.
FILE = 1000


def test_files_that_cannot_be_reclaimed_leave_the_process_its_reserve_of_descriptors(launch, tmp_path):
    # A file opened exclusively cannot be reopened once its descriptor is taken back, so it is never reclaimed: a
    # guest that opens more of them than the server's mark of descriptors is refused, where it took the descriptors
    # that the rest of the process needs until none was left. A clunk gives one back.
    (tmp_path / "f").touch()
    limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTORS, DESCRIPTORS))
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults", f"-fsdev local,id=fs0,path={tmp_path},security_model=none",
                device_options("pci", "9p", ",fsdev=fs0,mount_tag=share"), ztest=True, preexec_fn=limit)
    driver = Virtio(vm.ztest, "pci", 9, 1, VERSION_1 | INDIRECT_DESC, queue_size=128)
    assert call(driver, TVERSION, struct.pack("<I", MSIZE) + string("9P2000.L"))[0] == RVERSION
    assert call(driver, TATTACH, struct.pack("<II", 0, NOFID) + string("root") + string("") +
                struct.pack("<I", 0))[0] == RATTACH
    assert call(driver, TWALK, struct.pack("<IIH", 0, FILE, 1) + string("f"))[0] == RWALK
    batches = Batches(driver)
    for first in range(1, DESCRIPTORS + 1, batches.count):
        fids = range(first, min(first + batches.count, DESCRIPTORS + 1))
        walks = [message(TWALK, struct.pack("<IIH", FILE, fid, 0), tag=i) for i, fid in enumerate(fids)]
        assert batches.send(walks) == [(RWALK, 0)] * len(fids), f"from fid {first}"
    answers = [call(driver, TLOPEN, struct.pack("<II", fid, O_EXCL)) for fid in range(1, DESCRIPTORS + 1)]
    refused = (RLERROR, struct.pack("<I", EMFILE))
    opened = [answer[0] for answer in answers].index(RLERROR)
    assert answers[0][0] == RLOPEN and answers[opened:] == [refused] * (DESCRIPTORS - opened)
    descriptors = os.listdir(f"/proc/{vm.process.pid}/fd")
    held = sum(os.path.realpath(f"/proc/{vm.process.pid}/fd/{fd}") == str(tmp_path / "f") for fd in descriptors)
    assert held == opened <= DESCRIPTORS - DESCRIPTORS // 3
    assert len(descriptors) < DESCRIPTORS
    assert call(driver, TCLUNK, struct.pack("<I", 1))[0] == TCLUNK + 1
    assert call(driver, TLOPEN, struct.pack("<II", opened + 1, O_EXCL))[0] == RLOPEN
    assert call(driver, TLOPEN, struct.pack("<II", opened + 2, O_EXCL)) == refused
    assert not driver.status() & 0x40
