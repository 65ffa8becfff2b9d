"""usb-mtp through the xHCI controller and the test protocol: sessions, the listing of the exported directory,
reading files whole and in part, sending objects into a writable directory, host changes arriving as events, and
deletion; names that would leave the directory are refused."""

import os
import struct

import pytest

from device.test_usb_xhci import (BAR, BULK_IN, BULK_OUT, DOORBELL, ENABLE_SLOT, NORMAL, SUCCESS, TRANSFER,
                                  Driver, trb)
from harness.pci import find_function
from harness.waiting import wait_until

IN, OUT, EVENTS = 3, 4, 7  # context indexes of endpoints 1 IN, 2 OUT and 3 IN
INT_IN = 7
STORAGE = 0x00010001
OK, SESSION_NOT_OPEN, NOT_SUPPORTED, PARAMETER_NOT_SUPPORTED = 0x2001, 0x2003, 0x2005, 0x2006
INVALID_HANDLE, STORE_READ_ONLY, NO_VALID_OBJECTINFO = 0x2009, 0x200E, 0x2015
INVALID_PARENT, INVALID_PARAMETER, SESSION_ALREADY_OPEN = 0x201A, 0x201D, 0x201E


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "share"
    root.mkdir()
    (root / "a.txt").write_bytes(b"hello")
    (root / "b.bin").write_bytes(os.urandom(3000))
    (root / ".hidden").write_bytes(b"x")
    (root / "link").symlink_to(root / "a.txt")
    (root / "sub").mkdir()
    (root / "sub" / "c.txt").write_bytes(b"c")
    return root


class Mtp:
    def __init__(self, d):
        self.d = d
        self.trans = 0
        port = d.find_port(3)  # high speed
        d.reset_port(port)
        self.slot = d.command(ENABLE_SLOT)[1]
        assert d.address(self.slot, port) == SUCCESS
        assert d.control(self.slot, 0x00, 9, 1, data_in=False)[0] == SUCCESS
        assert d.configure(self.slot, {IN: (BULK_IN, 512), OUT: (BULK_OUT, 512), EVENTS: (INT_IN, 64)}) == SUCCESS

    def send(self, code, *params, kind=1, payload=b""):
        self.trans += 1
        container = struct.pack("<IHHI", 12 + 4 * len(params) + len(payload), kind, code, self.trans)
        container += b"".join(struct.pack("<I", p) for p in params) + payload
        assert self.d.bulk(self.slot, OUT, 0, out=container)[0] == SUCCESS

    def read(self):
        code, residue, data = self.d.bulk(self.slot, IN, 512)
        return data[:512 - residue]

    def call(self, code, *params):
        """Runs one operation and returns (data or None, response code, response parameters)."""
        self.send(code, *params)
        data = None
        packet = self.read()
        length, kind = struct.unpack_from("<IH", packet)
        if kind == 2:
            data = packet[12:]
            while len(data) < length - 12:
                data += self.read()
            packet = self.read()
            length, kind = struct.unpack_from("<IH", packet)
        assert kind == 3
        response = struct.unpack_from("<HI", packet, 6)[0]
        return data, response, list(struct.unpack_from(f"<{(length - 12) // 4}I", packet, 12))

    def send_data(self, code, payload):
        """The data phase of a host-to-device operation, then its response."""
        header = struct.pack("<IHHI", 12 + len(payload), 2, code, self.trans)
        whole = header + payload
        for offset in range(0, len(whole), 512):
            assert self.d.bulk(self.slot, OUT, 0, out=whole[offset:offset + 512])[0] == SUCCESS
        if len(whole) % 512 == 0:
            assert self.d.bulk(self.slot, OUT, 0, out=b"")[0] == SUCCESS
        packet = self.read()
        return struct.unpack_from("<HI", packet, 6)[0], list(struct.unpack_from(
            f"<{(struct.unpack_from('<I', packet)[0] - 12) // 4}I", packet, 12))

    def event(self, timeout=20):
        """Waits for one event on the interrupt endpoint: (code, handle)."""
        z = self.d.z
        ring = self.d.rings[(self.slot, EVENTS)]
        z.write(0x4000_0000 + 0x17_0000, bytes(64))
        z.write(ring[0] + ring[1] * 16, trb(0x4000_0000 + 0x17_0000, 64, NORMAL << 10 | 1 << 5 | 1 << 2 | ring[2]))
        ring[1] += 1
        z.writel(DOORBELL + 4 * self.slot, EVENTS)

        def event():
            if [e for e in self.d.events() if e[0] == TRANSFER]:
                _, _, code, _, handle = struct.unpack("<IHHII", z.read(0x4000_0000 + 0x17_0000, 16))
                return code, handle
            # Interrupt transfers wait for their interval on the guest's clock; host changes come in real time.
            z.clock_step(10_000_000)
            return None

        return wait_until(event, "no event", timeout=timeout)


def string(data, offset):
    count = data[offset]
    text = data[offset + 1:offset + 1 + 2 * count].decode("utf-16-le").rstrip("\0")
    return text, offset + 1 + 2 * count


def object_name(info):
    return string(info, 52)[0]


def start(launch, root, options=""):
    vm = launch(f"-M virt -cpu cortex-a57 -m 256M -nodefaults -device zova-xhci"
                f" -device usb-mtp,rootdir={root}{options}", ztest=True)
    z = vm.ztest
    config = find_function(z, 0x000D_1B36, "controller")
    z.writel(config + 0x10, BAR | 0x4)
    z.writel(config + 0x14, 0)
    z.writew(config + 0x04, 0x6)
    d = Driver(z)
    d.start()
    return Mtp(d)


def handles(mtp, parent=0xFFFFFFFF):
    data, code, _ = mtp.call(0x1007, STORAGE, 0, parent)
    assert code == OK
    count = struct.unpack_from("<I", data)[0]
    return list(struct.unpack_from(f"<{count}I", data, 4))


def listing(mtp, parent=0xFFFFFFFF):
    return {object_name(mtp.call(0x1008, h)[0]): h for h in handles(mtp, parent)}


def test_sessions_and_operations_without_one(launch, tree):
    mtp = start(launch, tree)
    data, code, _ = mtp.call(0x1001)
    assert code == OK and struct.unpack_from("<HIH", data) == (100, 6, 100)
    assert mtp.call(0x1004)[1] == SESSION_NOT_OPEN
    assert mtp.call(0x0FFF)[1] == NOT_SUPPORTED
    assert mtp.call(0x1002, 0)[1] == INVALID_PARAMETER
    assert mtp.call(0x1002, 7)[1] == OK
    assert mtp.call(0x1002, 8)[1:] == (SESSION_ALREADY_OPEN, [7])
    data, code, _ = mtp.call(0x1004)
    assert code == OK and struct.unpack("<II", data) == (1, STORAGE)
    assert mtp.call(0x1003)[1] == OK
    assert mtp.call(0x1004)[1] == SESSION_NOT_OPEN


def test_listing_reading_and_partial_reads(launch, tree):
    mtp = start(launch, tree)
    assert mtp.call(0x1002, 1)[1] == OK
    # Hidden entries and symbolic links are not objects; the root reads the same as 0 and 0xFFFFFFFF.
    found = listing(mtp)
    assert sorted(found) == ["a.txt", "b.bin", "sub"]
    assert handles(mtp, 0) == handles(mtp, 0xFFFFFFFF)
    assert mtp.call(0x1006, STORAGE, 0, 0xFFFFFFFF)[1:] == (OK, [3])
    assert mtp.call(0x1007, STORAGE, 0, found["a.txt"])[1] == INVALID_PARENT
    assert sorted(listing(mtp, found["sub"])) == ["c.txt"]
    data, code, _ = mtp.call(0x1009, found["b.bin"])
    assert code == OK and data == (tree / "b.bin").read_bytes()
    data, code, params = mtp.call(0x101B, found["b.bin"], 1000, 600)
    assert (code, params) == (OK, [600]) and data == (tree / "b.bin").read_bytes()[1000:1600]
    data, code, params = mtp.call(0x101B, found["b.bin"], 5000, 10)
    assert (code, params, data) == (OK, [0], b"")
    assert mtp.call(0x1009, found["sub"])[1] == INVALID_HANDLE
    assert mtp.call(0x1008, 0x7777)[1] == INVALID_HANDLE
    # A read-only storage deletes nothing.
    assert mtp.call(0x100B, found["a.txt"], 0)[1] == STORE_READ_ONLY


def object_info(name, size, fmt=0x3000):
    units = (name + "\0").encode("utf-16-le")
    info = struct.pack("<IHHI", STORAGE, fmt, 0, size) + bytes(52 - 12)
    return info + bytes([len(units) // 2]) + units + bytes(3)


def test_objects_sent_by_the_guest_land_in_the_directory(launch, tree):
    mtp = start(launch, tree, ",readonly=off")
    assert mtp.call(0x1002, 1)[1] == OK
    listing(mtp)
    body = os.urandom(1300)
    mtp.send(0x100C, STORAGE, 0xFFFFFFFF)
    code, params = mtp.send_data(0x100C, object_info("new.bin", len(body)))
    assert code == OK and params[0] == STORAGE
    mtp.send(0x100D)
    assert mtp.send_data(0x100D, body)[0] == OK
    assert (tree / "new.bin").read_bytes() == body
    # The host's file monitor reports the new object.
    code, handle = mtp.event()
    assert code == 0x4002
    assert object_name(mtp.call(0x1008, handle)[0]) == "new.bin"
    # A directory comes from its object information alone.
    mtp.send(0x100C, STORAGE, 0xFFFFFFFF)
    assert mtp.send_data(0x100C, object_info("made", 0, fmt=0x3001))[0] == OK
    assert (tree / "made").is_dir()


@pytest.mark.parametrize("name", ["../escape", "sub/inner"])
def test_names_with_a_slash_are_refused(launch, tree, name):
    mtp = start(launch, tree, ",readonly=off")
    assert mtp.call(0x1002, 1)[1] == OK
    mtp.send(0x100C, STORAGE, 0xFFFFFFFF)
    assert mtp.send_data(0x100C, object_info(name, 4))[0] == PARAMETER_NOT_SUPPORTED
    assert mtp.call(0x100D)[1] == NO_VALID_OBJECTINFO
    assert not (tree.parent / "escape").exists() and not (tree / "sub" / "inner").exists()


def test_deleting_a_directory_removes_what_it_holds(launch, tree):
    mtp = start(launch, tree, ",readonly=off")
    assert mtp.call(0x1002, 1)[1] == OK
    found = listing(mtp)
    listing(mtp, found["sub"])
    assert mtp.call(0x100B, found["sub"], 0)[1] == OK
    assert not (tree / "sub").exists()
    assert mtp.call(0x1008, found["sub"])[1] == INVALID_HANDLE


def test_host_deletions_arrive_as_events(launch, tree):
    mtp = start(launch, tree)
    assert mtp.call(0x1002, 1)[1] == OK
    found = listing(mtp)
    (tree / "a.txt").unlink()
    assert mtp.event() == (0x4003, found["a.txt"])
    assert mtp.call(0x1008, found["a.txt"])[1] == INVALID_HANDLE


@pytest.mark.parametrize("options, message", [
    ("rootdir=relative", "usb-mtp: rootdir must be configured and be an absolute path"),
    ("rootdir=/nonexistent/dir", "usb-mtp: rootdir does not exist/not readable"),
])
def test_bad_root_directories_are_refused(launch, options, message):
    vm = launch(f"-M virt -nodefaults -device zova-xhci -device usb-mtp,{options}", zmp=False)
    assert vm.wait() != 0
    assert message in vm.output


def send_object(mtp, name, body, packet=512):
    """SendObjectInfo and SendObject, the data in packets of `packet` bytes: the response of SendObject."""
    mtp.send(0x100C, STORAGE, 0xFFFFFFFF)
    assert mtp.send_data(0x100C, object_info(name, len(body)))[0] == OK
    mtp.send(0x100D)
    whole = struct.pack("<IHHI", 12 + len(body), 2, 0x100D, mtp.trans) + body
    for offset in range(0, len(whole), packet):
        assert mtp.d.bulk(mtp.slot, OUT, 0, out=whole[offset:offset + packet])[0] == SUCCESS
    if len(whole) % 64 == 0:
        assert mtp.d.bulk(mtp.slot, OUT, 0, out=b"")[0] == SUCCESS
    packet = mtp.read()
    return struct.unpack_from("<H", packet, 6)[0]


@pytest.mark.parametrize("name, size, packet", [
    ("a.txt", 2, 512),  # replaces a longer file
    ("tail.bin", 505, 512),  # a last packet of 5 bytes
    ("exact.bin", 1012, 512),  # a last packet of 512 bytes, then a zero-length one
    ("large.bin", 600_000, 1536),  # packets that run past the end of the write buffer
])
def test_objects_arrive_whole(launch, tree, name, size, packet):
    mtp = start(launch, tree, ",readonly=off")
    assert mtp.call(0x1002, 1)[1] == OK
    listing(mtp)
    body = os.urandom(size)
    assert send_object(mtp, name, body, packet) == OK
    assert (tree / name).read_bytes() == body


@pytest.mark.parametrize("length", [0, 30, 52])
def test_object_information_shorter_than_its_fixed_part_is_refused(launch, tree, length):
    mtp = start(launch, tree, ",readonly=off")
    assert mtp.call(0x1002, 1)[1] == OK
    mtp.send(0x100C, STORAGE, 0xFFFFFFFF)
    assert mtp.send_data(0x100C, object_info("x", 4)[:length])[0] == 0xA806  # invalid data set
    assert mtp.call(0x1002, 1)[1] == SESSION_ALREADY_OPEN


def test_deleting_everything_keeps_the_exported_directory(launch, tree):
    mtp = start(launch, tree, ",readonly=off")
    assert mtp.call(0x1002, 1)[1] == OK
    listing(mtp, listing(mtp)["sub"])
    assert mtp.call(0x100B, 0xFFFFFFFF, 0)[1] == OK
    # What is not exported (hidden files, links) is not deleted either.
    assert tree.is_dir() and sorted(p.name for p in tree.iterdir()) == [".hidden", "link"]
    assert handles(mtp) == []
    # The session goes on in the same directory.
    assert send_object(mtp, "again.txt", b"again") == OK
    assert (tree / "again.txt").read_bytes() == b"again"


def test_events_a_guest_leaves_unread_are_bounded(launch, tree):
    """Host changes that the guest never collects stop queueing at a bound; the tree still follows the directory,
    and once the guest has read what was queued, a new change comes next."""
    mtp = start(launch, tree)
    assert mtp.call(0x1002, 1)[1] == OK
    before = len(listing(mtp))
    for i in range(300):
        (tree / f"n{i}").write_bytes(b"")

    def counted():
        _, code, params = mtp.call(0x1006, STORAGE, 0, 0xFFFFFFFF)
        return code == OK and params[0] == before + 300

    wait_until(counted, "the host's new files were not all seen")
    for _ in range(256):
        assert mtp.event()[0] == 0x4002
    (tree / "last").write_bytes(b"")
    assert mtp.event() == (0x4002, max(handles(mtp)))
