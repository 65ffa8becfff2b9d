"""virtio-scsi through the test protocol on virtio-mmio and on PCI with ioeventfd on and off: without ioeventfd
the queues are served from the guest's notify itself, and every queue, the control queue included, and every
event that the adapter raises must work there as with the notifiers."""

import struct

import pytest

from harness.virtio import TRANSPORTS, VERSION_1, Virtio, device_options

CTRLQ, EVENTQ, CMDQ = 0, 1, 2
HOTPLUG, CHANGE = 1 << 1, 1 << 2
CDB_SIZE, SENSE_SIZE = 32, 96
OK, BAD_TARGET, FUNCTION_SUCCEEDED, FUNCTION_REJECTED = 0, 3, 10, 11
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
