"""Virtio serial ports under Debian's own driver: a console that writes to a file and a named port joined to a
socket, in both directions, with the open state reported to the monitor."""

import socket

from harness.channels import Stream
from harness.guests import LinuxVm, guest_image


def test_console_and_named_port_carry_data_both_ways(tmp_path):
    image = guest_image(modules=["virtio_pci", "virtio_console"])
    console, port = tmp_path / "console.txt", tmp_path / "port.sock"
    options = (f"-M virt -cpu cortex-a57 -m 512M -nic none -device virtio-serial-pci,id=ser "
               f"-chardev file,id=c0,path={console} -device virtconsole,chardev=c0 "
               f"-chardev socket,id=c1,path={port},server=on,wait=off "
               f"-device virtserialport,chardev=c1,name=org.zova.test,id=p1")
    with LinuxVm(options, image=image) as vm:
        assert vm.run("cat /sys/class/virtio-ports/vport0p1/name") == "org.zova.test"
        vm.run("echo hello-console > /dev/hvc0")
        assert console.read_text() == "hello-console\n"

        host = socket.socket(socket.AF_UNIX)
        host.connect(str(port))
        line = Stream(host, vm.fail, vm.stalled, vm.process.pid)
        vm.run("echo to-host > /dev/vport0p1")
        assert line.read_line() == "to-host"
        # Opening and closing the port in the guest is what the monitor hears of.
        assert vm.zmp.wait_event("VSERPORT_CHANGE", id="p1", open=True)
        assert vm.zmp.wait_event("VSERPORT_CHANGE", id="p1", open=False)

        vm.serial.send("head -n 1 /dev/vport0p1 > /tmp/got &\n")
        vm.zmp.wait_event("VSERPORT_CHANGE", id="p1", open=True)
        line.send(b"from-host\n")
        vm.zmp.wait_event("VSERPORT_CHANGE", id="p1", open=False)
        assert vm.run("cat /tmp/got") == "from-host"
        host.close()
