"""The escape keys of a multiplexed character device: Ctrl-A S commits the drives and Ctrl-A X quits."""

import select
import socket

from harness import Vm
from harness.images import make_image, zova_io
from harness.channels import TIMEOUT
from harness.waiting import wait_until

MACHINE = "-M none -nodefaults"


def test_ctrl_a_s_commits_the_drives_and_ctrl_a_x_quits(tmp_path):
    with Vm(MACHINE, zmp="stdio") as vm:
        make_image(vm, tmp_path, "base")
        overlay = make_image(vm, tmp_path, "overlay", backing="base")

    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(tmp_path / "mux"))
    listener.listen()
    with listener, Vm(MACHINE, f"-drive if=none,id=disk0,format=zcow2,file={overlay}",
                      f"-chardev socket,id=mux0,path={tmp_path / 'mux'},mux=on", "-mon chardev=mux0") as vm:
        assert select.select([listener], [], [], TIMEOUT)[0], "zova did not connect"
        mux, _ = listener.accept()
        with mux:
            assert "wrote 65536/65536" in zova_io(vm, "disk0", "write -P 0x5a 0 64k")
            mux.sendall(b"\x01s")
            # The commit empties the overlay; a query after it sees what it left.
            wait_until(lambda: "not allocated at offset 0 bytes" in zova_io(vm, "disk0", "map").splitlines()[0],
                       "Ctrl-A S did not commit the overlay", interval=0.001)

            mux.sendall(b"\x01x")
            assert vm.wait() == 0
            seen = b""
            while select.select([mux], [], [], TIMEOUT)[0]:
                data = mux.recv(4096)
                if not data:
                    break
                seen += data
            assert b"ZOVA: Terminated" in seen

    with Vm(MACHINE, zmp="stdio") as vm:
        vm.zmp("blockdev-add", driver="zcow2", node_name="base",
               file={"driver": "file", "filename": str(tmp_path / "base.zcow2")})
        assert "read 65536/65536 bytes at offset 0" in zova_io(vm, "base", "read -P 0x5a 0 64k")
