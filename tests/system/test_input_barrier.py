"""input-barrier against a Barrier server written here: the handshake, the screen information, and key,
button, motion and wheel messages reaching the input core."""

import json
import signal
import socket
import struct

import pytest
from harness.channels import ZmpError
from harness.vm import Vm
from harness.waiting import accept, receive, wait_until


def message(payload):
    return struct.pack(">I", len(payload)) + payload


def recv_exact(sock, count):
    return receive(sock, count, "zova sent too little")


def reply(sock):
    return recv_exact(sock, struct.unpack(">I", recv_exact(sock, 4))[0])


class Server:
    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.port = self.listener.getsockname()[1]

    def accept(self):
        return accept(self.listener, "zova did not connect to the server")


def input_events(vm):
    return [line.split("input_event_")[1] for line in vm.output.splitlines()
            if "input_event_" in line and "input_event_sync" not in line]


def wait_for_events(vm, count):
    def arrived():
        vm.zmp("query-status")
        return len(input_events(vm)) >= count

    wait_until(arrived, lambda: f"only {input_events(vm)}", interval=0.001)
    return input_events(vm)


@pytest.fixture
def barrier():
    server = Server()
    with Vm("-M virt -nodefaults", "-trace 'input_event_*'",
            f"-object input-barrier,id=b,name=vm,server=127.0.0.1,port={server.port}", ztest=True) as vm:
        sock = server.accept()
        yield vm, sock
        sock.close()
    server.listener.close()


def test_handshake_screen_information_and_events(barrier):
    vm, sock = barrier
    sock.sendall(message(b"Barrier" + struct.pack(">hh", 2, 0)))
    assert reply(sock) == b"Barrier" + struct.pack(">hhI", 1, 6, 2) + b"vm"
    sock.sendall(message(b"QINF"))
    assert reply(sock) == b"DINF" + struct.pack(">7h", 0, 0, 1920, 1080, 0, 0, 0)
    sock.sendall(message(b"CALV"))
    assert reply(sock) == b"CALV"
    sock.sendall(message(b"CNOP"))
    assert reply(sock) == b"EUNK"

    sock.sendall(message(b"DMMV" + struct.pack(">hh", 960, 540)))
    sock.sendall(message(b"DKDN" + struct.pack(">HHH", 0xef0d, 0, 0)))  # a keysym: Return
    sock.sendall(message(b"DKUP" + struct.pack(">HHH", 0xef0d, 0, 38)))  # an X key code: a
    sock.sendall(message(b"DMWM" + struct.pack(">h", -120)))
    sock.sendall(message(b"DMDN" + struct.pack(">B", 3)))
    sock.sendall(message(b"DKRP" + struct.pack(">HHH", ord("b"), 0, 2)))  # auto-repeat: up and down, twice
    sock.sendall(message(b"CALV"))
    assert reply(sock) == b"CALV"
    events = wait_for_events(vm, 11)
    assert events[:2] == ["abs con -1, axis x, value 0x3fff", "abs con -1, axis y, value 0x3fff"]
    assert events[2].endswith("ret, down 1") and events[3].endswith(" a, down 0")
    assert events[4:7] == ["btn con -1, button wheel-down, down 1", "btn con -1, button wheel-down, down 0",
                           "btn con -1, button right, down 1"]
    assert [e[-10:] for e in events[7:11]] == [" b, down 0", " b, down 1", " b, down 0", " b, down 1"]



def test_one_repeat_message_makes_a_bounded_number_of_events(barrier):
    """A repeat count far beyond any auto-repeat is cut to a second's worth: 32 releases and presses."""
    vm, sock = barrier
    sock.sendall(message(b"Barrier" + struct.pack(">hh", 1, 6)))
    reply(sock)
    sock.sendall(message(b"DKRP" + struct.pack(">HHH", ord("b"), 0, 0xFFFF)))
    sock.sendall(message(b"DKDN" + struct.pack(">HHH", ord("c"), 0, 0)))
    sock.sendall(message(b"CALV"))
    assert reply(sock) == b"CALV"

    def done():
        vm.zmp("query-status")
        return any(e.endswith(" c, down 1") for e in input_events(vm))

    wait_until(done, "the key after the repeats did not arrive", interval=0.01)
    events = input_events(vm)
    assert [e[-10:] for e in events] == [" b, down 0", " b, down 1"] * 32 + [" c, down 1"]

def test_positions_from_the_screen_origin_and_unknown_buttons():
    """Absolute positions are scaled from origin to origin + size, and a button number that is none of the input
    core's is ignored."""
    server = Server()
    with Vm("-M virt -nodefaults", "-trace 'input_event_*'",
            f"-object input-barrier,id=b,name=vm,server=127.0.0.1,port={server.port},"
            "x-origin=1920,y-origin=1080,width=1920,height=1080", ztest=True) as vm:
        sock = server.accept()
        sock.sendall(message(b"Barrier" + struct.pack(">hh", 1, 6)))
        reply(sock)
        sock.sendall(message(b"DMMV" + struct.pack(">hh", 1920, 1080 + 1079)))
        sock.sendall(message(b"DMDN" + struct.pack(">B", 200)))
        sock.sendall(message(b"DMUP" + struct.pack(">B", 10)))
        sock.sendall(message(b"DMDN" + struct.pack(">B", 1)))
        sock.sendall(message(b"CALV"))
        assert reply(sock) == b"CALV"
        events = wait_for_events(vm, 3)
        assert events == ["abs con -1, axis x, value 0x0", "abs con -1, axis y, value 0x7fe0",
                          "btn con -1, button left, down 1"]
        sock.close()
    server.listener.close()


def test_a_message_that_arrives_in_pieces_holds_up_nothing(barrier):
    """A server that stops half-way through a message leaves the monitor answering and the process ending on a
    signal; the message is handled once its last byte comes."""
    vm, sock = barrier
    hello = message(b"Barrier" + struct.pack(">hh", 1, 6))
    sock.sendall(hello[:2])
    assert vm.zmp("query-status")["status"] == "running"
    sock.sendall(hello[2:9])
    assert vm.zmp("query-status")["status"] == "running"
    sock.sendall(hello[9:] + message(b"QINF")[:5])
    assert reply(sock) == b"Barrier" + struct.pack(">hhI", 1, 6, 2) + b"vm"
    assert vm.zmp("query-status")["status"] == "running"
    vm.process.send_signal(signal.SIGTERM)
    assert vm.wait(timeout=30) == 0


def test_a_signal_ends_a_connect_that_hangs():
    """The server's queue of connections not yet accepted is full: the connect waits, and the monitor's object-add
    with it, until a termination signal ends zova."""
    server = Server()
    server.listener.listen(0)
    queued = socket.create_connection(("127.0.0.1", server.port))
    try:
        with Vm("-M none -nodefaults", "-trace zio_channel_socket_connect_sync", zmp="stdio") as vm:
            vm.zmp.send(json.dumps({"execute": "object-add", "arguments": {
                "zom-type": "input-barrier", "id": "b", "name": "vm", "server": "127.0.0.1",
                "port": str(server.port)}}) + "\n")
            wait_until(lambda: "zio_channel_socket_connect_sync" in vm.output, "zova did not connect", timeout=60)
            vm.process.send_signal(signal.SIGTERM)
            assert vm.wait(timeout=30) == 0
    finally:
        queued.close()
        server.listener.close()


def test_an_old_server_or_an_oversized_message_ends_the_connection():
    for first in (message(b"Barrier" + struct.pack(">hh", 1, 5)), struct.pack(">I", 1025) + bytes(1025)):
        server = Server()
        with Vm("-M virt -nodefaults",
                f"-object input-barrier,id=b,name=vm,server=127.0.0.1,port={server.port}") as vm:
            sock = server.accept()
            sock.sendall(first + message(b"QINF"))
            vm.zmp("query-status")
            # Nothing more is read or answered; the channel closes with the object.
            vm.zmp("object-del", id="b")
            try:
                assert sock.recv(100) == b""
            except ConnectionResetError:
                pass  # closed with the unread message still queued
            sock.close()
        server.listener.close()


@pytest.mark.parametrize("prop, value, error", [
    ("x-origin", "40000", "x-origin property must be in the range [0..32767]"),
    ("height", "-1", "height property must be in the range [0..32767]"),
    ("width", "12a", "width property must be in the range [0..32767]"),
])
def test_property_errors(prop, value, error):
    with Vm("-M virt -nodefaults -S") as vm:
        with pytest.raises(ZmpError, match=error.replace("[", r"\[").replace("]", r"\]").replace(".", r"\.")):
            vm.zmp("object-add", **{"zom-type": "input-barrier", "id": "b", "name": "x", prop: value})
        with pytest.raises(ZmpError, match="Parameter 'name' is missing"):
            vm.zmp("object-add", **{"zom-type": "input-barrier", "id": "c"})
