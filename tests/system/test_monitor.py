"""Both monitors from outside: a plain client of the machine protocol, and a person at a terminal."""

import errno
import fcntl
import json
import os
import pty
import re
import select
import socket
import struct
import subprocess
import termios
import threading
from pathlib import Path

import pytest

from harness import Vm, lifetime, run_zova, wait_until
from harness.channels import TIMEOUT, Stream, ZmpError
from harness.images import run_job, zova_io
from harness.patience import Patience
from harness.vm import QUARANTINE_PEAK, ZOVA
from harness.waiting import accept, exit_status

MACHINE = "-M none -nodefaults"


def socket_chardevs():
    return "is not a valid char driver name" not in run_zova(MACHINE, "-display none -zmp unix:/nonexistent/zmp").stderr


needs_sockets = pytest.mark.skipif(not socket_chardevs(), reason="zova has no socket character device")


@pytest.fixture(scope="module")
def vm():
    with Vm(MACHINE, zmp="stdio") as machine:
        yield machine


def error_of(message):
    return message["error"]["class"], message["error"]["desc"]


def test_negotiation_and_commands():
    with Vm(MACHINE, zmp="stdio") as machine:
        greeting = machine.zmp.greeting["ZMP"]
        assert greeting["version"]["zova"] == {"major": 7, "minor": 2, "micro": 0}
        with pytest.raises(ZmpError, match="Capabilities negotiation is already complete"):
            machine.zmp("zmp_capabilities")
        assert machine.zmp("query-version")["package"] == ""
        assert machine.zmp.human("print/x 40+2") == "0x2a\n"
        names = [command["name"] for command in machine.zmp("query-commands")]
        assert names[0] == "device_add" and "query-status" in names


def test_a_fresh_connection_must_negotiate(tmp_path):
    ours, theirs = socket.socketpair()
    process = subprocess.Popen([str(ZOVA), *MACHINE.split(), "-display", "none", "-zmp", "stdio"],
                                             stdin=theirs, stdout=theirs, stderr=open(tmp_path / "err", "wb"),
                               **lifetime.ended_with_run({}))
    theirs.close()
    try:
        stream = Stream(ours, pytest.fail)
        json.loads(stream.read_line())
        stream.send('{"execute": "query-status", "id": "early"}\n')
        reply = json.loads(stream.read_line())
        assert error_of(reply) == ("CommandNotFound", "Expecting capabilities negotiation with 'zmp_capabilities'")
        assert reply["id"] == "early"
    finally:
        process.kill()
        process.wait()
        ours.close()


def test_schema_is_closed_and_agrees_with_the_commands(vm):
    schema = vm.zmp("query-zmp-schema")
    types = {entry["name"] for entry in schema if entry["meta-type"] not in ("command", "event")}
    for entry in schema:
        for key in ("arg-type", "ret-type", "element-type"):
            if key in entry:
                assert entry[key] in types, (entry["name"], key)
        for member in entry.get("members", []) + entry.get("variants", []):
            if "type" in member:
                assert member["type"] in types, entry["name"]
    commands = {entry["name"] for entry in schema if entry["meta-type"] == "command"}
    assert commands == {command["name"] for command in vm.zmp("query-commands")}
    assert any(entry["name"] == "RDMA_GID_STATUS_CHANGED" for entry in schema)


def test_out_of_band_requests_without_the_capability(vm):
    reply = vm.zmp.request({"exec-oob": "query-status", "id": 3})
    assert error_of(reply) == ("GenericError", "ZMP input member 'exec-oob' is unexpected")
    assert reply["id"] == 3


def test_command_line_options_are_described(vm):
    everything = vm.zmp("query-command-line-options")
    # The machine comes first, then the groups in the reverse of their registration.
    assert everything[0]["option"] == "machine"
    names = [option["option"] for option in everything]
    assert names.index("device") < names.index("chardev") < names.index("drive")
    machine = {parameter["name"]: parameter for parameter in everything[0]["parameters"]}
    assert machine["dump-guest-core"] == {"name": "dump-guest-core", "type": "boolean",
                                          "help": "Include guest memory in  a core dump"}
    assert machine["kvm_shadow_mem"]["type"] == "size"
    assert vm.zmp("query-command-line-options", option="rtc") == [{"option": "rtc", "parameters": [
        {"name": "base", "type": "string"}, {"name": "clock", "type": "string"},
        {"name": "driftfix", "type": "string"}]}]
    with pytest.raises(ZmpError, match="invalid option name: nonsense"):
        vm.zmp("query-command-line-options", option="nonsense")


def test_events_reach_a_negotiated_client(vm):
    vm.zmp("stop")
    vm.zmp.wait_event("STOP")
    vm.zmp("cont")
    vm.zmp.wait_event("RESUME")
    assert vm.zmp("query-status")["status"] == "running"


@pytest.mark.parametrize("garbage, expected", [
    ('[1, 2]\n', "ZMP input must be a JSON object"),
    ('{"execute": 5}\n', "ZMP input member 'execute' must be a string"),
    ('{"execute": "query-status", "arguments": []}\n', "ZMP input member 'arguments' must be an object"),
    ('{"execute": "query-status", "extra": 1}\n', "ZMP input member 'extra' is unexpected"),
    ('{"execute": "no-such"}\n', "The command no-such has not been found"),
    ('{"execute": "human-monitor-command", "arguments": {"command-line": 1}}\n', None),
    ("}\n", None),
    ('"\\ud800"\n', None),
])
def test_malformed_requests_get_errors_and_the_monitor_goes_on(vm, garbage, expected):
    reply = vm.zmp.request(garbage)
    assert "error" in reply
    if expected:
        assert reply["error"]["desc"] == expected
    assert vm.zmp("query-status")["running"]


@pytest.mark.parametrize("line, expected", [
    ('device_del "open', "unterminated string\ndevice_del: string expected\n"),
    ('device_del "a\\q"', "unsupported escape code: '\\q'\ndevice_del: string expected\n"),
    # A vCPU index is a 32-bit integer; one that reads as negative means the current CPU, of which there is none.
    ("info registers 3", "CPU#3 not available\n"),
    ("info registers 2147483648", "No CPU available\n"),
    ("netdev_add help", "Available netdev backend types:\nsocket\nstream\n"),
    # The option help of a character-device back end, asked for in place of its options.
    ("chardev-add ringbuf,help", "chardev options:\n  abstract=<bool (on/off)>\n"),
    # Properties whose values are records cannot be set from a line of text.
    ("zom-set /machine smp 2", "Error: Parameter 'smp' is a structure, which cannot be given or shown in this form"),
    ("zom-set /machine boot c", "Error: Parameter 'boot' is a structure, which cannot be given or shown in this form"),
])
def test_human_commands_answer_the_asker_not_standard_output(vm, line, expected):
    """The monitor here is on standard output, where a stray line would break the protocol."""
    assert vm.zmp.human(line).startswith(expected)
    assert vm.zmp("query-status")["running"]


def test_what_the_block_layer_prints_while_running_stays_off_the_protocol_stream(tmp_path):
    """A request held at a breakpoint and the completion of an asynchronous write print lines of their own, which
    go to standard error here: every line on standard output is a message."""
    image = tmp_path / "disk.zcow"
    with Vm("-M none -nodefaults", zmp="stdio") as maker:
        run_job(maker, "blockdev-create", "mk-file", options={"driver": "file", "filename": str(image), "size": 0})
        maker.zmp("blockdev-add", driver="file", node_name="file", filename=str(image))
        run_job(maker, "blockdev-create", "mk", options={"driver": "zcow", "file": "file", "size": 1 << 20})
    with Vm(f"-M none -nodefaults -drive if=none,id=d0,format=zcow,file.driver=blkdebug,file.image.filename={image}",
            zmp="stdio") as vm:
        replies = [zova_io(vm, "d0", "break write_aio held"), zova_io(vm, "d0", "aio_write -P 0x5a 0 512")]
        assert zova_io(vm, "d0", "wait_break held") == ""
        replies += [zova_io(vm, "d0", "resume held"), zova_io(vm, "d0", "aio_flush")]
        vm.zmp("query-status")
        assert "blkdebug: Suspended request 'held'\nblkdebug: Resuming request 'held'\n" in vm.output
        # The completion lands in the reply of a command that was running then, or else on standard error.
        assert ("".join(replies) + vm.output).count("wrote 512/512 bytes at offset 0\n") == 1
        assert "read 512/512 bytes at offset 0\n" in zova_io(vm, "d0", "read -P 0x5a 0 512")
        for line in vm.zmp.text.splitlines():
            json.loads(line)


def test_the_trace_event_list_asked_for_by_a_monitor_stays_off_the_protocol_stream():
    with Vm(MACHINE, zmp="stdio") as machine:
        assert machine.zmp.human("log trace:help") == ""
        assert machine.zmp("query-status")["running"]
        assert "\nmonitor_suspend\n" in machine.output


def test_long_deep_and_binary_input_never_wedges(vm):
    reply = vm.zmp.request("[" * 2000 + "]" * 2000 + "\n")
    assert reply["error"]["desc"] == "JSON nesting depth limit exceeded"
    for garbage in ['{"a": "' + "x" * 100000 + '"}\n', bytes(range(256)).decode("latin-1"), "[" * 5000 + "\n}}]]\n"]:
        vm.zmp.send(garbage.encode("latin-1"))
        # Whatever errors came back, a real request is answered afterwards.
        vm.zmp.send('\n{"execute": "query-version", "id": "alive"}\n')
        while vm.zmp.message().get("id") != "alive":
            pass
    long_line = "print " + "(" * 100000 + "1"
    assert "too deeply nested" in vm.zmp.human(long_line)
    assert vm.zmp.human("print/x 1") == "0x1\n"


def cpu_seconds(pid):
    """The processor time that process `pid` has used, in seconds."""
    fields = (Path("/proc") / str(pid) / "stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.parametrize("arguments", [
    '{"text": "' + "x" * (2 << 20) + '"}',
    "{" + ", ".join(f'"k{i}": {i}' for i in range(200000)) + "}",
    '{"number": 1.' + "7" * (1 << 20) + "}",
], ids=["string", "keys", "number"])
def test_a_large_request_costs_time_in_proportion_to_its_size(vm, arguments):
    # The request is read in pieces, not a byte per pass of the loop: a few microseconds a byte made a request of a
    # few MiB take many seconds. Processor time, not the clock, is what it is judged by.
    request = '{"execute": "no-such-command", "id": "big", "arguments": ' + arguments + "}\n"
    before = cpu_seconds(vm.process.pid)
    reply = vm.zmp.request(request)
    used = cpu_seconds(vm.process.pid) - before
    assert reply["id"] == "big" and "error" in reply
    megabytes = len(request) / (1 << 20)
    assert used < 1.5 * megabytes, f"{used:.2f} s of processor time for {megabytes:.1f} MiB"


def test_a_client_that_never_reads_its_answers_holds_zova_to_a_bounded_size(tmp_path):
    # Each answer is the human monitor's help, some 11 KB, and the last request stops the machine. zova stops reading
    # the client once a MiB of answers waits for it, so the machine keeps running, and goes on as the client reads:
    # every answer arrives, in order.
    count = 400
    other = tmp_path / "other"
    with Vm(MACHINE, "-trace monitor_output_pause",
            f"-chardev socket,id=other,path={other},server=on,wait=off -mon chardev=other,mode=control") as machine:
        observer = Stream(socket.socket(socket.AF_UNIX), machine.fail, machine.stalled)
        observer.socket.setblocking(True)
        observer.socket.connect(str(other))
        observer.socket.setblocking(False)
        observer.read_line()
        observer.send('{"execute": "zmp_capabilities"}\n')
        observer.read_line()

        def status():
            observer.send('{"execute": "query-status"}\n')
            while "return" not in (message := json.loads(observer.read_line())):
                pass
            return message["return"]["status"]

        baseline = machine.peak_memory()
        request = '{"execute": "human-monitor-command", "arguments": {"command-line": "help"}, "id": %d}\n'
        requests = "".join(request % i for i in range(count)).encode()
        machine.zmp.socket.sendall(requests + b'{"execute": "stop", "id": "last"}\n')
        # Either zova stops reading, or it takes every request and keeps every answer.
        wait_until(lambda: "input paused" in machine.output or status() == "paused", "zova neither stopped reading"
                   " nor took the last request")
        growth = machine.peak_memory() - baseline
        assert status() == "running", f"zova took all {count} requests and grew by {growth >> 20} MiB"
        for i in range(count):
            assert machine.zmp.message()["id"] == i
        assert machine.zmp.message()["id"] == "last"
        assert status() == "paused"
        growth = machine.peak_memory() - baseline
        assert growth < (32 << 20) + QUARANTINE_PEAK, f"zova grew by {growth >> 20} MiB"


def test_a_cut_connection_leaves_the_process_serving():
    with Vm(MACHINE, zmp="stdio", serial=False) as machine:
        machine.zmp.send('{"execute": "query-sta')
        machine.zmp.socket.shutdown(socket.SHUT_WR)
        # Closing checks that zova did not crash on the request that never ended.


@needs_sockets
def test_descriptors_pass_over_the_socket():
    with Vm(MACHINE) as machine:
        read_end, write_end = os.pipe()
        try:
            reply = machine.zmp.request({"execute": "getfd", "arguments": {"fdname": "pipe"}}, fds=[write_end])
            assert reply == {"return": {}}
            reply = machine.zmp.request({"execute": "add-fd", "arguments": {"opaque": "note"}}, fds=[read_end])
            fdset = reply["return"]["fdset-id"]
            sets = machine.zmp("query-fdsets")
            assert any(s["fdset-id"] == fdset and s["fds"][0].get("opaque") == "note" for s in sets)
            machine.zmp("closefd", fdname="pipe")
            with pytest.raises(ZmpError, match="File descriptor named 'pipe' not found"):
                machine.zmp("closefd", fdname="pipe")
            with pytest.raises(ZmpError, match="No file descriptor supplied via SCM_RIGHTS"):
                machine.zmp("getfd", fdname="none")
        finally:
            os.close(read_end)
            os.close(write_end)


@needs_sockets
def test_a_socket_address_takes_a_descriptor_by_its_name():
    with Vm(MACHINE) as machine:
        ours, theirs = socket.socketpair()
        with ours, theirs:
            reply = machine.zmp.request({"execute": "getfd", "arguments": {"fdname": "peer"}}, fds=[theirs.fileno()])
            assert reply == {"return": {}}
            backend = {"type": "socket", "data": {"addr": {"type": "fd", "data": {"str": "peer"}}, "server": False}}
            machine.zmp("chardev-add", id="named", backend=backend)
            assert any(c["label"] == "named" for c in machine.zmp("query-chardev"))
            # The character device took the descriptor from the monitor, whose name is free again.
            with pytest.raises(ZmpError, match="File descriptor named 'peer' has not been found"):
                machine.zmp("chardev-add", id="again", backend=backend)


@needs_sockets
def test_an_asynchronous_completion_reaches_the_human_monitor_that_started_it(tmp_path):
    """The requests end after their commands have returned, and their lines still go to that monitor."""
    image = tmp_path / "disk.raw"
    image.write_bytes(bytes(1 << 20))
    with socket.socket(socket.AF_UNIX) as listener:
        listener.bind(str(tmp_path / "hmp"))
        listener.listen()
        with Vm(MACHINE, f"-drive if=none,id=d0,format=raw,file={image}",
                f"-chardev socket,id=h,path={tmp_path / 'hmp'} -mon chardev=h,mode=readline") as vm:
            connection = accept(listener, "zova did not connect its human monitor", process=vm.process)
            with connection:
                hmp = Stream(connection, vm.fail)
                hmp.expect(r"\(zova\) ")
                hmp.send('zova-io d0 "aio_write -P 0x5a 0 512"\r')
                hmp.expect(r"wrote 512/512 bytes at offset 0\r\n")
                hmp.send('zova-io d0 "aio_read -P 0x5a 0 512"\r')
                hmp.expect(r"read 512/512 bytes at offset 0\r\n")
            assert "bytes at offset" not in vm.output


class Terminal:
    """zova with its human monitor on a pseudo-terminal, as a person would use it."""

    def __init__(self):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execv(str(ZOVA), [str(ZOVA), *MACHINE.split(), "-display", "none", "-monitor", "stdio"])
        self.seen = b""

    def expect(self, token, timeout=TIMEOUT):
        patience = Patience(timeout, [self.pid])
        while token not in self.seen:
            if patience.remaining() <= 0 and patience.expired():
                raise AssertionError(f"no {token!r} in {self.seen[-2000:]!r}\n({patience.why()})")
            if select.select([self.fd], [], [], max(patience.remaining(), 0))[0]:
                self.seen += os.read(self.fd, 4096)
                patience.progressed()
        position = self.seen.index(token) + len(token)
        self.seen = self.seen[position:]

    def type(self, keys):
        os.write(self.fd, keys)

    def close(self):
        os.kill(self.pid, 9)
        os.waitpid(self.pid, 0)
        os.close(self.fd)


@pytest.fixture
def terminal():
    session = Terminal()
    yield session
    session.close()


def test_the_terminal_edits_completes_and_recalls(terminal):
    terminal.expect(b"(zova) ")
    # Completion of a command and of a sub-command.
    terminal.type(b"inf\t")
    terminal.expect(b"info ")
    terminal.type(b"vers\t\r")
    terminal.expect(b"7.2.0")
    terminal.expect(b"(zova) ")
    # Editing: type, go left, insert, delete under the cursor, go home and end.
    terminal.type(b"print/d 12\x1b[D3\x1b[3~\r")
    terminal.expect(b"\n13\r")
    terminal.expect(b"(zova) ")
    # Recall: the up arrow brings back the last line, which runs again.
    terminal.type(b"\x1b[A")
    terminal.expect(b"print/d 13")
    terminal.type(b"\r")
    terminal.expect(b"\n13\r")
    # Ctrl-W removes the last word and the blanks before it.
    terminal.type(b"print/d 7 junk\x17\r")
    terminal.expect(b"\n7\r")
    terminal.type(b"info history\r")
    terminal.expect(b"0: 'info version '")


@pytest.mark.parametrize("options, message", [
    ("-mon chardev=nope", 'chardev "nope" not found'),
    ("-chardev null,id=n -mon chardev=n,mode=readline,pretty=on", "'pretty' is not compatible with HMP monitors"),
])
def test_bad_monitor_options_end_the_program(options, message):
    result = run_zova(MACHINE, "-display none", options)
    assert result.returncode == 1
    assert message in result.stderr


@pytest.mark.parametrize("policy, refused, shows_values", [
    (None, False, True),
    ("deprecated-input=reject", True, True),
    ("""'{"deprecated-output": "hide"}'""", False, False),  # JSON, quoted for the shell-like split
])
def test_the_compatibility_policy_of_the_command_line(policy, refused, shows_values):
    with Vm(MACHINE, "-display none", f"-compat {policy}" if policy else "") as vm:
        reply = vm.zmp.request({"execute": "drive-backup"})
        assert (error_of(reply) == ("CommandNotFound", "Deprecated command drive-backup disabled by policy")) == refused
        enums = [entry for entry in vm.zmp("query-zmp-schema") if entry["meta-type"] == "enum"]
        assert enums and all(("values" in entry) == shows_values for entry in enums)


def test_a_compatibility_policy_with_a_bad_value_ends_the_program():
    result = run_zova(MACHINE, "-display none -compat deprecated-input=maybe")
    assert result.returncode == 1
    assert "Parameter 'deprecated-input' does not accept value 'maybe'" in result.stderr


def test_pretty_responses_end_every_line_with_a_carriage_return():
    ours, theirs = socket.socketpair()
    process = subprocess.Popen([str(ZOVA), *MACHINE.split(), "-display", "none", "-zmp-pretty", "stdio"],
                               stdin=theirs, stdout=theirs, stderr=subprocess.DEVNULL, **lifetime.ended_with_run({}))
    theirs.close()
    try:
        stream = Stream(ours, pytest.fail)
        stream.expect(r"\}\r\n\}\r\n")
        greeting = stream.text
        assert "\n" not in greeting.replace("\r\n", "")
        assert "version" in json.loads(greeting)["ZMP"]
    finally:
        process.kill()
        process.wait()
        ours.close()


def test_out_of_band_execution_once_negotiated(tmp_path):
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(tmp_path / "zmp"))
    listener.listen()
    with Vm(MACHINE, f"-chardev socket,id=m,path={tmp_path / 'zmp'} -mon chardev=m,mode=control", zmp=False) as vm:
        connection = accept(listener, process=vm.process)
        client = Stream(connection, vm.fail)
        assert json.loads(client.read_line())["ZMP"]["capabilities"] == ["oob"]
        client.send('{"execute": "zmp_capabilities", "arguments": {"enable": ["oob"]}}\n')
        assert json.loads(client.read_line()) == {"return": {}}
        client.send('{"execute": "query-version", "id": "in"}\n{"exec-oob": "query-yank", "id": "out"}\n'
                    '{"exec-oob": "query-status", "id": "refused"}\n')
        replies = {reply["id"]: reply for reply in (json.loads(client.read_line()) for _ in range(3))}
        assert "return" in replies["in"] and "return" in replies["out"]
        assert replies["refused"]["error"]["desc"] == "The command query-status does not support OOB"
        # The monitor's own I/O thread is internal: it is not one of the user's.
        client.send('{"execute": "query-iothreads", "id": "threads"}\n')
        assert json.loads(client.read_line()) == {"return": [], "id": "threads"}
        connection.close()
    listener.close()


def test_info_cpus_marks_the_current_cpu(launch):
    vm = launch("-M none -cpu max -nodefaults -S")
    listing = vm.zmp("human-monitor-command", **{"command-line": "info cpus"})
    assert re.fullmatch(r"\* CPU #0: thread_id=\d+\r\n", listing), listing


def test_replies_still_buffered_at_quit_reach_a_slow_reader():
    """The schema is larger than a pipe holds, and the client reads only after asking to quit. Its input stays open
    until the output ends: the end of the input is the client leaving, after which nothing more is sent to it."""
    process = subprocess.Popen([ZOVA, *MACHINE.split(), "-display", "none", "-zmp", "stdio"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, **lifetime.ended_with_run({}))
    process.stdin.write(b'{"execute": "zmp_capabilities"}\n{"execute": "query-zmp-schema"}\n{"execute": "quit"}\n')
    process.stdin.flush()

    def queued(pipe):
        return struct.unpack("i", fcntl.ioctl(pipe, termios.FIONREAD, b"\0" * 4))[0]

    # Zova has taken all three requests, and the schema's answer fills the pipe, each of whose pages holds a part
    # of it: the rest waits in zova.
    full = fcntl.fcntl(process.stdout, fcntl.F_GETPIPE_SZ) - os.sysconf("SC_PAGE_SIZE")
    wait_until(lambda: queued(process.stdin) == 0 and queued(process.stdout) > full,
               lambda: f"zova left {queued(process.stdin)} bytes of its input and wrote {queued(process.stdout)}",
               pids=[process.pid])
    out = b""
    patience = Patience(TIMEOUT, [process.pid])
    while True:
        if not select.select([process.stdout], [], [], max(patience.remaining(), 0))[0]:
            if patience.expired():
                raise AssertionError(f"the output never ended: {out[-2000:]!r}\n({patience.why()})")
            continue
        chunk = os.read(process.stdout.fileno(), 65536)
        if not chunk:
            break
        out += chunk
        patience.progressed()
    process.stdin.close()
    exit_status(process, "zova did not end once its input had", pids=[process.pid])
    messages = [json.loads(line) for line in out.decode().splitlines()]
    assert len(messages[2]["return"]) > 500
    assert {"return": {}} in messages[3:]
    assert [message.get("event") for message in messages[3:]].count("SHUTDOWN") == 1


def test_mouse_commands_send_pointer_events():
    with Vm("-M virt -nodefaults", "-trace 'input_event_*'", ztest=True) as vm:
        vm.zmp.human("mouse_move 10 -0x5 1")
        vm.zmp.human("mouse_move 3 4")
        vm.zmp.human("mouse_button 5")  # left and middle
        vm.zmp.human("mouse_button 5")  # no change, no event
        vm.zmp.human("mouse_button 2")
        vm.zmp("query-status")
        events = [line.split("input_event_")[1] for line in vm.output.splitlines() if "input_event_" in line]
    assert [event for event in events if not event.startswith("sync")] == [
        "rel con -1, axis x, value 10", "rel con -1, axis y, value -5",
        "btn con -1, button wheel-up, down 1", "btn con -1, button wheel-up, down 0",
        "rel con -1, axis x, value 3", "rel con -1, axis y, value 4",
        "btn con -1, button left, down 1", "btn con -1, button middle, down 1",
        "btn con -1, button left, down 0", "btn con -1, button middle, down 0", "btn con -1, button right, down 1"]


def test_the_main_loop_object_is_one_and_stays():
    with Vm(MACHINE, "-S -display none -object main-loop,id=loop,aio-max-batch=5") as vm:
        assert vm.zmp("zom-get", path="/objects/loop", property="aio-max-batch") == 5
        with pytest.raises(ZmpError, match="only one main-loop instance allowed"):
            vm.zmp("object-add", **{"zom-type": "main-loop", "id": "other"})
        with pytest.raises(ZmpError, match="bad thread-pool-min/thread-pool-max values"):
            vm.zmp("zom-set", path="/objects/loop", property="thread-pool-min", value=100)
        with pytest.raises(ZmpError, match="object 'loop' is in use, can not be deleted"):
            vm.zmp("object-del", id="loop")
    result = run_zova(MACHINE, "-display none -object main-loop,id=a -object main-loop,id=b")
    assert result.returncode == 1 and "-object main-loop,id=b: only one main-loop instance allowed" in result.stderr


def test_info_profile_says_there_is_no_profiler():
    with Vm(MACHINE, "-S -display none") as vm:
        assert vm.zmp.human("info profile") == "Error: Internal profiler not compiled\n"


@pytest.mark.parametrize("command", ["memsave", "pmemsave"])
def test_the_memory_save_example_of_the_help_runs_as_printed(tmp_path, command):
    """The size is an expression in which '/' divides, so an unquoted path is read as part of it; the help shows
    the file name quoted. Until the guest turns its MMU on, virtual addresses are physical ones."""
    with Vm("-M virt -cpu cortex-a57 -m 64M -nodefaults -S -display none", zmp="stdio") as vm:
        help_line = vm.zmp.human(f"help {command}")
        example = re.search(rf'as in ({command} \S+ \S+ "(/tmp/\S+)")$', help_line.strip())
        assert example, help_line
        path = tmp_path / "ram.bin"
        assert vm.zmp.human(example[1].replace(example[2], str(path))) == ""
        assert path.stat().st_size == 4096
        unquoted = vm.zmp.human(f"{command} 0x40000000 4096 {tmp_path}/other.bin")
        assert "in expression" in unquoted and not (tmp_path / "other.bin").exists()


class SocketClient:
    """A client of one of `vm`'s protocol monitors, on the socket `path`. Each answer must come within `timeout`
    seconds of zova's progress (see Patience); the first client of the machine that waits longer takes the report of
    what zova was doing."""

    def __init__(self, vm, path, oob=False, timeout=10):
        connection = socket.socket(socket.AF_UNIX)
        connection.setblocking(False)
        self.connection = connection
        wait_until(lambda: connection.connect_ex(str(path)) in (0, errno.EISCONN), f"{path} took no connection",
                   timeout, pids=[vm.process.pid])
        self.stream = Stream(connection, vm.fail, lambda reason: self._timed_out(vm, reason), pid=vm.process.pid)
        self.timeout = timeout
        self.stream.read_line(timeout)
        self.ask({"execute": "zmp_capabilities", "arguments": {"enable": ["oob"] if oob else []}})

    _stall_reported = threading.Lock()

    @classmethod
    def _timed_out(cls, vm, reason):
        if cls._stall_reported.acquire(blocking=False):
            vm.stalled(reason)
        vm.fail(reason)

    def ask(self, request):
        """Sends a request and waits for its answer, past the events on the way."""
        self.stream.send(json.dumps(request) + "\n", self.timeout)
        while not {"return", "error"} & json.loads(self.stream.read_line(self.timeout)).keys():
            pass

    def close(self):
        self.connection.close()


def run_clients(count, client, enough):
    """Runs `client`(i, answered) for i in range(count) on threads of their own, until each has `answered[i]`
    above `enough` or one has failed, and returns the failures."""
    answered = [0] * count
    failures = []

    def go_on():
        return not failures and min(answered) <= enough

    def run(i):
        try:
            client(i, answered, go_on)
        except (OSError, ValueError, AssertionError) as error:
            failures.append((i, answered[i], repr(error)[:3000]))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return failures


@needs_sockets
def test_many_clients_at_once_each_get_every_answer(tmp_path):
    # Clients of every kind at once, with a vCPU that keeps taking the big lock for device reads: requests that
    # wait for the main loop, out-of-band ones, stops and starts that send events to all, and a client that
    # reconnects for every request. Each request must be answered, and soon; all go on until each has had enough.
    program = tmp_path / "mmio_loop.bin"
    program.write_bytes(b"".join(word.to_bytes(4, "little") for word in (
        0xD2A12001,  # movz x1, #0x0900, lsl #16    the UART
        0xB9401823,  # 1: ldr w3, [x1, #0x18]
        0x17FFFFFF,  # b 1b
    )))
    clients = 8
    monitors = [f"-chardev socket,id=m{i},path={tmp_path / f'm{i}'},server=on,wait=off -mon chardev=m{i},mode=control"
                for i in range(clients)]
    with Vm(f"-M virt -cpu cortex-a57 -m 128M -nodefaults -device loader,file={program},addr=0x41000000,cpu-num=0",
            *monitors) as vm:
        def client(i, answered, go_on):
            kind = i % 4
            connection = SocketClient(vm, tmp_path / f"m{i}", oob=kind == 1)
            while go_on():
                if kind == 3:
                    connection.close()
                    connection = SocketClient(vm, tmp_path / f"m{i}")
                command = ["stop", "cont"][answered[i] % 2] if kind == 2 else "query-status"
                connection.ask({"exec-oob" if kind == 1 and answered[i] % 2 else "execute": command})
                answered[i] += 1
            connection.close()

        assert not run_clients(clients, client, 10)


@needs_sockets
def test_requests_are_answered_while_a_vcpu_waits_for_its_flash(tmp_path):
    # A vCPU that programs the flash waits for each write with the big lock held, serving the main context as it
    # does. Clients ask for everything at once, among it migrations to a destination that drops the connection:
    # none of it may run inside the vCPU's wait, where a migrate that cleans up after the last migration thread,
    # or a resize that waits for its disk, waits for the very thread that runs it.
    program = tmp_path / "flash_loop.bin"
    program.write_bytes(b"".join(word.to_bytes(4, "little") for word in (
        0xD2A08001,  # movz x1, #0x0400, lsl #16    the second flash bank
        0x52800802,  # movz w2, #0x40               word program
        0x52800003,  # movz w3, #0
        0xB9000022,  # 1: str w2, [x1]
        0xB9000023,  # str w3, [x1]
        0x11000463,  # add w3, w3, #1
        0x17FFFFFD,  # b 1b
    )))
    flash, scratch = tmp_path / "flash.img", tmp_path / "scratch.img"
    flash.write_bytes(b"")
    os.truncate(flash, 64 << 20)
    scratch.write_bytes(bytes(1 << 20))
    refusing = socket.socket(socket.AF_UNIX)
    refusing.bind(str(tmp_path / "refusing"))
    refusing.listen(64)

    def refuse():
        while True:
            try:
                refusing.accept()[0].close()
            except OSError:
                return

    threading.Thread(target=refuse, daemon=True).start()
    clients = 8
    monitors = [f"-chardev socket,id=m{i},path={tmp_path / f'm{i}'},server=on,wait=off -mon chardev=m{i},mode=control"
                for i in range(clients)]
    requests = [
        {"execute": "migrate", "arguments": {"uri": f"unix:{tmp_path / 'refusing'}"}},
        {"execute": "query-status"},
        {"execute": "query-migrate"},
        {"execute": "block_resize", "arguments": {"device": "scratch", "size": 1 << 20}},
        {"execute": "query-block"},
        {"execute": "human-monitor-command", "arguments": {"command-line": "info status"}},
        {"execute": "query-named-block-nodes"},
    ]
    with Vm(f"-M virt -cpu cortex-a57 -m 128M -nodefaults -drive if=pflash,unit=1,format=raw,file={flash} "
            f"-drive if=none,id=scratch,format=raw,file={scratch} "
            f"-device loader,file={program},addr=0x41000000,cpu-num=0", *monitors) as vm:
        def client(i, answered, go_on):
            connection = SocketClient(vm, tmp_path / f"m{i}")
            while go_on():
                connection.ask(requests[(i + answered[i]) % len(requests)])
                answered[i] += 1
            connection.close()

        failures = run_clients(clients, client, len(requests))
        refusing.shutdown(socket.SHUT_RDWR)  # ends the thread that waits in accept(), which a close leaves waiting
        refusing.close()
        assert not failures


def test_a_synchronous_migration_that_fails_says_so_on_its_monitor():
    # The migration that the command waits for fails after it has begun: the monitor that waits hears the error, and
    # not only standard error. The guest has enough RAM that its stream cannot fit in the pipe before `true` has gone:
    # a stream that fits is written whole and the migration rightly succeeds.
    result = run_zova("-M none -m 64 -nodefaults -display none -monitor stdio", input='migrate "exec:true"\nquit\n')
    assert "Error: Unable to write to command" in result.stdout, result.stdout + result.stderr


def test_guest_physical_addresses_to_host_addresses(launch):
    vm = launch("-M virt -m 64 -nodefaults -S")

    def human(line):
        return vm.zmp.human(line)

    virtual = human("gpa2hva 0x40000010")
    match = re.fullmatch(r"Host virtual address for 0x40000010 \((\S+)\) is 0x[0-9a-f]+\r?\n", virtual)
    assert match, virtual
    # The page map may hide frame numbers from an unprivileged process; either way the region is the one found.
    physical = human("gpa2hpa 0x40000010")
    assert (f"Host physical address for 0x40000010 ({match[1]}) is 0x" in physical
            or "the page map hides frame numbers" in physical), physical
    assert "Memory at address 0x9000000is not RAM" in human("gpa2hva 0x9000000")
    assert "No memory is mapped at address 0x100000000000" in human("gpa2hva 0x100000000000")
    assert "No memory is mapped at address 0x100000000000" in human("gpa2hpa 0x100000000000")
    # The region looked up and let go is still there to look up again.
    assert human("gpa2hva 0x40000010") == virtual


def test_memory_dumps_larger_than_a_command_can_show_are_refused_before_reading(launch):
    vm = launch("-M virt -m 64 -nodefaults -S")
    # The board's device tree sits at the start of RAM, and begins with its magic number.
    assert vm.zmp.human("xp/4xb 0x40000000").strip() == "0000000040000000: 0xd0 0x0d 0xfe 0xed"
    for line, expected in [
        # Counts whose dump would read every byte of RAM into one answer while the machine stands still.
        ("xp/100000000000xw 0x40000000", "Dump of 100000000000 units of 4 bytes refused: at most 16777216 bytes at once"),
        ("x/2097153xg 0x40000000", "Dump of 2097153 units of 8 bytes refused: at most 16777216 bytes at once"),
        ("x/9999999999i 0x40000000", "Dump of 9999999999 instructions refused: at most 1048576 at once"),
    ]:
        assert vm.zmp.human(line).strip() == expected, line


def test_the_cpu_topology_stays_as_the_accelerator_was_set_up_for():
    """Before the board is built the monitor may set machine properties, but the accelerator already has room for
    the CPUs of the command line only."""
    with Vm("-M virt -cpu cortex-a57 -m 128M -nodefaults -preconfig", zmp="stdio") as vm:
        with pytest.raises(ZmpError, match="The CPU topology can only be set before the accelerator is set up"):
            vm.zmp("zom-set", path="/machine", property="smp", value={"cpus": 4})
        vm.zmp("x-exit-preconfig")
        assert len(vm.zmp("query-cpus-fast")) == 1


def test_a_numa_node_refused_before_the_machine_is_built_leaves_nothing_behind():
    """A node whose memory backend does not exist is refused as a whole: its CPU stays free for another node, and
    the board is built from the nodes that were accepted."""
    with Vm("-M virt -cpu cortex-a57 -m 128M -nodefaults -preconfig", zmp="stdio") as vm:
        with pytest.raises(ZmpError, match="memdev=nosuch is ambiguous"):
            vm.zmp("set-numa-node", type="node", nodeid=1, cpus=[0], memdev="nosuch")
        vm.zmp("object-add", {"zom-type": "memory-backend-ram", "id": "m0", "size": 128 << 20})
        vm.zmp("set-numa-node", type="node", nodeid=0, cpus=[0], memdev="m0")
        vm.zmp("x-exit-preconfig")
        assert vm.zmp.human("info numa") == "1 nodes\nnode 0 cpus: 0\nnode 0 size: 128 MB\nnode 0 plugged: 0 MB\n"
