"""A pci-serial port under Debian's own 8250 driver, joined to a socket, in both directions."""

import socket

from harness.channels import Stream
from harness.guests import LinuxVm
from harness.waiting import wait_until


def test_guest_ttys0_carries_data_both_ways(tmp_path):
    port = tmp_path / "line.sock"
    options = (f"-M virt -cpu cortex-a57 -m 512M -nic none "
               f"-chardev socket,id=c0,path={port},server=on,wait=off -device pci-serial,chardev=c0")
    with LinuxVm(options) as vm:
        assert "16550A" in vm.run("dmesg | grep ttyS0")
        host = socket.socket(socket.AF_UNIX)
        host.connect(str(port))
        line = Stream(host, vm.fail, vm.stalled, vm.process.pid)
        # Output is dropped until the chardev has taken the connection.
        wait_until(lambda: not next(c for c in vm.zmp("query-chardev") if c["label"] == "c0")["filename"]
                   .startswith("disconnected"), "the chardev never took the connection")
        vm.run("stty -F /dev/ttyS0 raw -echo 38400")
        vm.run("echo to-host > /dev/ttyS0")
        assert line.read_line() == "to-host"

        vm.serial.send("head -c 10 /dev/ttyS0 > /tmp/got &\n")
        # Bytes that come before the reader opens the port are dropped by the driver: wait until it is open.
        wait_until(lambda: "ttyS0" in vm.run("ls -l /proc/*/fd 2>/dev/null | grep ttyS0 || true"),
                   "the reader never opened the port")
        line.send(b"from-host\n")
        wait_until(lambda: vm.run("wc -c < /tmp/got") == "10", lambda: f"{vm.run('wc -c < /tmp/got')} bytes came")
        assert vm.run("cat /tmp/got") == "from-host"
        host.close()
