"""NVMe namespaces with metadata and end-to-end protection through the test protocol: tuples that the controller
generates and checks, as the image stores them after the data; guard, application and reference tag errors;
blocks never written, which pass unchecked; interleaved metadata; Write Zeroes; and Copy, which carries the
tuples along with the data."""

import struct
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_nvme import DATA, PRPS, Driver, map_controller  # noqa: E402

MDATA = DATA + 0x8000
SECTORS = 2048


def crc16_t10dif(data, crc=0):
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x8BB7) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def start(launch, tmp_path, ns_options):
    disk = tmp_path / "disk.img"
    with disk.open("wb") as f:
        f.truncate(SECTORS * 512)  # unallocated: blocks never written read as zeroes
    vm = launch(f"-M virt -cpu cortex-a57 -m 256M -nodefaults -drive if=none,id=d0,format=raw,file={disk} "
                f"-device nvme,id=nv,serial=pi -device nvme-ns,bus=nv,drive=d0,{ns_options}", ztest=True)
    z = vm.ztest
    map_controller(z)
    d = Driver(z)
    d.enable()
    d.create_io_queues()
    d.disk = disk
    return d


def io(d, opcode, slba, blocks, prinfo=0, reftag=0, apptag=0, appmask=0xFFFF, mptr=MDATA):
    """An I/O command with its protection fields; separate metadata at MPTR."""
    d.cid += 1
    command = struct.pack("<BBHIIIQQQ6I", opcode, 0, d.cid, 1, 0, 0, mptr, DATA, DATA + 0x1000, slba, 0,
                          (blocks - 1) | prinfo << 26, 0, reftag, apptag | appmask << 16)
    z = d.z
    z.write(d.iosq + d.tails[1] * 64, command)
    d.tails[1] = (d.tails[1] + 1) % d.sizes[1]
    z.writel(d.bar + 0x1000 + 8, d.tails[1])
    return d.complete(1)


PRACT, GUARD, APP, REF = 8, 4, 2, 1


@pytest.fixture
def type1(launch, tmp_path):
    return start(launch, tmp_path, "ms=8,pi=1,pil=1")


def test_generated_tuples_are_stored_after_the_data(type1):
    d, z = type1, type1.z
    nlbas = SECTORS * 512 // 520
    assert d.submit(0, 0x06, nsid=1, prp1=DATA, cdw=(0, 0, 0, 0, 0, 0))[0] == 0
    identify = z.read(DATA, 4096)
    assert struct.unpack_from("<Q", identify)[0] == nlbas and identify[29] == 0x09 and identify[26] & 0xF == 1
    data = bytes(range(256)) * 4
    z.write(DATA, data)
    assert io(d, 0x01, 10, 2, PRACT | REF, reftag=10, apptag=0x1234)[0] == 0
    image = d.disk.read_bytes()
    assert image[10 * 512:12 * 512] == data
    metadata = image[nlbas * 512 + 10 * 8:nlbas * 512 + 12 * 8]
    for i in range(2):
        assert struct.unpack_from(">HHI", metadata, 8 * i) == (crc16_t10dif(data[512 * i:512 * (i + 1)]), 0x1234,
                                                                 10 + i)
    # Read back with every check: data to the host, tuples to MPTR.
    z.write(DATA, bytes(1024))
    assert io(d, 0x02, 10, 2, GUARD | APP | REF, reftag=10, apptag=0x1234)[0] == 0
    assert z.read(DATA, 1024) == data and z.read(MDATA, 16) == metadata
    # Each check finds its own mismatch; a mask of 0 ignores the application tag.
    assert io(d, 0x02, 10, 2, APP, reftag=10, apptag=0x4321)[0] == 0x0283
    assert io(d, 0x02, 10, 2, APP, reftag=10, apptag=0x4321, appmask=0)[0] == 0
    assert io(d, 0x02, 10, 2, REF, reftag=11)[0] == 0x4181  # the type 1 tag must be the block address
    with d.disk.open("r+b") as f:
        f.seek(11 * 512)
        f.write(b"\xff")
    assert io(d, 0x02, 10, 2, GUARD, reftag=10)[0] == 0x0282
    assert io(d, 0x02, 10, 1, GUARD, reftag=10)[0] == 0


def test_unwritten_blocks_and_write_zeroes(type1):
    d, z = type1, type1.z
    # Never written: the tuples read as zeroes, which would fail, are taken as unchecked.
    assert io(d, 0x02, 100, 4, GUARD | APP | REF, reftag=100)[0] == 0
    assert io(d, 0x08, 200, 4, REF, reftag=200)[0] == 0x4181  # Write Zeroes takes no checks
    assert io(d, 0x08, 200, 4, PRACT, reftag=200, apptag=7)[0] == 0
    assert io(d, 0x02, 200, 4, GUARD | APP | REF, reftag=200, apptag=7)[0] == 0
    assert z.read(MDATA, 8) == struct.pack(">HHI", 0, 7, 200)
    # A host write whose tuples do not match its data is refused, and nothing is written.
    z.write(DATA, b"\x55" * 512)
    z.write(MDATA, struct.pack(">HHI", 0xBEEF, 0, 300))
    assert io(d, 0x01, 300, 1, GUARD, reftag=300)[0] == 0x0282
    assert d.disk.read_bytes()[300 * 512:301 * 512] == bytes(512)
    z.write(MDATA, struct.pack(">HHI", crc16_t10dif(b"\x55" * 512), 0, 300))
    assert io(d, 0x01, 300, 1, GUARD | REF, reftag=300)[0] == 0
    assert io(d, 0x0C, 300, 1, GUARD | REF, reftag=300)[0] == 0  # Verify
    assert io(d, 0x0C, 300, 1, PRACT, reftag=300)[0] == 0x4181


def test_copy_regenerates_the_tuples(type1):
    d, z = type1, type1.z
    z.write(DATA, bytes(range(256)) * 6)
    assert io(d, 0x01, 20, 3, PRACT, reftag=20)[0] == 0
    z.write(PRPS, struct.pack("<8xQH6xIHH", 20, 2, 20, 0, 0xFFFF) + struct.pack("<8xQH6xIHH", 22, 0, 22, 0, 0xFFFF))
    prinfor, prinfow = PRACT | GUARD | REF, PRACT  # PRACT must be the same on both sides
    status, _ = d.submit(1, 0x19, nsid=1, prp1=PRPS, cdw=(500, 0, 1 | prinfor << 12 | prinfow << 26, 0, 100, 0))
    assert status == 0
    nlbas = SECTORS * 512 // 520
    image = d.disk.read_bytes()
    assert image[500 * 512:503 * 512] == image[20 * 512:23 * 512]
    tags = [struct.unpack_from(">HHI", image, nlbas * 512 + (500 + i) * 8)[2] for i in range(3)]
    assert tags == [100, 101, 102]
    # Format 1 ranges belong to the 64-bit guard.
    assert d.submit(1, 0x19, nsid=1, prp1=PRPS, cdw=(500, 0, 1 << 8, 0, 0, 0))[0] == 0x410A


def test_interleaved_metadata_travels_with_the_data(launch, tmp_path):
    d = start(launch, tmp_path, "ms=8,mset=1")
    z = d.z
    blocks = [bytes([i + 1]) * 512 + bytes([0xA0 + i]) * 8 for i in range(3)]
    z.write(DATA, b"".join(blocks))
    assert io(d, 0x01, 5, 3, mptr=0)[0] == 0
    nlbas = SECTORS * 512 // 520
    image = d.disk.read_bytes()
    assert image[5 * 512:8 * 512] == b"".join(b[:512] for b in blocks)
    assert image[nlbas * 512 + 40:nlbas * 512 + 64] == b"".join(b[512:] for b in blocks)
    z.write(DATA, bytes(3 * 520))
    assert io(d, 0x02, 5, 3, mptr=0)[0] == 0
    assert z.read(DATA, 3 * 520) == b"".join(blocks)
    assert io(d, 0x05, 5, 3, mptr=0)[0] == 0  # Compare with the same data and metadata
    z.write(DATA + 3 * 520 - 1, b"\0")
    assert io(d, 0x05, 5, 3, mptr=0)[0] == 0x0285


def test_blocks_beside_written_ones_pass_unchecked_with_the_64_bit_guard(launch, tmp_path):
    """Zeroes written with generated tuples allocate the space around them in the image; the blocks there, never
    written, still read as unchecked although their guard of zeroes would not match."""
    d = start(launch, tmp_path, "ms=16,pi=1,pif=2,pil=1")
    assert io(d, 0x08, 200, 2, PRACT, reftag=200)[0] == 0
    assert io(d, 0x02, 200, 4, GUARD | REF, reftag=200)[0] == 0
    # A block whose data changed under its tuple is still caught.
    d.z.write(DATA, b"\x11" * 512)
    assert io(d, 0x01, 300, 1, PRACT, reftag=300)[0] == 0
    with d.disk.open("r+b") as f:
        f.seek(300 * 512)
        f.write(bytes(512))
    assert io(d, 0x02, 300, 1, GUARD, reftag=300)[0] == 0x0282


def test_zone_appends_remap_their_reference_tags(launch, tmp_path):
    """On a zoned type 1 namespace an append needs PIREMAP, which moves the reference tags to where the blocks
    land; without it the append is refused."""
    d = start(launch, tmp_path, "ms=8,pi=1,pil=1,zoned=on,zoned.zone_size=512K")
    d.enable(0x0046_0001 | 6 << 4)
    d.create_io_queues()
    z = d.z
    z.write(DATA, bytes(512))

    def append(blocks, control):
        d.cid += 1
        command = struct.pack("<BBHIIIQQQ6I", 0x7D, 0, d.cid, 1, 0, 0, MDATA, DATA, 0, 0, 0,
                              (blocks - 1) | control, 0, 0, 0)
        z.write(d.iosq + d.tails[1] * 64, command)
        d.tails[1] = (d.tails[1] + 1) % d.sizes[1]
        z.writel(d.bar + 0x1000 + 8, d.tails[1])
        return d.complete(1)

    assert append(1, PRACT << 26)[0] == 0x4181  # type 1 without PIREMAP
    assert append(1, PRACT << 26 | 1 << 25) == (0, 0)
    assert append(1, PRACT << 26 | 1 << 25) == (0, 1)
    # The tags follow the blocks: 0 at the zone start, then 1.
    assert io(d, 0x02, 0, 2, REF, reftag=0)[0] == 0
    assert io(d, 0x02, 1, 1, REF, reftag=1)[0] == 0


def crc64_nvme(data, crc=0):
    crc ^= 0xFFFF_FFFF_FFFF_FFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x9A6C_9329_AC4B_C9B5 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF_FFFF_FFFF_FFFF


def test_the_64_bit_guard_covers_the_metadata_before_the_tuple(launch, tmp_path):
    assert crc64_nvme(b"123456789") == 0xAE8B_1486_0A79_9888
    # 24 bytes of metadata: 8 of the host's own, then the 16-byte tuple.
    d = start(launch, tmp_path, "ms=24,pi=1,pif=2,pil=0")
    z = d.z
    nlbas = SECTORS * 512 // (512 + 24)
    data, prefix = bytes(range(256)) * 2, bytes(range(0xC0, 0xC8))
    guard = crc64_nvme(data + prefix)
    # A tuple that the host made is taken.
    z.write(DATA, data)
    z.write(MDATA, prefix + struct.pack(">QH", guard, 0x1234) + (40).to_bytes(6, "big"))
    assert io(d, 0x01, 40, 1, GUARD | REF, reftag=40)[0] == 0
    assert io(d, 0x02, 40, 1, GUARD | REF, reftag=40)[0] == 0
    # One that the controller makes is the same.
    z.write(MDATA, prefix + bytes(16))
    assert io(d, 0x01, 41, 1, PRACT, reftag=41, apptag=0x1234)[0] == 0
    image = d.disk.read_bytes()
    assert image[nlbas * 512 + 41 * 24:nlbas * 512 + 42 * 24] == (
        prefix + struct.pack(">QH", guard, 0x1234) + (41).to_bytes(6, "big"))
    # A change of the prefix alone is caught.
    z.write(MDATA, bytes(8) + struct.pack(">QH", guard, 0x1234) + (42).to_bytes(6, "big"))
    assert io(d, 0x01, 42, 1, GUARD, reftag=42)[0] == 0x0282


def test_the_first_block_of_the_disk_is_checked_unless_never_written(type1):
    d, z = type1, type1.z
    # Never written: zeroes with a tuple of zeroes pass.
    assert io(d, 0x02, 0, 2, GUARD, reftag=0)[0] == 0
    # Data whose tuple does not match is refused there as anywhere else, on the way in and out.
    z.write(DATA, b"\x55" * 512)
    z.write(MDATA, struct.pack(">HHI", 0xBEEF, 0, 0))
    assert io(d, 0x01, 0, 1, GUARD, reftag=0)[0] == 0x0282
    assert d.disk.read_bytes()[:512] == bytes(512)
    with d.disk.open("r+b") as f:
        f.write(b"\x55" * 512)
    assert io(d, 0x02, 0, 1, GUARD, reftag=0)[0] == 0x0282


@pytest.mark.parametrize("ns_options, tuple_at", [("ms=16,pi=1,pil=0", 8), ("ms=16,pi=1,pil=1", 0)])
def test_compare_checks_the_metadata_beside_the_tuple(launch, tmp_path, ns_options, tuple_at):
    d = start(launch, tmp_path, ns_options)
    z = d.z
    data = bytes(range(256)) * 2
    own = bytes(range(0xA0, 0xA8))
    metadata = bytearray(16)
    metadata[8 - tuple_at:16 - tuple_at] = own
    z.write(DATA, data)
    z.write(MDATA, bytes(metadata))
    assert io(d, 0x01, 60, 1, PRACT, reftag=60)[0] == 0
    stored = z.read(MDATA, 16)
    assert io(d, 0x02, 60, 1, 0, reftag=60)[0] == 0
    stored = z.read(MDATA, 16)
    assert stored[8 - tuple_at:16 - tuple_at] == own
    # The same data and metadata compare equal; a change of the host's own metadata bytes does not.
    z.write(DATA, data)
    z.write(MDATA, stored)
    assert io(d, 0x05, 60, 1, 0, reftag=60)[0] == 0
    changed = bytearray(stored)
    changed[8 - tuple_at] ^= 0xFF
    z.write(MDATA, bytes(changed))
    assert io(d, 0x05, 60, 1, 0, reftag=60)[0] == 0x0285
