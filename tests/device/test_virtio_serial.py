"""virtio-serial through the test protocol on virtio-mmio and on PCI with ioeventfd on and off: a port that the
guest opened takes what it sends, in buffers of any length a descriptor can give."""

import struct

import pytest

from harness.virtio import RAM, TRANSPORTS, VERSION_1, Virtio, device_options

MULTIPORT = 1 << 1
CONTROL_IN, CONTROL_OUT = 2, 3
DEVICE_READY, PORT_ADD, PORT_READY, PORT_OPEN, PORT_NAME = 0, 1, 3, 6, 7
# Port 1's queues, after port 0's and the control queues.
PORT1_TX = 5


@pytest.fixture(params=TRANSPORTS)
def serial(request, launch):
    vm = launch("-M virt -cpu cortex-a57 -m 4G -nodefaults -chardev file,id=c0,path=/dev/null",
                device_options(request.param, "serial"), "-device virtserialport,chardev=c0,nr=1", ztest=True)
    driver = Virtio(vm.ztest, request.param, 3, PORT1_TX + 1, VERSION_1 | MULTIPORT, queue_size=8)
    for event in (PORT_READY, PORT_OPEN):
        driver.submit(CONTROL_OUT, [(driver.alloc(struct.pack("<IHH", 1, event, 1)), 8, False)])
        driver.wait_used(CONTROL_OUT)
    return driver


def test_a_buffer_longer_than_a_character_device_write_goes_out_whole(serial):
    serial.submit(PORT1_TX, [(serial.alloc(b"hello"), 5, False)])
    serial.wait_used(PORT1_TX)
    # 3 GiB of RAM in one descriptor: written in pieces, rather than as a negative length again and again.
    serial.submit(PORT1_TX, [(RAM + (512 << 20), 0xc000_0000, False)])
    serial.wait_used(PORT1_TX)
    serial.submit(PORT1_TX, [(serial.alloc(b"again"), 5, False)])
    serial.wait_used(PORT1_TX)


@pytest.mark.parametrize("transport", ["mmio", "pci"])
def test_a_control_message_cut_to_the_guests_buffer_tells_what_fit(launch, transport):
    name = b"org.zova.a-port-with-a-long-name"
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -chardev file,id=c0,path=/dev/null",
                device_options(transport, "serial"), f"-device virtserialport,chardev=c0,nr=1,name={name.decode()}",
                ztest=True)
    driver = Virtio(vm.ztest, transport, 3, CONTROL_OUT + 1, VERSION_1 | MULTIPORT, queue_size=8)

    def control(event, room):
        answer = driver.alloc(room)
        driver.submit(CONTROL_IN, [(answer, room, True)])
        driver.submit(CONTROL_OUT, [(driver.alloc(struct.pack("<IHH", 1, event, 1)), 8, False)])
        driver.wait_used(CONTROL_OUT)
        _, written = driver.wait_used(CONTROL_IN)
        return written, driver.z.read(answer, room)

    assert control(DEVICE_READY, 8) == (8, struct.pack("<IHH", 1, PORT_ADD, 1))
    # The port's name does not fit in 16 bytes: the guest has the first 16 and is told so.
    assert control(PORT_READY, 16) == (16, struct.pack("<IHH", 1, PORT_NAME, 1) + name[:8])
