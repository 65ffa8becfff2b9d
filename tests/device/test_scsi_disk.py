"""The emulated SCSI disk behind the paravirtual adapter on the virt board: the device identification page with
many designators, block sizes chosen by MODE SELECT, and transfers whose scatter-gather list is longer than the
command."""

import os
import struct

import pytest

from device import test_scsi_pvscsi as pv
from harness.images import sparse_file

DISK_SIZE = 1 << 20


def launch_disk(launch, tmp_path, disk_options="", extra="", device="scsi-hd", size=None):
    """The machine, its test channel and the image: random bytes, or with `size` a sparse image of that many."""
    disk = tmp_path / "disk.img"
    if size is None:
        disk.write_bytes(os.urandom(DISK_SIZE))
    else:
        sparse_file(disk, size)
    vm = launch("-M virt -cpu cortex-a57 -m 256M -nodefaults -device pvscsi,id=hba "
                f"-blockdev driver=file,filename={disk},node-name=d0 "
                f"-device {device},drive=d0,bus=hba.0,scsi-id=3{disk_options} {extra}", ztest=True)
    z = vm.ztest
    config = next(pv.ECAM + (devfn << 12) for devfn in range(0, 256, 8)
                  if z.readl(pv.ECAM + (devfn << 12)) == 0x07C0_15AD)
    z.writel(config + 0x10, pv.BAR0)
    z.writew(config + 0x04, 0x6)
    assert pv.setup_rings(z) == 0
    pv.clear_unit_attention(z)
    return vm, z, disk


def start(launch, tmp_path, *arguments, **options):
    _, z, disk = launch_disk(launch, tmp_path, *arguments, **options)
    return z, disk


def run(z, cdb, flags=0, length=0, data=b"", sense_len=0):
    if data:
        z.write(pv.DATA, data)
    [(_, data_len, got_sense, host, status)] = pv.submit(
        z, pv.descriptor(0, cdb, flags=flags, addr=pv.DATA, length=length, sense_len=sense_len))
    return data_len, got_sense, host, status


def test_device_identification_longer_than_255_bytes(launch, tmp_path):
    device_id = "d" * 240
    z, _ = start(launch, tmp_path, f",device_id={device_id},wwn=0x5000c50015ea71ac,port_wwn=0x5000c50015ea71ad,"
                 "port_index=7")
    inquiry = bytes([0x12, 0x01, 0x83, 0x01, 0x40, 0])
    assert run(z, inquiry, flags=pv.TO_HOST, length=0x140)[3] == 0  # GOOD, the buffer longer than the page
    page = z.read(pv.DATA, 0x140)
    length = struct.unpack(">H", page[2:4])[0]
    assert page[:2] == b"\x00\x83" and length == (4 + 240) + 12 + 12 + 8
    assert page[4:8] == bytes([0x02, 0x00, 0x00, 240]) and page[8:8 + 240] == device_id.encode()
    at = 8 + 240
    assert page[at:at + 12] == bytes([0x01, 0x03, 0x00, 8]) + struct.pack(">Q", 0x5000c50015ea71ac)
    assert page[at + 12:at + 24] == bytes([0x61, 0x93, 0x00, 8]) + struct.pack(">Q", 0x5000c50015ea71ad)
    assert page[at + 24:at + 32] == bytes([0x61, 0x94, 0x00, 4, 0, 0, 0, 7])
    # The disk answers on.
    assert run(z, bytes(6))[2:] == (0, 0)


def mode_select6(z, block_size, pages=b""):
    parameters = bytes([0, 0, 0, 8]) + struct.pack(">I", 0) + struct.pack(">I", block_size) + pages
    cdb = bytes([0x15, 0x10, 0, 0, len(parameters), 0])
    return run(z, cdb, flags=pv.TO_DEVICE, length=len(parameters), data=parameters, sense_len=18)


def capacity(z):
    assert run(z, bytes([0x25] + [0] * 9), flags=pv.TO_HOST, length=8)[2:] == (0, 0)
    return struct.unpack(">II", z.read(pv.DATA, 8))


@pytest.mark.parametrize("block_size, taken", [(256, False), (768, False), (0x1100, False), (1024, True),
                                               (4096, True)])
def test_mode_select_block_sizes(launch, tmp_path, block_size, taken):
    z, _ = start(launch, tmp_path)
    assert mode_select6(z, block_size)[3] == 0
    size = block_size if taken else 512
    assert capacity(z) == (DISK_SIZE // size - 1, size)


def test_mode_select_with_a_bad_page_keeps_the_block_size(launch, tmp_path):
    z, _ = start(launch, tmp_path)
    # Page 0x3e does not exist: the whole list is refused, block descriptor included.
    status = mode_select6(z, 4096, pages=bytes([0x3E, 2, 0, 0]))
    assert status[3] == 2 and z.read(pv.SENSE, 14)[2] & 0xF == 5
    assert capacity(z) == (DISK_SIZE // 512 - 1, 512)


@pytest.mark.parametrize("block_size", [4096, 1024])
def test_a_new_block_size_bounds_the_transfers_that_follow(launch, tmp_path, block_size):
    """Without a READ CAPACITY between: past the medium's end in the new size a transfer is out of range rather
    than an I/O error of the image, and its last block is reached; back at 512, so are the blocks beyond."""
    z, disk = start(launch, tmp_path)
    assert mode_select6(z, block_size)[3] == 0
    last = DISK_SIZE // block_size - 1
    z.write(pv.DATA, b"\xAB" * block_size)
    for lba, status in [(last + 1, 2), (last, 0)]:
        cdb = bytes([0x2A, 0, 0, 0, lba >> 8, lba & 0xFF, 0, 0, 1, 0])
        assert run(z, cdb, flags=pv.TO_DEVICE, length=block_size, sense_len=18)[3] == status, lba
        if status:
            assert z.read(pv.SENSE, 14)[2] & 0xF == 5 and z.read(pv.SENSE, 14)[12] == 0x21, lba
    assert disk.read_bytes()[-block_size:] == b"\xAB" * block_size
    assert mode_select6(z, 512)[3] == 0
    lba = DISK_SIZE // 512 - 1
    assert run(z, bytes([0x28, 0, 0, 0, lba >> 8, lba & 0xFF, 0, 0, 1, 0]), flags=pv.TO_HOST, length=512)[3] == 0
    assert z.read(pv.DATA, 512) == b"\xAB" * 512


@pytest.mark.parametrize("direction", ["write", "read"])
def test_a_longer_list_moves_only_the_named_blocks(launch, tmp_path, direction):
    z, disk = start(launch, tmp_path)
    before = disk.read_bytes()
    payload = os.urandom(4096)
    z.write(pv.DATA, payload if direction == "write" else b"\xEE" * 4096)
    # One block at LBA 16 from one 4 KiB element.
    z.write(pv.SGL, struct.pack("<QII", pv.DATA, 4096, 0))
    opcode, flags = (0x2A, pv.TO_DEVICE) if direction == "write" else (0x28, pv.TO_HOST)
    cdb = bytes([opcode, 0, 0, 0, 0, 16, 0, 0, 1, 0])
    [(_, _, _, host, status)] = pv.submit(
        z, pv.descriptor(0, cdb, flags=pv.SG_LIST | flags, addr=pv.SGL, length=4096))
    assert status == 0 and host == 0x12  # a data run: the buffer is longer than the command
    after = disk.read_bytes()
    if direction == "write":
        assert after[16 * 512:17 * 512] == payload[:512]
        assert after[:16 * 512] == before[:16 * 512] and after[17 * 512:] == before[17 * 512:]
    else:
        assert after == before
        assert z.read(pv.DATA, 4096) == before[16 * 512:17 * 512] + b"\xEE" * 3584


def test_the_trace_of_a_new_request_shows_its_command_bytes(launch, tmp_path):
    trace = tmp_path / "trace.log"
    z, _ = start(launch, tmp_path, extra=f"-trace scsi_disk_new_request -D {trace}")
    cdb = bytes([0x28, 0, 0, 0, 0, 0x10, 0, 0, 1, 0])
    assert run(z, cdb, flags=pv.TO_HOST, length=512)[3] == 0
    # The bytes after the opcode, as far as the command's length.
    shown = "".join(f" 0x{b:02x}" for b in cdb[1:])
    assert f"lun=0 tag=0x0 data={shown}\n" in trace.read_text()


# A CD of 2^32 + 2 blocks of 2048 bytes (8 TiB), past what the table's 32-bit addresses hold.
HUGE_CD_BLOCKS = (1 << 32) + 2


@pytest.mark.parametrize("blocks, cdb, at, expected", [
    # Format 0: the track from block 0, then the lead-out's LBA, cut to the last that 32 bits name rather than
    # to the low bits of the count.
    (HUGE_CD_BLOCKS, [0x43, 0, 0, 0, 0, 0, 1, 0, 64, 0], 0, bytes([0, 18, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0,
                                                                   0, 0x16, 0xAA, 0, 0xFF, 0xFF, 0xFF, 0xFF])),
    (512, [0x43, 0, 0, 0, 0, 0, 0xAA, 0, 64, 0], 0, bytes([0, 10, 1, 1, 0, 0x16, 0xAA, 0, 0, 0, 2, 0])),
    # Format 1: the first session.
    (512, [0x43, 0, 1, 0, 0, 0, 0, 0, 64, 0], 0, bytes([0, 10, 1, 1] + [0] * 8)),
    # Format 2, the full table: its lead-out point (0xa2), as 24-bit LBA and as minute, second and frame.
    (512, [0x43, 0, 2, 0, 0, 0, 1, 0, 64, 0], 0, bytes([0, 46, 1, 1])),
    (512, [0x43, 0, 2, 0, 0, 0, 1, 0, 64, 0], 26, bytes([1, 0x14, 0, 0xA2, 0, 0, 0, 0, 0, 2, 0])),
    (512, [0x43, 2, 2, 0, 0, 0, 1, 0, 64, 0], 26, bytes([1, 0x14, 0, 0xA2, 0, 0, 0, 0, 0, 8, 62])),
])
def test_read_toc_of_a_cd(launch, tmp_path, blocks, cdb, at, expected):
    z, _ = start(launch, tmp_path, device="scsi-cd", size=blocks * 2048)
    assert run(z, bytes(cdb), flags=pv.TO_HOST, length=64)[3] == 0  # GOOD, the buffer longer than the table
    assert z.read(pv.DATA, 64)[at:at + len(expected)] == expected


def test_block_limits_past_what_their_fields_hold(launch, tmp_path):
    """Sizes whose block counts pass 32 bits are given as the largest count, not as their low bits (here 0,
    which would read as no unmapping at all and no transfer limit)."""
    z, _ = start(launch, tmp_path, f",max_unmap_size={8 << 40},max_io_size={2 << 40}")
    assert run(z, bytes([0x12, 1, 0xB0, 0, 64, 0]), flags=pv.TO_HOST, length=64)[3] == 0
    page = z.read(pv.DATA, 64)
    max_transfer, max_unmap = struct.unpack(">I", page[8:12])[0], struct.unpack(">I", page[20:24])[0]
    assert max_unmap == 0xFFFF_FFFF
    # The backend may allow less in one request; the property alone is all ones.
    assert max_transfer != 0


def media_event(z):
    """GET EVENT STATUS NOTIFICATION, polled, for the media class: the event code and the media status."""
    assert run(z, bytes([0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8, 0]), flags=pv.TO_HOST, length=8)[3] == 0
    answer = z.read(pv.DATA, 8)
    return answer[4], answer[5]


NO_EVENT, EJECT_REQUEST, NEW_MEDIA = 0, 1, 2
TRAY_OPEN, PRESENT = 1, 2


def test_media_events_of_a_cd_come_one_a_poll(launch, tmp_path):
    """New media comes before an eject request and neither is lost with the other; while the tray is open the
    events wait for it to close."""
    vm, z, disk = launch_disk(launch, tmp_path, ",id=cd0", device="scsi-cd", size=512 * 2048)
    assert media_event(z) == (NO_EVENT, PRESENT)
    # Change the medium, take the unit attentions it raises, lock the tray and ask for an eject that the lock
    # holds back.
    vm.zmp("blockdev-change-medium", id="cd0", filename=str(disk), format="raw")
    assert [run(z, bytes(6))[3] for _ in range(3)] == [2, 2, 0]
    assert run(z, bytes([0x1E, 0, 0, 0, 1, 0]))[3] == 0
    vm.zmp("blockdev-open-tray", id="cd0")
    assert [media_event(z) for _ in range(3)] == [(NEW_MEDIA, PRESENT), (EJECT_REQUEST, PRESENT),
                                                   (NO_EVENT, PRESENT)]
    # Unlocked, the tray opens; the event of the medium's removal waits for it to close.
    assert run(z, bytes([0x1E, 0, 0, 0, 0, 0]))[3] == 0
    vm.zmp("blockdev-open-tray", id="cd0")
    assert media_event(z) == (NO_EVENT, TRAY_OPEN)
    vm.zmp("blockdev-close-tray", id="cd0")
    assert media_event(z) == (NEW_MEDIA, PRESENT)


CD_BLOCKS, DVD_BLOCKS = 2048, 360_001  # 4 MiB, and one block past the longest CD
READ_DVD_STRUCTURE = [0xAD, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x04, 0, 0]


@pytest.mark.parametrize("blocks, cdb, status, answer", [
    # The profile GET CONFIGURATION gives as current: a CD up to 80 minutes, else a DVD.
    (CD_BLOCKS, [0x46, 0, 0, 0, 0, 0, 0, 0, 40, 0], 0, {6: b"\x00\x08"}),
    (DVD_BLOCKS, [0x46, 0, 0, 0, 0, 0, 0, 0, 40, 0], 0, {6: b"\x00\x10"}),
    # READ DVD STRUCTURE: the physical format, its end sector the last block, on a DVD only.
    (DVD_BLOCKS, READ_DVD_STRUCTURE, 0,
     {0: struct.pack(">H", 2050), 4: bytes([1, 0x0F, 1, 0]) + struct.pack(">III", 0, DVD_BLOCKS - 1,
                                                                           DVD_BLOCKS - 1)}),
    (CD_BLOCKS, READ_DVD_STRUCTURE, (5, 0x30), {}),
    (DVD_BLOCKS, READ_DVD_STRUCTURE[:6] + [1] + READ_DVD_STRUCTURE[7:], (5, 0x24), {}),  # layer 1
    (DVD_BLOCKS, READ_DVD_STRUCTURE[:1] + [1] + READ_DVD_STRUCTURE[2:], (5, 0x24), {}),  # a media type
    (DVD_BLOCKS, READ_DVD_STRUCTURE[:7] + [0x01] + READ_DVD_STRUCTURE[8:], 0, {0: b"\x00\x06"}),
    (DVD_BLOCKS, READ_DVD_STRUCTURE[:7] + [0x02] + READ_DVD_STRUCTURE[8:], (5, 0x24), {}),
    # The list of structures, readable and not writable, with their sizes; a CD has it too.
    (CD_BLOCKS, READ_DVD_STRUCTURE[:7] + [0xFF] + READ_DVD_STRUCTURE[8:], 0,
     {0: b"\x00\x12", 4: bytes([0, 0x40, 0x08, 0x04, 1, 0x40, 0, 8, 3, 0x40, 0, 192, 4, 0x40, 0x08, 0x04])}),
    # MECHANISM STATUS: one slot.
    (CD_BLOCKS, [0xBD, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0], 0, {0: bytes([0, 0, 0, 0, 0, 1, 0, 0])}),
])
def test_dvd_and_mechanism_commands_of_a_cd_drive(launch, tmp_path, blocks, cdb, status, answer):
    z, _ = start(launch, tmp_path, device="scsi-cd", size=blocks * 2048)
    z.write(pv.DATA, bytes(2052))
    data_len, _, _, got = run(z, bytes(cdb), flags=pv.TO_HOST, length=2052, sense_len=18)
    if status:
        sense = z.read(pv.SENSE, 14)
        assert (got, sense[2] & 0xF, sense[12]) == (2, *status)
        return
    assert got == 0
    data = z.read(pv.DATA, 2052)
    for at, expected in answer.items():
        assert data[at:at + len(expected)] == expected, at


def test_the_cd_commands_are_for_cd_drives(launch, tmp_path):
    z, _ = start(launch, tmp_path)
    for cdb in ([0xBD, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0], [0x43, 0, 0, 0, 0, 0, 1, 0, 64, 0],
                [0x46, 0, 0, 0, 0, 0, 0, 0, 40, 0], READ_DVD_STRUCTURE[:7] + [0xFF] + READ_DVD_STRUCTURE[8:]):
        assert run(z, bytes(cdb), flags=pv.TO_HOST, length=64, sense_len=18)[3] == 2, cdb
        assert z.read(pv.SENSE, 14)[12] == 0x24, cdb


@pytest.mark.parametrize("device, ejects", [("scsi-hd", False), ("scsi-hd", True), ("scsi-cd", True)])
def test_start_stop_unit_ejects_a_removable_medium(launch, tmp_path, device, ejects):
    options = ",removable=on" if device == "scsi-hd" and ejects else ""
    z, _ = start(launch, tmp_path, options, device=device)
    assert run(z, bytes([0x1B, 0, 0, 0, 0x02, 0]))[3] == 0  # stop, with load/eject
    if not ejects:
        assert run(z, bytes(6))[3] == 0  # a fixed disk stays ready
        return
    assert run(z, bytes(6), sense_len=18)[3] == 2
    assert z.read(pv.SENSE, 14)[12] == 0x3A  # medium not present
    assert run(z, bytes([0x1B, 0, 0, 0, 0x03, 0]))[3] == 0  # start, with load/eject: the tray closes
    statuses = [run(z, bytes(6))[3] for _ in range(3)]  # the medium's change is reported, then it is ready
    assert statuses[-1] == 0
