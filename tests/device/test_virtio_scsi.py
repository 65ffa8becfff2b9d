"""virtio-scsi through the test protocol on virtio-mmio and on PCI with ioeventfd on and off: without ioeventfd
the queues are served from the guest's notify itself, and every queue, the control queue included, and every
event that the adapter raises must work there as with the notifiers."""

import json
import os
import resource
import shlex
import struct

import pytest

from harness.virtio import (INDIRECT_DESC, MMIO_BASE, MMIO_COUNT, MMIO_SIZE, RAM, RING_RESET, TRANSPORTS, VERSION_1,
                            Virtio, device_options)
from harness.vm import run_zova
from harness.waiting import step_until, wait_for_migration, wait_until

CTRLQ, EVENTQ, CMDQ = 0, 1, 2
HOTPLUG, CHANGE = 1 << 1, 1 << 2
CDB_SIZE, SENSE_SIZE = 32, 96
OK, OVERRUN, ABORTED, BAD_TARGET, FUNCTION_SUCCEEDED, FUNCTION_REJECTED = 0, 1, 2, 3, 10, 11
TMF_ABORT_TASK, TMF_CLEAR_ACA, TMF_I_T_NEXUS_RESET, TMF_LOGICAL_UNIT_RESET, TMF_QUERY_TASK_SET = 0, 2, 4, 5, 7


def lun(target, number=0):
    return bytes([1, target, 0x40 | number >> 8 if number >= 256 else 0, number & 0xff, 0, 0, 0, 0])


def tmf(subtype, address, tag=0):
    return struct.pack("<II", 0, subtype) + address + struct.pack("<Q", tag)


@pytest.fixture(params=[*TRANSPORTS, "pci-iothread"])
def scsi(request, launch, tmp_path):
    image = tmp_path / "disk.raw"
    image.write_bytes(bytes(1 << 20))
    transport = request.param.removesuffix("-iothread")
    iothread = request.param.endswith("-iothread")
    options = ",id=hba,iothread=io0" if iothread else ",id=hba"
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -d guest_errors",
                "-object iothread,id=io0" if iothread else "",
                f"-blockdev driver=file,filename={image},node-name=f0",
                "-blockdev driver=null-co,size=1048576,read-zeroes=on,node-name=n1",
                device_options(transport, "scsi", options),
                "-device scsi-hd,drive=f0,bus=hba.0,scsi-id=1,lun=0", ztest=True)
    driver = Virtio(vm.ztest, transport, 8, 3, VERSION_1 | HOTPLUG | CHANGE)
    driver.vm = vm
    driver.iothread = iothread
    driver.image = image
    return driver


def event(driver):
    """Offers an event buffer and returns its address."""
    address = driver.alloc(16)
    driver.submit(EVENTQ, [(address, 16, True)])
    return address


def test_control_queue_answers_task_management_and_notification_queries(scsi):
    # A logical unit reset on the disk, the one Linux's error handler sends first, and the other functions.
    cases = [
        (tmf(TMF_LOGICAL_UNIT_RESET, lun(1)), OK),
        (tmf(TMF_I_T_NEXUS_RESET, lun(1)), OK),
        (tmf(TMF_ABORT_TASK, lun(1), tag=7), OK),  # no such task: done at once
        (tmf(TMF_QUERY_TASK_SET, lun(1)), OK),
        (tmf(TMF_LOGICAL_UNIT_RESET, lun(5)), BAD_TARGET),
        (tmf(TMF_CLEAR_ACA, lun(1)), FUNCTION_REJECTED),
    ]
    for out, response in cases:
        assert scsi.request(CTRLQ, out, 1) == (1, bytes([response])), out.hex()
    # An asynchronous-notification query is answered with no events.
    out = struct.pack("<I", 1) + lun(1) + struct.pack("<I", 0x7e)
    assert scsi.request(CTRLQ, out, 5) == (5, bytes(5))
    assert not scsi.status() & 0x40


def test_commands_events_and_hot_plug_without_notifiers(scsi):
    # INQUIRY on the disk.
    cdb = bytes([0x12, 0, 0, 0, 96, 0]).ljust(CDB_SIZE, b"\0")
    header = lun(1) + struct.pack("<QBBB", 0x1234, 0, 0, 0) + cdb
    response, data = scsi.alloc(12 + SENSE_SIZE), scsi.alloc(96)
    scsi.submit(CMDQ, [(scsi.alloc(header), len(header), False), (response, 12 + SENSE_SIZE, True),
                       (data, 96, True)])
    scsi.wait_used(CMDQ)
    _, _, _, status, answer = struct.unpack("<IIHBB", scsi.z.read(response, 12))
    assert (answer, status) == (OK, 0)
    assert scsi.z.read(data, 1) == b"\0"

    # A disk plugged in is reported on the event queue.
    first = event(scsi)
    scsi.vm.zmp("device_add", driver="scsi-hd", drive="n1", bus="hba.0", id="d2", **{"scsi-id": 2, "lun": 300})
    scsi.wait_used(EVENTQ)
    assert scsi.z.read(first, 16) == struct.pack("<I", 1) + lun(2, 300) + struct.pack("<I", 1)

    # A disk that grows reports the change of its capacity, also when its node is served from an IOThread.
    second = event(scsi)
    scsi.vm.zmp("block_resize", node_name="f0", size=2 << 20)
    scsi.wait_used(EVENTQ)
    assert scsi.z.read(second, 16) == struct.pack("<I", 3) + lun(1) + struct.pack("<I", 0x2a | 0x09 << 8)

    # One that goes away, when there is no buffer for the event: the next buffer tells of the loss.
    scsi.vm.zmp("device_del", id="d2")
    third = event(scsi)
    scsi.wait_used(EVENTQ)
    assert scsi.z.read(third, 16) == struct.pack("<I", 0x8000_0000) + bytes(12)
    assert not scsi.status() & 0x40


def test_used_length_counts_what_the_adapter_wrote(scsi):
    """The used length is what the adapter wrote into the chain: the response, and the data of a READ that came
    back, which for a buffer longer than the command's data is only that data. Data that it read from the guest,
    and writable bytes it never reached, are not part of it."""
    z = scsi.z
    response_size = 12 + SENSE_SIZE

    def command(cdb, data=b"", data_in=0, tag=0x21):
        header = lun(1) + struct.pack("<QBBB", tag, 0, 0, 0) + cdb.ljust(CDB_SIZE, b"\0")
        response, buffer = scsi.alloc(response_size), scsi.alloc(data or max(data_in, 1))
        chain = [(scsi.alloc(header), len(header), False)]
        chain += [(buffer, len(data), False)] if data else []
        chain += [(response, response_size, True)]
        chain += [(buffer, data_in, True)] if data_in else []
        scsi.submit(CMDQ, chain)
        _, written = scsi.wait_used(CMDQ)
        _, resid, _, status, answer = struct.unpack("<IIHBB", z.read(response, 12))
        return written, (answer, status, resid), z.read(buffer, data_in)

    def rw10(opcode, block, count):
        return struct.pack(">BBIBHB", opcode, 0, block, 0, count, 0)

    # TEST UNIT READY takes the unit attention of the power-on reset.
    assert command(bytes(6))[0] == response_size
    sector = bytes(range(256)) * 2
    # A WRITE: only the response is written, not the 512 bytes that the adapter read.
    assert command(rw10(0x2a, 3, 1), data=sector)[:2] == (response_size, (OK, 0, 0))
    # A READ of one block, into a buffer of its size and into one of twice its size.
    for length in (512, 1024):
        written, answer, data = command(rw10(0x28, 3, 1), data_in=length)
        assert data[:512] == sector and data[512:] == b"\xee" * (length - 512)
        assert (written, answer[:2]) == (response_size + 512, (OK, 0))
    # An INQUIRY into a buffer longer than its allocation length: what came back is what its additional length says.
    written, answer, data = command(bytes([0x12, 0, 0, 0, 96, 0]), data_in=255)
    assert answer[:2] == (OK, 0)
    assert data[data[4] + 5:] == b"\xee" * (255 - data[4] - 5)
    assert written == response_size + data[4] + 5
    # A READ past the end of the disk fails with sense and no data.
    written, answer, data = command(rw10(0x28, 1 << 20, 1), data_in=512)
    assert (written, answer[:2]) == (response_size, (OK, 2))
    assert data == b"\xee" * 512
    # A READ whose first writable buffer is shorter than the response, which without any layout reaches into the
    # data's buffer: what was written still ends within the chain.
    header = lun(1) + struct.pack("<QBBB", 0x22, 0, 0, 0) + rw10(0x28, 3, 1).ljust(CDB_SIZE, b"\0")
    scsi.submit(CMDQ, [(scsi.alloc(header), len(header), False), (scsi.alloc(8), 8, True), (scsi.alloc(600), 600, True)])
    assert scsi.wait_used(CMDQ)[1] == 8 + 600
    # A task-management request with room to spare either way has one byte of answer.
    address = scsi.alloc(tmf(TMF_LOGICAL_UNIT_RESET, lun(1)) + bytes(8))
    answer = scsi.alloc(8)
    scsi.submit(CTRLQ, [(address, 32, False), (answer, 8, True)])
    assert scsi.wait_used(CTRLQ)[1] == 1
    assert z.read(answer, 8) == bytes([OK]) + b"\xee" * 7
    assert not scsi.status() & 0x40


def migrate_and_run(launch, tmp_path, source, machine, image, driver):
    """Migrates `source` into a machine of the same options on the disk `image`, runs it, and points `driver` at it."""
    stream = tmp_path / "stream"
    source.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_for_migration(source, timeout=60)
    target = launch(*machine, f"-blockdev driver=file,filename={image},node-name=d0",
                    f"-incoming 'exec:cat {stream}'", ztest=True)
    wait_until(lambda: target.zmp("query-status")["status"] != "inmigrate", "the load never ended", timeout=60)
    target.zmp("cont")
    driver.z = target.ztest


def held_read(launch, tmp_path, transport):
    """A machine whose READ of block 2 failed once with rerror=stop and waits in the disk's saved state: the
    machine, its options without the disk, the disk's image, the driver, and the READ's response and data buffers."""
    image = tmp_path / "disk.raw"
    image.write_bytes(bytes(range(256)) * 4096)
    failing = json.dumps({"driver": "blkdebug", "node-name": "d0", "image": {"driver": "file", "filename": str(image)},
                          "inject-error": [{"event": "none", "iotype": "read", "sector": 2, "immediately": True}]})
    machine = ("-M virt -cpu cortex-a57 -m 128M -nodefaults", device_options(transport, "scsi", ",id=hba"),
               "-device scsi-hd,drive=d0,bus=hba.0,scsi-id=1,lun=0,rerror=stop")
    source = launch(*machine, f"-blockdev {shlex.quote(failing)}", ztest=True)
    scsi = Virtio(source.ztest, transport, 8, 3, VERSION_1 | HOTPLUG | CHANGE)
    # TEST UNIT READY takes the unit attention of the power-on reset.
    scsi.request(CMDQ, lun(1) + struct.pack("<QBBB", 0x76, 0, 0, 0) + bytes(CDB_SIZE), 12 + SENSE_SIZE)
    cdb = struct.pack(">BBIBHB", 0x28, 0, 2, 0, 1, 0).ljust(CDB_SIZE, b"\0")
    header = scsi.alloc(lun(1) + struct.pack("<QBBB", 0x28, 0, 0, 0) + cdb)
    response, data = scsi.alloc(12 + SENSE_SIZE), scsi.alloc(512)
    scsi.submit(CMDQ, [(header, 19 + CDB_SIZE, False), (response, 12 + SENSE_SIZE, True), (data, 512, True)])
    step_until(scsi.z, lambda: source.zmp("query-status")["status"] == "io-error",
               lambda: f"the read did not stop the machine: {source.zmp('query-status')}, {scsi.poll_used(CMDQ)}",
               steps=50)
    assert scsi.poll_used(CMDQ) is None
    return source, machine, image, scsi, response, data


@pytest.mark.parametrize("transport", ["mmio", "pci"])
def test_a_read_held_by_the_error_policy_moves_and_counts_what_came_back_there(launch, tmp_path, transport):
    """A READ that fails once with rerror=stop waits in the disk's saved state; the machine that loads it retries
    it when it runs, and the used length there is the response and the block that came back."""
    source, machine, image, scsi, response, data = held_read(launch, tmp_path, transport)
    migrate_and_run(launch, tmp_path, source, machine, image, scsi)
    assert scsi.wait_used(CMDQ)[1] == 12 + SENSE_SIZE + 512
    assert scsi.z.read(response + 10, 2) == bytes([0, OK])
    assert scsi.z.read(data, 512) == image.read_bytes()[2 * 512:3 * 512]
    assert not scsi.status() & 0x40


def saved_held_read(launch, tmp_path):
    """The stream of a machine holding the READ of `held_read`, the offset of the READ's element in it, and what
    loads it: the machine's options without the disk, and the disk's image."""
    source, machine, image, _, response, data = held_read(launch, tmp_path, "mmio")
    stream = tmp_path / "stream"
    source.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_for_migration(source, timeout=60)
    saved = bytearray(stream.read_bytes())
    # The element's device-writable addresses, after the RAM; its segment lengths follow both address tables.
    record = saved.rindex(struct.pack("<QQ", response, data)) - 16
    assert struct.unpack_from("<III", saved, record + 4) == (1, 2, 0)
    return saved, record, machine, image


def load_damaged(tmp_path, saved, machine, image):
    damaged = tmp_path / "damaged"
    damaged.write_bytes(bytes(saved))
    return run_zova("-display none", *machine, f"-blockdev driver=file,filename={image},node-name=d0",
                    f"-incoming 'exec:cat {damaged}'", timeout=60)


def test_a_held_read_whose_buffer_does_not_map_where_it_is_loaded_fails_the_load(launch, tmp_path):
    """The saved READ's data buffer made longer than the guest's memory at its place: the machine that loads the
    stream reports the buffer and the failed load, and ends as a failed load does."""
    saved, record, machine, image = saved_held_read(launch, tmp_path)
    length_of_data = record + 16 + 2 * 8 * 1024 + 16 + 8
    assert struct.unpack_from("<Q", saved, length_of_data) == (512,)
    struct.pack_into("<Q", saved, length_of_data, 1 << 40)
    result = load_damaged(tmp_path, saved, machine, image)
    assert result.returncode == 1, result.stderr[-2000:]
    assert "virtio: unexpected memory split" in result.stderr, result.stderr[-2000:]
    assert "load of migration failed" in result.stderr, result.stderr[-2000:]


@pytest.mark.parametrize("field,offset,value", [
    # The command queue the request came from: the device has one.
    ("queue", -4, struct.pack(">I", 1)),
    # A request shorter than its header with the CDB, in the first of the device-readable segments.
    ("request", 16 + 2 * 8 * 1024 + 16 * 1024 + 8, struct.pack("<Q", 10)),
    # The data buffer dropped: the request moves no data while the READ reads.
    ("mode", 8, struct.pack("<I", 1)),
])
def test_a_held_read_that_does_not_fit_the_device_fails_the_load(launch, tmp_path, field, offset, value):
    """The saved READ edited where the stream is not the device's own: the machine that loads it reports the
    request and the failed load, and ends as a failed load does."""
    saved, record, machine, image = saved_held_read(launch, tmp_path)
    saved[record + offset:record + offset + len(value)] = value
    result = load_damaged(tmp_path, saved, machine, image)
    assert "invalid SCSI request migration data" in result.stderr, result.stderr[-2000:]
    assert "load of migration failed" in result.stderr, result.stderr[-2000:]
    assert result.returncode == 1, result.stderr[-2000:]


def test_data_in_another_devices_register_window_moves(scsi):
    """A WRITE and a READ whose data buffer is the register window of an empty virtio-mmio transport. Taking such a
    request maps that buffer through the one bounce buffer, which the disk's transfer needs as well: the request
    must not wait for what it holds itself, and the data moves by way of the registers. Behind an I/O thread,
    which reaches no register without the big lock that the main loop may hold while it waits for the thread, such
    a buffer breaks the device."""
    z = scsi.z
    window = next(base for base in (MMIO_BASE + i * MMIO_SIZE for i in range(MMIO_COUNT)) if z.readl(base + 8) == 0)

    def command(opcode, block, data, to_device):
        cdb = struct.pack(">BBIBHB", opcode, 0, block, 0, 1, 0).ljust(CDB_SIZE, b"\0")
        header = scsi.alloc(lun(1) + struct.pack("<QBBB", 0x77, 0, 0, 0) + cdb)
        response = scsi.alloc(12 + SENSE_SIZE)
        head = (header, 19 + CDB_SIZE, False)
        answer = (response, 12 + SENSE_SIZE, True)
        scsi.submit(CMDQ, [head, (data, 512, False), answer] if to_device else [head, answer, (data, 512, True)])
        scsi.wait_used(CMDQ)
        _, resid, _, status, reply = struct.unpack("<IIHBB", z.read(response, 12))
        assert (reply, status, resid) == (OK, 0, 0)

    # TEST UNIT READY takes the unit attention of the power-on reset.
    header = lun(1) + struct.pack("<QBBB", 0x76, 0, 0, 0) + bytes(CDB_SIZE)
    assert scsi.request(CMDQ, header, 12 + SENSE_SIZE)[0] == 12 + SENSE_SIZE
    if scsi.iothread:
        header = scsi.alloc(lun(1) + struct.pack("<QBBB", 0x77, 0, 0, 0) + bytes(CDB_SIZE))
        scsi.submit(CMDQ, [(header, 19 + CDB_SIZE, False), (window, 512, False), (scsi.alloc(12 + SENSE_SIZE),
                                                                                    12 + SENSE_SIZE, True)])
        step_until(z, lambda: scsi.status() & 0x40, "the device never asked for a reset")
        return
    # The transport's registers as a sector: magic, version, no device, and the vendor.
    command(0x2a, 4, window, True)  # WRITE(10)
    sector = scsi.image.read_bytes()[4 * 512:5 * 512]
    assert sector[:16] == b"virt" + struct.pack("<II", z.readl(window + 4), 0) + b"ZOVA"
    command(0x28, 4, window, False)  # READ(10) into the registers, which ignore it
    ram = scsi.alloc(512)
    command(0x28, 4, ram, False)
    assert z.read(ram, 512) == sector
    assert not scsi.status() & 0x40


@pytest.mark.parametrize("scsi", TRANSPORTS, indirect=True)
def test_a_response_that_reaches_into_a_data_buffer_of_registers_fails_the_command(scsi):
    """Without any layout the data of a READ starts after the first device-writable buffer. When that buffer is
    shorter than the response, the response reaches into the next one, and when that one is registers (an empty
    virtio-mmio window), mapped through the bounce buffer, it holds both the rest of the response and the data,
    which the disk's transfer would need the bounce buffer for. The command fails, its response written, and the
    adapter goes on."""
    z = scsi.z
    window = next(base for base in (MMIO_BASE + i * MMIO_SIZE for i in range(MMIO_COUNT)) if z.readl(base + 8) == 0)
    header = lun(1) + struct.pack("<QBBB", 0x76, 0, 0, 0) + bytes(CDB_SIZE)
    assert scsi.request(CMDQ, header, 12 + SENSE_SIZE)[0] == 12 + SENSE_SIZE  # the power-on unit attention
    cdb = struct.pack(">BBIBHB", 0x28, 0, 0, 0, 1, 0).ljust(CDB_SIZE, b"\0")  # READ(10) of one block
    header = scsi.alloc(lun(1) + struct.pack("<QBBB", 0x77, 0, 0, 0) + cdb)
    response = scsi.alloc(12 + SENSE_SIZE)
    scsi.submit(CMDQ, [(header, 19 + CDB_SIZE, False), (response, 8, True), (window, 12 + SENSE_SIZE - 8 + 512, True)])
    scsi.wait_used(CMDQ)
    assert "share a buffer that is not RAM" in scsi.vm.output
    ram = scsi.alloc(512)
    scsi.submit(CMDQ, [(header, 19 + CDB_SIZE, False), (response, 12 + SENSE_SIZE, True), (ram, 512, True)])
    scsi.wait_used(CMDQ)
    assert z.read(response + 10, 2) == bytes([0, OK])
    assert not scsi.status() & 0x40


@pytest.mark.parametrize("action", ["reset", "unplug"])
@pytest.mark.parametrize("transport", ["mmio", "pci"])
def test_a_transfer_waiting_for_the_bounce_buffer_ends_with_a_reset_or_an_unplug(launch, tmp_path, transport, action):
    """Two WRITEs from register windows, taken in one pass: the first holds the bounce buffer while its disk's
    throttle keeps it, and the second waits for it. A reset of the adapter, or the second disk going away, must
    end that wait, and nothing of it may run later."""
    image = tmp_path / "disk.raw"
    image.write_bytes(bytes(1 << 20))
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -d guest_errors",
                f"-blockdev driver=file,filename={image},node-name=f0",
                "-blockdev driver=null-co,size=1048576,node-name=n1",
                device_options(transport, "scsi", ",id=hba"),
                "-device scsi-hd,drive=f0,bus=hba.0,scsi-id=1,lun=0,id=d1", ztest=True)
    scsi = Virtio(vm.ztest, transport, 8, 3, VERSION_1 | HOTPLUG | CHANGE)
    # A throttle group made once the machine runs goes by the guest's clock; one of the command line would go by
    # the host's, which a busy host lets by between two steps.
    vm.zmp("object-add", {"zom-type": "throttle-group", "id": "tg0", "x-iops-total": 1})
    vm.zmp("blockdev-add", driver="throttle", throttle_group="tg0", file="n1", node_name="t1")
    vm.zmp("device_add", driver="scsi-hd", drive="t1", bus="hba.0", scsi_id=2, lun=0)
    z = scsi.z
    window = next(base for base in (MMIO_BASE + i * MMIO_SIZE for i in range(MMIO_COUNT)) if z.readl(base + 8) == 0)

    def write_from(target, data):
        cdb = struct.pack(">BBIBHB", 0x2a, 0, 4, 0, 1, 0).ljust(CDB_SIZE, b"\0")
        header = scsi.alloc(lun(target) + struct.pack("<QBBB", target, 0, 0, 0) + cdb)
        response = scsi.alloc(12 + SENSE_SIZE)
        scsi.offer(CMDQ, [(header, 19 + CDB_SIZE, False), (data, 512, False), (response, 12 + SENSE_SIZE, True)])
        return response

    for target in (1, 2):
        header = lun(target) + struct.pack("<QBBB", 0, 0, 0, 0) + bytes(CDB_SIZE)
        scsi.request(CMDQ, header, 12 + SENSE_SIZE)
    # The throttled disk's one request of this second goes by; the next one waits.
    write_from(2, scsi.alloc(512))
    scsi.notify(CMDQ)
    scsi.wait_used(CMDQ)
    held, waiting = write_from(2, window), write_from(1, window)
    scsi.notify(CMDQ)
    z.clock_step(1_000_000)
    # Both were taken, and neither is answered yet.
    assert not scsi.status() & 0x40
    assert scsi.poll_used(CMDQ) is None
    if action == "reset":
        scsi.start(VERSION_1 | HOTPLUG | CHANGE)
    else:
        vm.zmp("device_del", id="d1")
        # Both are answered: the one that waited as aborted, the other once the throttle lets it go, a few
        # seconds of the guest's clock later.
        assert len({scsi.wait_used(CMDQ)[0], scsi.wait_used(CMDQ, steps=10000)[0]}) == 2
        assert z.read(waiting + 10, 2) == bytes([0, ABORTED])
        assert z.read(held + 10, 2) == bytes([0, OK])
    z.clock_step(3_000_000_000)
    assert not scsi.status() & 0x40
    # The adapter goes on, with data in RAM.
    target = 2 if action == "unplug" else 1
    header = lun(target) + struct.pack("<QBBB", 9, 0, 0, 0) + bytes([0x12, 0, 0, 0, 96, 0]).ljust(CDB_SIZE, b"\0")
    response, data = scsi.alloc(12 + SENSE_SIZE), scsi.alloc(96)
    scsi.submit(CMDQ, [(scsi.alloc(header), len(header), False), (response, 12 + SENSE_SIZE, True), (data, 96, True)])
    scsi.wait_used(CMDQ)
    assert z.read(response + 10, 2) == bytes([0, OK])


@pytest.mark.parametrize("queue", ["command", "control"])
def test_requests_in_flight_when_their_queue_is_reset_end_before_the_reset(launch, queue):
    """A WRITE that its disk's throttle holds, and an ABORT TASK of it, which waits for the cancellation. The driver
    resets one of their queues and sets it up again over fresh rings: what was taken from the old ring must end
    before the reset does, and nothing of it may reach the new ring, which serves its first request."""
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -d guest_errors",
                "-blockdev driver=null-co,size=1048576,node-name=n1", device_options("pci", "scsi", ",id=hba"),
                ztest=True)
    scsi = Virtio(vm.ztest, "pci", 8, 3, VERSION_1 | RING_RESET)
    assert scsi.features & RING_RESET
    vm.zmp("object-add", {"zom-type": "throttle-group", "id": "tg0", "x-iops-total": 1})
    vm.zmp("blockdev-add", driver="throttle", throttle_group="tg0", file="n1", node_name="t1")
    vm.zmp("device_add", driver="scsi-hd", drive="t1", bus="hba.0", scsi_id=1, lun=0)
    z = scsi.z

    def write(tag):
        cdb = struct.pack(">BBIBHB", 0x2a, 0, 4, 0, 1, 0).ljust(CDB_SIZE, b"\0")
        header = scsi.alloc(lun(1) + struct.pack("<QBBB", tag, 0, 0, 0) + cdb)
        response = scsi.alloc(12 + SENSE_SIZE)
        scsi.submit(CMDQ, [(header, 19 + CDB_SIZE, False), (scsi.alloc(512), 512, False),
                           (response, 12 + SENSE_SIZE, True)])
        return response

    # TEST UNIT READY takes the unit attention, and a first WRITE the throttle's one request of this second.
    scsi.request(CMDQ, lun(1) + struct.pack("<QBBB", 1, 0, 0, 0) + bytes(CDB_SIZE), 12 + SENSE_SIZE)
    write(2)
    scsi.wait_used(CMDQ)
    write(3)
    answer = scsi.alloc(1)
    scsi.submit(CTRLQ, [(scsi.alloc(tmf(TMF_ABORT_TASK, lun(1), tag=3)), 24, False), (answer, 1, True)])
    z.clock_step(1_000_000)
    assert scsi.poll_used(CMDQ) is None and scsi.poll_used(CTRLQ) is None, "the throttle let the WRITE go"
    reset = CMDQ if queue == "command" else CTRLQ
    scsi.reset_queue(reset)
    # Past the throttle's wait: the new ring has nothing of the old one.
    z.clock_step(3_000_000_000)
    assert z.readw(scsi.ring(reset) + 0x2000 + 2) == 0
    assert not scsi.status() & 0x40
    # Both queues go on.
    if queue == "control":
        scsi.used[CMDQ] = z.readw(scsi.ring(CMDQ) + 0x2000 + 2)
    assert scsi.request(CTRLQ, tmf(TMF_CLEAR_ACA, lun(1)), 1) == (1, bytes([FUNCTION_REJECTED]))
    response = write(4)
    scsi.wait_used(CMDQ, steps=10000)
    assert z.read(response + 10, 2) == bytes([0, OK])
    assert not scsi.status() & 0x40


def test_a_response_and_data_in_one_buffer_of_registers_fail_the_command(launch):
    """A legacy driver with any layout puts the response header and the data of a READ in one buffer, and that
    buffer is registers (the configuration space of an empty PCI slot): the response must stay mapped through the
    bounce buffer until the answer, and the data would need that buffer too. The command fails, and the adapter
    goes on."""
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -d guest_errors -blockdev driver=null-co,node-name=n0",
                "-device virtio-scsi-device,id=hba -device scsi-hd,drive=n0,bus=hba.0,scsi-id=1,lun=0", ztest=True)
    z = vm.ztest
    bases = [MMIO_BASE + i * MMIO_SIZE for i in range(MMIO_COUNT)]
    base = next(b for b in bases if z.readl(b + 8) == 8)
    empty_slot = 0x40_1000_0000 + (31 << 15)
    assert z.readl(base + 4) == 1
    ring, size, buffers = 0x4010_0000, 16, 0x4020_0000
    z.write(ring, bytes(0x3000))
    z.writel(base + 0x70, 0)
    z.writel(base + 0x70, 3)
    z.writel(base + 0x14, 0)
    z.writel(base + 0x20, z.readl(base + 0x10) & (1 << 27))  # VIRTIO_F_ANY_LAYOUT
    z.writel(base + 0x28, 4096)
    z.writel(base + 0x30, CMDQ)
    z.writel(base + 0x38, size)
    z.writel(base + 0x3c, 4096)
    z.writel(base + 0x40, ring >> 12)
    z.writel(base + 0x70, 7)
    used = ring + 0x1000  # the first page boundary after the descriptors and the available ring

    def command(cdb, writable):
        header = lun(1) + struct.pack("<QBBB", 5, 0, 0, 0) + cdb.ljust(CDB_SIZE, b"\0")
        z.write(buffers, header)
        head = z.readw(ring + 16 * size + 2) % size * 2
        chain = [(buffers, len(header), 0), writable]
        for i, (address, length, flags) in enumerate(chain):
            more = i + 1 < len(chain)
            z.write(ring + 16 * (head + i), struct.pack("<QIHH", address, length, flags | more, head + i + 1))
        index = z.readw(ring + 16 * size + 2)
        z.writew(ring + 16 * size + 4 + 2 * (index % size), head)
        z.writew(ring + 16 * size + 2, index + 1)
        z.writel(base + 0x50, CMDQ)
        step_until(z, lambda: z.readw(used + 2) == index + 1, "the command was not answered")
        return struct.unpack("<II", z.read(used + 4 + 8 * (index % size), 8))

    read = struct.pack(">BBIBHB", 0x28, 0, 0, 0, 1, 0)  # READ(10) of one block
    command(bytes(6), (buffers + 0x1000, 12 + SENSE_SIZE, 2))  # the unit attention of the power-on reset
    command(read, (empty_slot, 12 + SENSE_SIZE + 512, 2))
    assert "share a buffer that is not RAM" in vm.output
    # The same with its buffer in RAM reads the block, and the device is not broken.
    command(read, (buffers + 0x1000, 12 + SENSE_SIZE + 512, 2))
    assert z.read(buffers + 0x1000 + 10, 2) == bytes([0, OK])
    assert not z.readl(base + 0x70) & 0x40


def test_requests_and_their_answers_are_traced(launch, tmp_path):
    image = tmp_path / "disk.raw"
    image.write_bytes(bytes(1 << 20))
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults", f"-blockdev driver=file,filename={image},node-name=f0",
                device_options("mmio", "scsi", ",id=hba"), "-device scsi-hd,drive=f0,bus=hba.0,scsi-id=1,lun=3",
                "-trace 'virtio_scsi_*'", ztest=True)
    scsi = Virtio(vm.ztest, "mmio", 8, 3, VERSION_1 | HOTPLUG | CHANGE)
    assert scsi.request(CTRLQ, tmf(TMF_LOGICAL_UNIT_RESET, lun(1, 3), tag=0x55), 1) == (1, bytes([OK]))
    assert scsi.request(CTRLQ, struct.pack("<I", 1) + lun(1, 3) + struct.pack("<I", 0x7e), 5) == (5, bytes(5))
    cdb = bytes([0x12, 0, 0, 0, 96, 0]).ljust(CDB_SIZE, b"\0")
    header = lun(1, 3) + struct.pack("<QBBB", 0x1234, 0, 0, 0) + cdb
    scsi.submit(CMDQ, [(scsi.alloc(header), len(header), False), (scsi.alloc(12 + SENSE_SIZE), 12 + SENSE_SIZE, True),
                       (scsi.alloc(96), 96, True)])
    scsi.wait_used(CMDQ)
    lines = vm.output.splitlines()
    for line in ["virtio_scsi_tmf_req lun=3 tag=0x55 subtype=5", "virtio_scsi_tmf_resp lun=3 tag=0x55 response=0",
                 "virtio_scsi_an_req lun=3 event_requested=0x7e", "virtio_scsi_an_resp lun=3 response=0",
                 "virtio_scsi_cmd_req lun=3 tag=0x1234 cmd=0x12",
                 "virtio_scsi_cmd_resp lun=3 tag=0x1234 response=0 status=0x0"]:
        assert line in lines, vm.output[-3000:]


def test_a_transfer_length_past_2_gib_is_refused_and_not_cut_short(launch):
    """A READ(16) of 4 GiB and a block into RAM seen many times over: its length in bytes does not fit the 32 bits
    that it was once computed in, where it came out as one block, read and answered as done. It is refused with
    an invalid field in the CDB, as any transfer past 2 GiB is, and nothing is read."""
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -d guest_errors",
                "-blockdev driver=null-co,size=8589934592,read-zeroes=on,node-name=n0",
                device_options("pci", "scsi", ",id=hba"), "-device scsi-hd,drive=n0,bus=hba.0,scsi-id=1,lun=0",
                ztest=True)
    driver = Virtio(vm.ztest, "pci", 8, 3, VERSION_1 | INDIRECT_DESC)
    z = driver.z
    response_size = 12 + SENSE_SIZE

    def command(cdb, data=()):
        header = lun(1) + struct.pack("<QBBB", 0x21, 0, 0, 0) + cdb.ljust(CDB_SIZE, b"\0")
        response = driver.alloc(response_size)
        driver.offer_indirect(CMDQ, [(driver.alloc(header), len(header), False), (response, response_size, True),
                                     *data])
        driver.notify(CMDQ)
        _, written = driver.wait_used(CMDQ)
        _, _, _, status, answer = struct.unpack("<IIHBB", z.read(response, 12))
        return written, (answer, status), z.read(response + 12, 18)

    # TEST UNIT READY takes the unit attention of the power-on reset.
    assert command(bytes(6))[0] == response_size
    first = driver.alloc(512)
    for blocks, refusal in (((4 << 30) // 512 + 1, (OK, 2)), ((2 << 30) // 512, (OK, 2)),
                            # With the length field's top bit, more than the buffers hold: an overrun.
                            (0x8000_0001, (OVERRUN, 0))):
        read16 = struct.pack(">BBQIBB", 0x88, 0, 0, blocks, 0, 0)
        written, answer, sense = command(read16, [(first, 512, True)] + [(RAM, 120 << 20, True)] * 35)
        assert (written, answer) == (response_size, refusal), blocks
        if refusal[0] == OK:
            assert (sense[2] & 0xf, sense[12]) == (5, 0x24)  # ILLEGAL REQUEST, invalid field in CDB
        assert z.read(first, 512) == b"\xee" * 512
    assert not driver.status() & 0x40


def lowest_free_descriptor(pid):
    used = {int(fd) for fd in os.listdir(f"/proc/{pid}/fd")}
    return min(set(range(len(used) + 1)) - used)


def eventfds(pid):
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}") == "anon_inode:[eventfd]"
        except FileNotFoundError:
            pass
    return count


def test_a_start_of_the_notifiers_that_fails_part_way_closes_those_it_opened(launch):
    """With too few descriptors left for the notifiers of all its queues, the adapter's start fails part way and
    the queues stay with the guest's notify. Whatever the point of failure, the notifiers opened before it are
    closed again; a start with descriptors enough then succeeds."""
    queues = 6
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults", "-device virtio-scsi-pci,ioeventfd=on,num_queues=4",
                ztest=True)
    scsi = Virtio(vm.ztest, "pci", 8, queues)
    pid = vm.process.pid
    started = eventfds(pid)
    scsi.set_status(0)
    stopped = eventfds(pid)
    # Each queue has a guest notifier and a host notifier.
    assert started == stopped + 2 * queues
    limit = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    for extra in range(2 * queues + 4):
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free_descriptor(pid) + extra, limit[1]))
        scsi.start(VERSION_1)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, limit)
        now = eventfds(pid)
        if now == started:
            break
        assert now == stopped, f"{now - stopped} notifiers left open by a start with {extra} descriptors"
        # Served all the same.
        assert scsi.request(CTRLQ, struct.pack("<I", 3), 1)[0] == 0
        scsi.set_status(0)
    else:
        raise AssertionError("no start succeeded")
    assert extra > queues


def test_a_disk_plugged_while_the_notifiers_could_not_start_is_served_once_they_do(launch, tmp_path):
    """Behind an I/O thread, an adapter whose start could not make its queues' notifiers serves them from the
    guest's notify, and a disk plugged then stays in the main loop. Once a later start succeeds, the queues are
    served in the thread, and so is that disk."""
    image = tmp_path / "disk.raw"
    image.write_bytes(bytes(1 << 20))
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -object iothread,id=io0",
                f"-blockdev driver=file,filename={image},node-name=f0",
                "-device virtio-scsi-pci,id=hba,ioeventfd=on,iothread=io0", ztest=True)
    scsi = Virtio(vm.ztest, "pci", 8, 3)
    pid = vm.process.pid
    scsi.set_status(0)
    limit = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free_descriptor(pid) + 1, limit[1]))
    scsi.start(VERSION_1)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, limit)
    fenced = eventfds(pid)
    vm.zmp("device_add", driver="scsi-hd", drive="f0", bus="hba.0", **{"scsi-id": 1, "lun": 0})
    scsi.start(VERSION_1)
    # Each queue has its notifiers now.
    assert eventfds(pid) == fenced + 2 * 3
    # TEST UNIT READY: the unit attention of the power-on reset, then GOOD.
    header = lun(1) + struct.pack("<QBBB", 0x76, 0, 0, 0) + bytes(CDB_SIZE)
    for _ in range(2):
        written, response = scsi.request(CMDQ, header, 12 + SENSE_SIZE)
        assert written == 12 + SENSE_SIZE and response[11] == OK
    assert response[10] == 0
    assert not scsi.status() & 0x40


def test_a_write_held_by_the_error_policy_moves_with_the_sense_size_the_driver_chose(launch, tmp_path):
    """A driver that writes a sense size of its own gives each command a response of that size. A WRITE held by
    werror=stop migrates, and the machine that loads it finds its response where the driver put it, by the same
    size, and retries it when it runs."""
    image = tmp_path / "disk.raw"
    image.write_bytes(bytes(1 << 20))
    failing = json.dumps({"driver": "blkdebug", "node-name": "d0", "image": {"driver": "file", "filename": str(image)},
                          "inject-error": [{"event": "none", "iotype": "write", "sector": 2, "immediately": True}]})
    machine = ("-M virt -cpu cortex-a57 -m 128M -nodefaults", "-device virtio-scsi-pci,id=hba",
               "-device scsi-hd,drive=d0,bus=hba.0,scsi-id=1,lun=0,werror=stop")
    source = launch(*machine, f"-blockdev {shlex.quote(failing)}", ztest=True)
    scsi = Virtio(source.ztest, "pci", 8, 3, VERSION_1)
    sense_size = 8
    assert scsi.z.readl(scsi.device_config + 20) == SENSE_SIZE
    scsi.z.writel(scsi.device_config + 20, sense_size)
    # TEST UNIT READY takes the unit attention of the power-on reset.
    scsi.request(CMDQ, lun(1) + struct.pack("<QBBB", 0x76, 0, 0, 0) + bytes(CDB_SIZE), 12 + sense_size)
    cdb = struct.pack(">BBIBHB", 0x2a, 0, 2, 0, 1, 0).ljust(CDB_SIZE, b"\0")
    header = scsi.alloc(lun(1) + struct.pack("<QBBB", 0x2a, 0, 0, 0) + cdb)
    data, response = scsi.alloc(b"moved" * 100 + bytes(12)), scsi.alloc(12 + sense_size)
    scsi.submit(CMDQ, [(header, 19 + CDB_SIZE, False), (data, 512, False), (response, 12 + sense_size, True)])
    step_until(scsi.z, lambda: source.zmp("query-status")["status"] == "io-error",
               lambda: f"the write did not stop the machine: {source.zmp('query-status')}, {scsi.poll_used(CMDQ)}",
               steps=50)
    migrate_and_run(launch, tmp_path, source, machine, image, scsi)
    assert scsi.wait_used(CMDQ)[1] == 12 + sense_size
    assert scsi.z.read(response + 10, 2) == bytes([0, OK])
    assert scsi.z.readl(scsi.device_config + 20) == sense_size
    assert image.read_bytes()[2 * 512:3 * 512] == b"moved" * 100 + bytes(12)
    assert not scsi.status() & 0x40
