"""Persistent-reservation managers seen from the monitor: the list, the status event, creation that fails
when no helper answers, and a helper that never greets, which must not keep a signal from ending zova."""

import json
import os
import signal
import socket
import threading

import pytest

from harness import Vm
from harness.channels import ZmpError
from harness.waiting import accept, stop_serving, wait_until

MACHINE = "-M none -nodefaults"


class Helper:
    """Greets each client and keeps the connection until told to drop it."""

    def __init__(self, path):
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(str(path))
        self.server.listen(4)
        self.connections = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            conn.sendall(b"\0\0\0\0")
            assert conn.recv(4) == b"\0\0\0\0"
            self.connections.append(conn)

    def close(self):
        stop_serving([self.server, *self.connections], [self.thread])


def test_query_lists_helpers_and_creation_needs_one(tmp_path):
    path = tmp_path / "helper.sock"
    helper = Helper(path)
    try:
        with Vm(MACHINE, f"-object pr-manager-helper,id=pr0,path={path}", zmp="stdio") as vm:
            assert vm.zmp("query-pr-managers") == [{"id": "pr0", "connected": True}]
            vm.zmp("object-add", zom_type="pr-manager-helper", id="pr1", path=str(path))
            assert vm.zmp.wait_event("PR_MANAGER_STATUS_CHANGED", id="pr1") == {"id": "pr1", "connected": True}
            assert [m["id"] for m in vm.zmp("query-pr-managers")] == ["pr0", "pr1"]
            with pytest.raises(ZmpError):
                vm.zmp("object-add", zom_type="pr-manager-helper", id="pr2", path=str(tmp_path / "absent.sock"))
            assert [m["id"] for m in vm.zmp("query-pr-managers")] == ["pr0", "pr1"]
            vm.zmp("object-del", id="pr1")
            assert vm.zmp("query-pr-managers") == [{"id": "pr0", "connected": True}]
    finally:
        helper.close()


def test_block_node_names_an_unknown_manager(tmp_path):
    image = tmp_path / "disk.img"
    image.write_bytes(b"\0" * 65536)
    with Vm(MACHINE, zmp="stdio") as vm:
        with pytest.raises(ZmpError, match="No persistent reservation manager with id 'nope'"):
            vm.zmp("blockdev-add", driver="file", node_name="f", filename=str(image), pr_manager="nope")


@pytest.mark.parametrize("helper", ["mute", "full"])
def test_a_signal_ends_a_wait_for_a_helper_that_never_greets(tmp_path, helper):
    """The helper accepts and never greets, or its queue of connections is full, so that the connect hangs."""
    path = tmp_path / "helper.sock"
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(path))
    held = [listener]
    if helper == "mute":
        listener.listen(4)
    else:
        listener.listen(0)
        held.append(socket.socket(socket.AF_UNIX, socket.SOCK_STREAM))
        held[-1].connect(str(path))
    try:
        with Vm(MACHINE, "-trace zio_channel_socket_connect_sync", zmp="stdio") as vm:
            vm.zmp.send(json.dumps({"execute": "object-add", "arguments": {
                "zom-type": "pr-manager-helper", "id": "pr0", "path": str(path)}}).encode() + b"\n")
            if helper == "mute":
                held.append(accept(listener, process=vm.process))
            else:
                wait_until(lambda: "zio_channel_socket_connect_sync" in vm.output, "zova did not connect")
            vm.process.send_signal(signal.SIGTERM)
            assert vm.wait(timeout=30) == 0
            wait_until(lambda: f"terminating on signal {signal.SIGTERM.value} from pid {os.getpid()}" in vm.output,
                       "the signal was not reported")
    finally:
        for sock in held:
            sock.close()
