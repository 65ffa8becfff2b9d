"""The virtio block requests that a vhost-user disk export serves, sent by a polled driver through a second zova's
vhost-user-blk front end: the used length is what the export wrote into the chain's device-writable buffers (the
data read in and the status byte), whatever room the driver gave, and however large that room is."""

import importlib.util
import pathlib
import struct

from harness.virtio import INDIRECT_DESC, RAM, VERSION_1, Virtio

_spec = importlib.util.spec_from_file_location(
    "vhost_user_back_ends", pathlib.Path(__file__).parent.parent / "system" / "test_vhost_user.py")
_back_ends = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_back_ends)

MEMORY = "-M virt -cpu cortex-a57 -m 128M -nodefaults " \
         "-object memory-backend-memfd,id=mem,size=128M,share=on -machine memory-backend=mem"
SECTOR = 512
SECTORS = 64
IN, OUT, GET_ID = 0, 1, 8
OK, IOERR, UNSUPP = 0, 1, 2
ALIAS = 120 << 20  # RAM from its start, below the rings and the buffers' ends
SERIAL = b"vhost_user_blk"


def test_the_export_counts_the_data_it_wrote_and_the_status_byte(launch, tmp_path):
    image = tmp_path / "disk.img"
    image.write_bytes(b"".join(bytes([n]) * SECTOR for n in range(SECTORS)))
    sock = tmp_path / "export.sock"
    server = _back_ends.start_export(image, sock)
    try:
        vm = launch(MEMORY, f"-chardev socket,id=c0,path={sock} -device vhost-user-blk-pci,chardev=c0,num-queues=1",
                    ztest=True)
        disk = Virtio(vm.ztest, "pci", 2, 1, VERSION_1 | INDIRECT_DESC)
        z = disk.z
        cases = [
            # (type, sector, bytes the driver sends, writable bytes before the status byte, status, data written)
            (IN, 3, b"", 1024, OK, 1024),
            (IN, SECTORS, b"", SECTOR, IOERR, 0),  # past the end: nothing read
            (OUT, 5, b"\x55" * SECTOR, 0, OK, 0),
            (OUT, 5, b"\x55" * SECTOR, 64, OK, 0),  # room the write leaves unwritten
            (GET_ID, 0, b"", 20, OK, len(SERIAL) + 1),
            (0x55, 0, b"", 64, UNSUPP, 0),
        ]
        for kind, sector, data, room, status, written in cases:
            chain = [(disk.alloc(struct.pack("<IIQ", kind, 0, sector)), 16, False)]
            if data:
                chain.append((disk.alloc(data), len(data), False))
            answer = disk.alloc(room + 1)
            chain.append((answer, room + 1, True))
            disk.submit(0, chain)
            _, length = disk.wait_used(0)
            reply = z.read(answer, room + 1)
            assert (length, reply[-1]) == (written + 1, status), (kind, sector, room)
            assert reply[written:-1] == b"\xee" * (room - written)
            if kind == IN and status == OK:
                assert reply[:written] == b"".join(bytes([n]) * SECTOR for n in range(sector, sector + 2))
            if kind == GET_ID:
                assert reply[:written] == SERIAL + b"\0"
        assert image.read_bytes()[5 * SECTOR:6 * SECTOR] == b"\x55" * SECTOR

        # A write whose writable buffers, RAM seen many times over, add up to more than 2 and 4 GiB: the status
        # still reaches the driver, with the used length of the status byte alone.
        for copies in (20, 40):
            status = disk.alloc(1)
            table = [(disk.alloc(struct.pack("<IIQ", OUT, 0, 7)), 16, False),
                     (disk.alloc(b"\x77" * SECTOR), SECTOR, False)]
            table += [(RAM, ALIAS, True)] * copies + [(status, 1, True)]
            disk.offer_indirect(0, table)
            disk.notify(0)
            _, length = disk.wait_used(0)
            assert (length, z.read(status, 1)) == (1, bytes([OK])), copies
        assert image.read_bytes()[7 * SECTOR:8 * SECTOR] == b"\x77" * SECTOR
        assert not disk.status() & 0x40
    finally:
        server.close()
