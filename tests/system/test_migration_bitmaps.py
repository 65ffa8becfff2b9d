"""Dirty bitmaps of block nodes move with a migration: the destination has them with the same bits and goes on
recording; a damaged bitmap section fails the load, and a mapping that leaves a node out only drops its bitmaps."""

import shlex
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness.channels import ZmpError  # noqa: E402
from harness.vm import Vm  # noqa: E402
from harness.waiting import wait_until
from test_migration import VIRT, wait_status  # noqa: E402

# granularity, enabled: one bitmap whose bits fill one chunk, and one of many chunks, most of them all zero.
BITMAPS = {"bitmap0": (65536, True), "bitmap1": (65536, False), "bitmap2": (512, True)}


def drive(path):
    return f"-drive file={path},format=raw,if=none,id=disk0"


def zova_io(vm, command):
    return vm.zmp.human(f'zova-io disk0 "{command}"')


def sha256(vm, name):
    return vm.zmp("x-debug-block-dirty-bitmap-sha256", node="disk0", name=name)["sha256"]


def bitmaps(vm):
    [block] = [b for b in vm.zmp("query-block") if b["device"] == "disk0"]
    return {b["name"]: b for b in block["inserted"].get("dirty-bitmaps", [])}


def dirty_bitmaps_on(vm):
    vm.zmp("migrate-set-capabilities", capabilities=[{"capability": "dirty-bitmaps", "state": True}])


@pytest.fixture
def disk(tmp_path):
    path = tmp_path / "disk.raw"
    with open(path, "wb") as image:
        image.truncate(64 << 20)
    return path


def source_with_bitmaps(disk):
    vm = Vm(VIRT, "-S", drive(disk))
    for name, (granularity, enabled) in BITMAPS.items():
        vm.zmp("block-dirty-bitmap-add", node="disk0", name=name, granularity=granularity)
    for offset in ("0", "3M", "40M", "63M"):
        zova_io(vm, f"write -P 0x5a {offset} 70k")
    vm.zmp("block-dirty-bitmap-disable", node="disk0", name="bitmap1")
    zova_io(vm, "write -P 0x11 20M 4k")
    dirty_bitmaps_on(vm)
    return vm


def test_bitmaps_arrive_with_their_bits_and_go_on_recording(disk, tmp_path):
    uri = f"unix:{tmp_path / 'migration'}"
    with source_with_bitmaps(disk) as source:
        sums = {name: sha256(source, name) for name in BITMAPS}
        counts = {name: b["count"] for name, b in bitmaps(source).items()}
        with Vm(VIRT, "-S", drive(disk), "-incoming defer") as destination:
            dirty_bitmaps_on(destination)
            destination.zmp("migrate-incoming", uri=uri)
            source.zmp("migrate", uri=uri)
            assert wait_status(source, {"completed", "failed"})["status"] == "completed", source.output
            assert wait_status(destination, {"completed", "failed"})["status"] == "completed", destination.output
            arrived = bitmaps(destination)
            assert {name: b["count"] for name, b in arrived.items()} == counts
            assert {name: sha256(destination, name) for name in BITMAPS} == sums
            assert {name: (b["granularity"], b["recording"]) for name, b in arrived.items()} == BITMAPS
            zova_io(destination, "write -P 0x22 30M 64k")
            after = bitmaps(destination)
            assert after["bitmap0"]["count"] > counts["bitmap0"] and after["bitmap1"]["count"] == counts["bitmap1"]
        # The source lets go of them.
        assert all(not b["busy"] for b in bitmaps(source).values())


def test_a_mapping_that_leaves_the_node_out_drops_only_the_bitmaps(disk, tmp_path):
    uri = f"unix:{tmp_path / 'migration'}"
    with source_with_bitmaps(disk) as source:
        with Vm(VIRT, "-S", drive(disk), "-incoming defer") as destination:
            dirty_bitmaps_on(destination)
            destination.zmp("migrate-set-parameters", block_bitmap_mapping=[
                {"node-name": "nothing-here", "alias": "elsewhere", "bitmaps": []}])
            destination.zmp("migrate-incoming", uri=uri)
            source.zmp("migrate", uri=uri)
            assert wait_status(destination, {"completed", "failed"})["status"] == "completed", destination.output
            assert bitmaps(destination) == {}
            assert "Unknown node alias 'disk0'" in destination.output


def test_mappings_are_checked():
    with Vm(VIRT, "-S") as vm:
        for mapping, message in [
            ([{"node-name": "a", "alias": "1x", "bitmaps": []}], "The node alias '1x' is not well-formed"),
            ([{"node-name": "a", "alias": "x", "bitmaps": []}, {"node-name": "a", "alias": "y", "bitmaps": []}],
             "The node name 'a' is mapped twice"),
            ([{"node-name": "a", "alias": "x", "bitmaps": []}, {"node-name": "b", "alias": "x", "bitmaps": []}],
             "The node alias 'x' is used twice"),
            ([{"node-name": "a", "alias": "x", "bitmaps": [{"name": "m", "alias": "p"}, {"name": "m", "alias": "q"}]}],
             "The bitmap 'a'/'m' is mapped twice"),
            ([{"node-name": "n" * 32, "alias": "x", "bitmaps": []}], "The node name '" + "n" * 32 + "' is longer than 31"),
        ]:
            with pytest.raises(ZmpError, match="Invalid mapping given for block-bitmap-mapping: " + message):
                vm.zmp("migrate-set-parameters", block_bitmap_mapping=mapping)


def written_stream(disk, tmp_path):
    """The stream of a migration of the source with its bitmaps, as a file holds it."""
    stream = tmp_path / "stream"
    with source_with_bitmaps(disk) as source:
        source.zmp("migrate", uri=f"exec:cat > {stream}.part && mv {stream}.part {stream}")
        assert wait_status(source, {"completed", "failed"})["status"] == "completed"
    wait_until(stream.exists, "the stream was never written", timeout=20, interval=0.1)
    return stream.read_bytes()


def test_damaged_bitmap_sections_fail_the_load(disk, tmp_path):
    whole = written_stream(disk, tmp_path)

    def patched(marker, offset, value):
        at = whole.index(marker) + len(marker) + offset
        return whole[:at] + value + whole[at + len(value):]

    # START of bitmap2: granularity, then its flags. Its first BITS record: first sector and count; the first
    # BITS record of bitmap0 with data: first sector, count, buffer size.
    start2 = b"\x07bitmap2\x00\x00\x02\x00"
    bits2 = b"\x07bitmap2" + bytes(8)
    bits0 = b"\x07bitmap0" + bytes(8)
    cases = {
        "granularity not a power of two": patched(start2, -4, b"\x00\x00\x03\x00"),
        "granularity below 512": patched(start2, -4, b"\x00\x00\x01\x00"),
        "reserved start flags": patched(start2, 0, b"\x09"),
        "range past the end": patched(bits2, -8, b"\x00\x00\x00\x00\x00\x02\x00\x00"),
        "sector number that wraps": patched(bits2, -8, b"\x7f\xff\xff\xff\xff\xff\xff\xff"),
        "unaligned range": patched(bits2, -8, b"\x00\x00\x00\x00\x00\x00\x00\x01"),
        "buffer too large": patched(bits0, 4, b"\x00\x00\x00\x00\x00\x01\x00\x00"),
        "cut in the section": whole[:whole.index(bits0) + 12],
    }
    damaged = tmp_path / "damaged"
    for what, data in cases.items():
        assert data != whole, what
        damaged.write_bytes(data)
        with Vm(VIRT, "-S", drive(disk), "-incoming defer") as destination:
            dirty_bitmaps_on(destination)
            destination.zmp("migrate-incoming", uri=f"exec:cat {shlex.quote(str(damaged))}")
            assert destination.wait() == 1, what
            assert "load of migration failed" in destination.output, (what, destination.output)
    # Zero bytes where a record begins, without end (as over a snapshot's state area): a record that does nothing
    # is refused at once instead of being read on for ever.
    record = whole.index(bits0)
    if whole[record - 6:record] == b"\x05disk0":
        record -= 6
    record -= 1
    assert whole[record] & 0x40, "not the flags of a BITS record"
    damaged.write_bytes(whole[:record])
    with Vm(VIRT, "-S", drive(disk), "-incoming defer") as destination:
        dirty_bitmaps_on(destination)
        destination.zmp("migrate-incoming", uri=f"exec:cat {shlex.quote(str(damaged))} /dev/zero")
        assert destination.wait() == 1
        assert "Migrated dirty bitmap record has no action: flags 0x0" in destination.output, destination.output


def test_a_failed_load_leaves_the_bitmaps_of_the_node_as_they_were(disk, tmp_path):
    whole = written_stream(disk, tmp_path)
    # The stream as a file of state that a monitor client loads: without the command that advises postcopy, which
    # only an incoming migration takes, and with reserved flags in the START record of bitmap2.
    advise = b"\x08\x00\x03\x00\x00"
    whole = whole.replace(advise, b"", 1)
    start2 = b"\x07bitmap2\x00\x00\x02\x00"
    at = whole.index(start2) + len(start2)
    damaged = tmp_path / "damaged"
    damaged.write_bytes(whole[:at] + b"\x09" + whole[at + 1:])
    with Vm(VIRT, "-S", drive(disk)) as vm:
        with pytest.raises(ZmpError, match="An IO error has occurred"):
            vm.zmp("xen-load-devices-state", filename=str(damaged))
        assert "Unknown flags in migrated dirty bitmap header: 9" in vm.output
        assert bitmaps(vm) == {}


def test_bits_go_only_into_bitmaps_that_the_stream_brought(disk, tmp_path):
    whole = written_stream(disk, tmp_path)
    # The first BITS record of bitmap0 with data, and those after it, name instead a bitmap of the destination's own.
    bits0 = b"\x07bitmap0" + bytes(8)
    at = whole.index(bits0)
    damaged = tmp_path / "damaged"
    damaged.write_bytes(whole[:at] + b"\x07bitmap9" + whole[at + 8:])
    with Vm(VIRT, "-S", drive(disk), "-incoming defer") as destination:
        destination.zmp("block-dirty-bitmap-add", node="disk0", name="bitmap9", granularity=65536)
        dirty_bitmaps_on(destination)
        destination.zmp("migrate-incoming", uri=f"exec:cat {shlex.quote(str(damaged))}")
        assert wait_status(destination, {"completed", "failed"})["status"] == "completed", destination.output
        # The bitmaps that came are dropped, as for any bitmap the destination cannot take; its own stays as it was.
        arrived = bitmaps(destination)
        assert arrived.keys() == {"bitmap9"}, destination.output
        assert arrived["bitmap9"]["count"] == 0
        assert "Error: dirty bitmap 'bitmap9' of block device 'disk0' did not come with the migration" \
            in destination.output


@pytest.mark.parametrize("settings", [{"downtime_limit": 2000000, "max_bandwidth": 8 << 20}, {"max_bandwidth": 0}])
def test_block_migration_copies_the_whole_disk_whatever_the_limits(tmp_path, settings):
    """A downtime limit that takes everything at once, or no bandwidth limit at all: the copy is still whole. While
    the bandwidth holds the bulk copy back, what it has not read yet counts as pending."""
    disk_size = (20 << 20) + (4 << 10)
    source_disk, target_disk = tmp_path / "source.raw", tmp_path / "target.raw"
    for path in (source_disk, target_disk):
        with open(path, "wb") as image:
            image.truncate(disk_size)
    uri = f"unix:{tmp_path / 'migration'}"
    blk = "-device virtio-blk-pci,drive=disk0"
    with Vm(VIRT, "-S", drive(source_disk), blk, "-trace migration_block_save_pending") as source:
        for offset, pattern in (("0", "0x11"), ("7M", "0x22"), ("20M", "0x33")):
            zova_io(source, f"write -P {pattern} {offset} 4k")
        with Vm(VIRT, "-S", drive(target_disk), blk, f"-incoming {uri}") as destination:
            source.zmp("migrate-set-parameters", **settings)
            source.zmp("migrate", uri=uri, blk=True)
            assert wait_status(source, {"completed", "failed"})["status"] == "completed", source.output
            assert wait_status(destination, {"completed", "failed"})["status"] == "completed", destination.output
            for offset, pattern in (("0", "0x11"), ("7M", "0x22"), ("20M", "0x33")):
                assert "Pattern verification failed" not in zova_io(destination, f"read -P {pattern} {offset} 4k")
        pending = [int(line.split()[-1]) for line in source.output.splitlines()
                   if line.startswith("migration_block_save_pending")]
        assert pending, source.output
        if settings["max_bandwidth"]:
            assert pending[0] >= disk_size // 2, pending
    assert source_disk.read_bytes() == target_disk.read_bytes()
