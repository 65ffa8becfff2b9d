"""The error record serialization device on the virt board's PCI bus, driven through its registers the way the
guest's ERST actions do: records written survive a reset and, in a file, a restart; guest misuse yields status
values; and a storage back end whose settings are wrong is refused before anything is written to it."""

import struct

import pytest

from harness import run_zova
from harness.pci import find_function
from harness.waiting import wait_until

REGS = 0x1000_0000
EXCHANGE = 0x1000_2000
BASE = "-M virt -cpu cortex-a57 -m 256M -nodefaults"

# Actions.
BEGIN_WRITE, BEGIN_READ, BEGIN_CLEAR, END, SET_OFFSET, EXECUTE, BUSY, STATUS = range(8)
GET_ID, SET_ID, COUNT, DUMMY_WRITE = 8, 9, 10, 11
RANGE, LENGTH, ATTRIBUTES, TIMINGS = 13, 14, 15, 16
SUCCESS, NO_SPACE, FAILED, EMPTY, NOT_FOUND = 0, 1, 3, 4, 5
ALL_ONES = (1 << 64) - 1


def backend(path, size="64K"):
    return f"-object memory-backend-file,id=m,size={size},mem-path={path},share=on"


class Erst:
    def __init__(self, vm):
        self.z = vm.ztest
        self.setup()

    def setup(self):
        """Places the BARs as firmware would, after each reset."""
        z = self.z
        config = find_function(z, 0x0012_1B36, "ERST device")
        z.writel(config + 0x10, REGS)
        z.writel(config + 0x14, EXCHANGE)
        z.writew(config + 0x04, 0x2)

    def act(self, action, value=None):
        if value is not None:
            self.z.writeq(REGS + 8, value)
        self.z.writel(REGS, action)
        return self.z.readq(REGS + 8)

    def execute(self, operation):
        self.act(operation)
        self.act(EXECUTE, 0x9C)
        self.act(END)
        return self.act(STATUS) & 0xFF

    def write(self, record, offset=0):
        self.z.write(EXCHANGE + offset, record)
        self.act(SET_OFFSET, offset)
        return self.execute(BEGIN_WRITE)

    def read(self, record_id, offset=0):
        self.act(SET_OFFSET, offset)
        self.act(SET_ID, record_id)
        status = self.execute(BEGIN_READ)
        return status, self.z.read(EXCHANGE + offset, 128)

    def clear(self, record_id):
        self.act(SET_ID, record_id)
        return self.execute(BEGIN_CLEAR)

    def ids(self):
        result = []
        while (record_id := self.act(GET_ID)) != ALL_ONES:
            result.append(record_id)
        return result


def record(record_id, length=128, fill=0):
    data = bytearray([fill]) * length
    struct.pack_into("<I", data, 20, length)
    struct.pack_into("<Q", data, 96, record_id)
    return bytes(data)


def test_records_survive_a_reset_and_a_restart(launch, tmp_path):
    path = tmp_path / "erst.store"
    vm = launch(BASE, backend(path), "-device acpi-erst,memdev=m", ztest=True)
    erst = Erst(vm)
    assert erst.act(COUNT) == 0 and erst.act(GET_ID) == ALL_ONES
    assert erst.write(record(0x1111, 200, 0xA5)) == SUCCESS
    assert erst.write(record(0x2222, 128, 0x5A)) == SUCCESS
    assert erst.act(COUNT) == 2
    vm.zmp("system_reset")
    erst.setup()
    assert erst.act(COUNT) == 2
    assert erst.read(0x1111) == (SUCCESS, record(0x1111, 200, 0xA5)[:128])
    vm.zmp("quit")
    vm.wait()

    # The storage is laid out as the header says: the map after the header, the slots from the first offset.
    store = path.read_bytes()
    assert store[:8] == b"ERSTSTOR"
    assert struct.unpack_from("<IIHHI", store, 8) == (8192, 8192, 0x0100, 0, 2)
    assert struct.unpack_from("<8Q", store, 24)[:3] == (0, 0x1111, 0x2222)
    assert store[8192 + 200:16384] == b"\xff" * (8192 - 200)

    vm = launch(BASE, backend(path), "-device acpi-erst,memdev=m", ztest=True)
    erst = Erst(vm)
    assert erst.ids() == [0x1111, 0x2222]
    assert erst.read(0x2222, offset=256) == (SUCCESS, record(0x2222, 128, 0x5A))


def test_guest_misuse_yields_status_values(launch, tmp_path):
    vm = launch(BASE, backend(tmp_path / "erst.store"), "-device acpi-erst,memdev=m", ztest=True)
    erst = Erst(vm)
    z = erst.z
    assert erst.read(0)[0] == EMPTY
    assert erst.act(LENGTH) == 8192 and erst.act(RANGE) == EXCHANGE
    assert erst.act(ATTRIBUTES) == 0 and erst.act(TIMINGS) == 0x64_0000_000A
    assert erst.execute(DUMMY_WRITE) == SUCCESS

    # Records that do not fit or have no usable id.
    for bad in (record(0), record(ALL_ONES), record(5, length=127)):
        assert erst.write(bad) == FAILED
    assert erst.write(record(5), offset=8192 - 127) == FAILED
    z.write(EXCHANGE, record(5, length=8192))
    erst.act(SET_OFFSET, 16)
    assert erst.execute(BEGIN_WRITE) == FAILED
    assert erst.act(COUNT) == 0

    # Seven slots: a replacement keeps the count, an eighth record finds no room.
    for record_id in range(1, 8):
        assert erst.write(record(record_id, fill=record_id)) == SUCCESS
    assert erst.write(record(3, fill=0x33)) == SUCCESS
    assert erst.act(COUNT) == 7
    assert erst.write(record(8)) == NO_SPACE
    assert erst.read(3)[1] == record(3, fill=0x33)

    # Walking the ids ends with all ones once, then starts over.
    assert erst.ids() == list(range(1, 8))
    assert erst.act(GET_ID) == 1

    # A missing id tells where a walk can start; clearing frees a slot for a new id.
    assert erst.read(99)[0] == NOT_FOUND
    assert erst.clear(99) == NOT_FOUND and erst.clear(0) == FAILED
    assert erst.clear(4) == SUCCESS and erst.act(COUNT) == 6
    assert erst.read(4)[0] == NOT_FOUND
    assert erst.write(record(8)) == SUCCESS and erst.act(COUNT) == 7

    # Without the magic value EXECUTE does nothing and the last status stays.
    assert erst.clear(99) == NOT_FOUND
    erst.act(BEGIN_WRITE)
    erst.act(EXECUTE, 0x9D)
    assert erst.act(STATUS) & 0xFF == NOT_FOUND
    assert erst.act(BUSY) == 0

    # The action register reads 0; the value register in halves.
    assert z.readq(REGS) == 0 and z.readl(REGS + 4) == 0
    z.writeq(REGS + 8, 0x1122_3344_5566_7788)
    z.writel(REGS + 12, 0xAABB_CCDD)
    assert z.readl(REGS + 8) == 0x5566_7788 and z.readl(REGS + 12) == 0xAABB_CCDD


def prepared(path, size, header=None):
    data = bytearray(size)
    if header:
        data[:len(header)] = header
    path.write_bytes(bytes(data))
    return path


def header(record_size=8192, offset=8192, version=0x0100, reserved=0):
    return b"ERSTSTOR" + struct.pack("<IIHHI", record_size, offset, version, reserved, 0)


@pytest.mark.parametrize("size, header_bytes, device, message", [
    (12 * 1024, None, "", "ACPI ERST requires storage size be multiple of record size (8KiB)"),
    (64 * 1024, None, ",record_size=1000", "ERST record_size 1000 is invalid"),
    (64 * 1024, None, ",record_size=0", "ERST record_size 0 is invalid"),
    (64 * 1024, header(version=0x0101), "", "ERST backend storage header is invalid"),
    (64 * 1024, header(reserved=1), "", "ERST backend storage header is invalid"),
    (64 * 1024, header(offset=4096), "", "ERST backend storage header is invalid"),
    # A header whose slots would overlap its own map, or lie beyond the storage.
    (64 * 1024, header(offset=0), "", "ERST backend storage header is invalid"),
    (64 * 1024, header(record_size=4096, offset=0x11000), "", "ERST backend storage header is invalid"),
    (64 * 1024, header(record_size=3 * 4096), "", "ERST record_size 12288 is invalid"),
], ids=["size", "record-size", "zero-record-size", "version", "reserved", "offset", "zero-offset", "beyond",
        "stored-record-size"])
def test_bad_storage_is_refused_and_left_alone(tmp_path, size, header_bytes, device, message):
    path = prepared(tmp_path / "erst.store", size, header_bytes)
    before = path.read_bytes()
    result = run_zova(BASE, "-display none", backend(path, size), f"-device acpi-erst,memdev=m{device}")
    assert result.returncode == 1 and message in result.stderr, result.stderr
    assert path.read_bytes() == before


@pytest.mark.parametrize("size", [4 << 30, (4 << 30) + 64 * 1024])
def test_storage_of_4_gib_or_more_is_refused(tmp_path, size):
    # Cut to 32 bits, the size would make nothing or a small store of it. The file is sparse and stays as it was.
    path = tmp_path / "erst.store"
    with open(path, "wb") as store:
        store.truncate(size)
    result = run_zova(BASE, "-display none", backend(path, size), "-device acpi-erst,memdev=m")
    assert result.returncode == 1, result.stderr
    assert f"ERST backend storage size {size} is too large, it must be below 4 GiB" in result.stderr
    with open(path, "rb") as store:
        assert store.read(4096) == bytes(4096)


def test_memdev_is_required_and_not_shared(tmp_path):
    result = run_zova(BASE, "-display none -device acpi-erst")
    assert result.returncode == 1 and "'memdev' property is not set" in result.stderr
    result = run_zova(BASE, "-display none", backend(tmp_path / "erst.store"),
                      "-device acpi-erst,memdev=m -device acpi-erst,memdev=m")
    assert result.returncode == 1 and "can't use already busy memdev: m" in result.stderr


def test_records_and_registers_move_with_the_machine(launch, tmp_path):
    """The storage travels as the back end's RAM, the registers and the iteration position as device state, and
    the BARs with the function, so the guest goes on where it was."""
    stream = tmp_path / "stream"
    memory = "-object memory-backend-ram,id=m,size=64K -device acpi-erst,memdev=m"
    source = launch(BASE, memory, ztest=True)
    erst = Erst(source)
    for record_id in (0x51, 0x52):
        assert erst.write(record(record_id, fill=record_id)) == SUCCESS
    assert erst.act(GET_ID) == 0x51  # the walk is half-way
    source.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_until(lambda: source.zmp("query-migrate").get("status") == "completed", lambda: source.zmp("query-migrate"),
               timeout=60, interval=0.05)

    destination = launch(BASE, memory, f"-incoming 'exec:cat {stream}'", ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    moved = Erst.__new__(Erst)
    moved.z = destination.ztest  # no set-up: the BARs came along
    assert moved.act(COUNT) == 2
    assert moved.act(GET_ID) == 0x52
    assert moved.read(0x51) == (SUCCESS, record(0x51, fill=0x51))


def test_storage_mapped_read_only_keeps_its_records(launch, tmp_path):
    """Records on storage mapped read-only are read; writing and clearing them fail and the file stays as it was.
    Storage that has no header yet cannot be given one there."""
    path = tmp_path / "erst.store"
    vm = launch(BASE, backend(path), "-device acpi-erst,memdev=m", ztest=True)
    assert Erst(vm).write(record(0x1111, 128, 0xA5)) == SUCCESS
    vm.zmp("quit")
    vm.wait()
    before = path.read_bytes()
    read_only = f"-object memory-backend-file,id=m,size=64K,mem-path={path},readonly=on"
    vm = launch(BASE, read_only, "-device acpi-erst,memdev=m", ztest=True)
    erst = Erst(vm)
    assert erst.read(0x1111) == (SUCCESS, record(0x1111, 128, 0xA5))
    assert erst.write(record(0x2222)) == FAILED
    assert erst.clear(0x1111) == FAILED
    assert erst.ids() == [0x1111]
    assert path.read_bytes() == before

    fresh = prepared(tmp_path / "fresh.store", 64 * 1024, None)
    result = run_zova(BASE, "-display none", f"-object memory-backend-file,id=m,size=64K,mem-path={fresh},readonly=on",
                      "-device acpi-erst,memdev=m")
    assert result.returncode == 1 and "ERST backend storage is read-only and has no header yet" in result.stderr


def test_unrealized_from_the_monitor_and_realized_again(launch, tmp_path):
    """The device gives its storage back as it is unrealized, and takes it again, records and all, when it is
    realized once more."""
    vm = launch(BASE, backend(tmp_path / "erst.store"), "-device acpi-erst,id=erst,memdev=m", ztest=True)
    erst = Erst(vm)
    assert erst.write(record(0x3333, 128, 0x33)) == SUCCESS
    for _ in range(3):
        vm.zmp("zom-set", path="/machine/peripheral/erst", property="realized", value=False)
        vm.zmp("zom-set", path="/machine/peripheral/erst", property="realized", value=True)
    erst.setup()
    assert erst.ids() == [0x3333]
    assert erst.read(0x3333) == (SUCCESS, record(0x3333, 128, 0x33))
