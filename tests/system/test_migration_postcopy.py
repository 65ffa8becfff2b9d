"""Postcopy: a running Debian guest moves before all of its memory has, and pulls the rest on demand; a broken
postcopy recovers on a new connection; and a background snapshot saves memory while the guest goes on."""

import json
import os
import shlex
import socket
import struct
import sys
from pathlib import Path

import pytest

from harness.channels import ZmpError
from harness.guests import LinuxVm, guest_image
from harness.ports import INCOMING, incoming_uri
from harness.vm import Vm
from harness.waiting import wait_until

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_migration import FILL, LOOP, VIRT, check_console, wait_status  # noqa: E402


@pytest.fixture(scope="module")
def image():
    return guest_image()


def capabilities(vm, *names):
    vm.zmp("migrate-set-capabilities", capabilities=[{"capability": name, "state": True} for name in names])


def resident_kib(vm):
    """The resident memory of `vm`'s process, in KiB."""
    status = Path(f"/proc/{vm.process.pid}/status").read_text()
    return int(next(line for line in status.splitlines() if line.startswith("VmRSS:")).split()[1])


def answer(vm, command):
    """What `command` prints, without the lines of the checks that the guest keeps printing on the same console."""
    return "\n".join(line for line in vm.run(command).splitlines() if line != "check-ok")


def start_guest(image, *extra):
    source = LinuxVm(VIRT, *extra, image=image)
    source.run(FILL)
    source.serial.send(LOOP.format("/dev/ttyAMA0") + "\n")
    check_console(source)
    return source


def destination_for(image, *extra):
    """A destination with postcopy and the capabilities `extra`, listening on a port that the kernel picked: the
    Vm and the URI to migrate to."""
    destination = LinuxVm(VIRT, "-incoming defer", image=image, boot=False)
    try:
        capabilities(destination, "postcopy-ram", *extra)
        destination.zmp("migrate-incoming", uri=INCOMING)
        return destination, incoming_uri(destination)
    except BaseException:
        destination.close()
        raise


def wait_running(vm, timeout=40):
    wait_until(lambda: vm.zmp("query-status")["status"] == "running", lambda: vm.output, timeout=timeout, interval=0.1)


def switch_to_postcopy(source, uri, postcopy_bandwidth=8 << 20, extra=()):
    capabilities(source, "postcopy-ram", *extra)
    # Slow enough that precopy could not end by itself before the switch.
    source.zmp("migrate-set-parameters", max_bandwidth=4 << 20, max_postcopy_bandwidth=postcopy_bandwidth)
    source.zmp("migrate", uri=uri)
    wait_status(source, {"active"})
    source.zmp("migrate-start-postcopy")
    return wait_status(source, {"postcopy-active", "completed", "failed"})


# With release-ram the source gives each page back to the host once it is sent.
@pytest.mark.parametrize("extra", [(), ("postcopy-preempt",), ("release-ram",)], ids=["one-channel", "preempt", "release-ram"])
def test_a_running_guest_moves_in_postcopy(image, extra):
    trace = ("-trace 'enable=postcopy_preempt_*'",) if "postcopy-preempt" in extra else ()
    with start_guest(image, *trace) as source:
        resident_before = resident_kib(source)
        destination, uri = destination_for(image, "postcopy-blocktime", *extra)
        with destination:
            assert switch_to_postcopy(source, uri, extra=extra)["status"] in {"postcopy-active", "completed"}, \
                source.output
            # The guest runs on the destination while pages still come.
            wait_running(destination)
            info = wait_status(source, {"completed", "failed"}, timeout=120)
            assert info["status"] == "completed", (info, source.output, destination.output)
            assert info["ram"]["postcopy-requests"] > 0
            incoming = wait_status(destination, {"completed", "failed"})
            assert incoming["status"] == "completed"
            # One vCPU, which waited for its pages.
            assert len(incoming["postcopy-vcpu-blocktime"]) == 1 and "postcopy-blocktime" in incoming, incoming
            check_console(destination)
            assert source.zmp("query-status")["status"] == "postmigrate"
            if "postcopy-preempt" in extra:
                # The pages the destination asked for went on the preemption channel, the rest on the main one.
                assert "postcopy_preempt_switch_channel 1" in source.output, source.output[-3000:]
                assert "postcopy_preempt_send_host_page ramblock mach-virt.ram" in source.output
            if "release-ram" in extra:
                # Most of the guest's memory went in postcopy, and each page of it back to the host once sent.
                assert resident_kib(source) < resident_before - 32 * 1024, (resident_before, resident_kib(source))


def test_an_interrupted_postcopy_recovers(image):
    with start_guest(image, "-trace 'enable=postcopy_pause_*'") as source:
        destination, first = destination_for(image)
        with destination:
            assert switch_to_postcopy(source, first, postcopy_bandwidth=1 << 20)["status"] == "postcopy-active", (
                source.output, destination.output)
            # Until the destination runs, its guest needs the package whole: only then can a break be survived.
            wait_running(destination)
            with pytest.raises(ZmpError, match="Cannot resume if there is no paused migration"):
                source.zmp("migrate", uri=first, resume=True)
            with pytest.raises(ZmpError, match="Migrate recover can only be run when postcopy is paused."):
                destination.zmp("migrate-recover", uri=INCOMING)
            source.zmp("migrate-pause")
            assert wait_status(source, {"postcopy-paused"})["status"] == "postcopy-paused"
            assert wait_status(destination, {"postcopy-paused"})["status"] == "postcopy-paused"
            # The destination listens again, on a new port that the kernel picks.
            destination.zmp("migrate-recover", uri=INCOMING)
            second = incoming_uri(destination)
            source.zmp("migrate-set-parameters", max_postcopy_bandwidth=0)
            source.zmp("migrate", uri=second, resume=True)
            info = wait_status(source, {"completed", "failed"}, timeout=120)
            assert info["status"] == "completed", (info, source.output, destination.output)
            assert wait_status(destination, {"completed", "failed"})["status"] == "completed"
            check_console(destination)
            assert answer(destination, "sha256sum -cs /root/mem.sum && echo same") == "same"
            # The return path waited for the new connection too, and went on over it.
            # An event without arguments is its name alone on its line.
            lines = source.output.splitlines()
            assert "postcopy_pause_return_path" in lines and "postcopy_pause_return_path_continued" in lines
            # Each side says why it paused, once: the resumed migration that completed reports no error at its end.
            pause = "zova: Detected IO failure for postcopy. Migration paused."
            assert lines.count("zova: Stream shut down by migrate-pause") == 1, source.output[-3000:]
            # The return path's trace lines come from a thread of their own, and may fall between the two messages.
            messages = [line for line in lines if line.startswith("zova: ")]
            assert messages[messages.index("zova: Stream shut down by migrate-pause") + 1] == pause, messages
            assert f"\n{pause}\n" in destination.output and "Input/output error" not in destination.output


def test_migrate_pause_outside_postcopy_is_refused():
    with Vm(VIRT, "-incoming defer") as vm:
        assert vm.zmp.human("migrate_recover tcp:127.0.0.1:0") == \
            "Error: Migrate recover can only be run when postcopy is paused.\n"
    with Vm(VIRT, "-S") as vm:
        with pytest.raises(ZmpError, match="migrate-pause is currently only supported during postcopy-active state"):
            vm.zmp("migrate-pause")
        assert "Error: migrate-pause is currently only supported" in vm.zmp.human("migrate_pause")
        with pytest.raises(ZmpError, match="Background-snapshot is not compatible with postcopy-ram"):
            capabilities(vm, "background-snapshot", "postcopy-ram")
        with pytest.raises(ZmpError, match="Postcopy must be started after migration has been started"):
            capabilities(vm, "postcopy-ram")
            vm.zmp("migrate-start-postcopy")


def stream_header(tmp_path):
    """The start of a stream of a stopped machine: the header and its configuration, up to its first section."""
    stream = tmp_path / "stream"
    with Vm(VIRT, "-S -nodefaults") as source:
        source.zmp("migrate", uri=f"exec:cat > {stream}.part && mv {stream}.part {stream}")
        assert wait_status(source, {"completed", "failed"})["status"] == "completed"
    wait_until(stream.exists, "the stream was never written", timeout=20)
    data = stream.read_bytes()
    # The configuration ends with the subsection of the target's page size: its name, version and value.
    name = b"configuration/target-page-bits"
    end = data.index(name) + len(name) + 4 + 4
    assert data[end] == 0x01, data[:end + 1]  # A section starts.
    return data[:end]


def command(code, payload=b""):
    return struct.pack(">BHH", 0x08, code, len(payload)) + payload


# Postcopy without RAM: the advice, then the package with the listen and run commands, after which the listen thread
# reads the rest of the stream, which never comes.
OPEN_RETURN_PATH, POSTCOPY_ADVISE, POSTCOPY_LISTEN, POSTCOPY_RUN, POSTCOPY_RAM_DISCARD, PACKAGED = 1, 3, 4, 5, 6, 7
PACKAGE = command(POSTCOPY_LISTEN) + command(POSTCOPY_RUN)
INTO_POSTCOPY = command(POSTCOPY_ADVISE) + command(PACKAGED, struct.pack(">I", len(PACKAGE))) + PACKAGE


@pytest.mark.parametrize("end, cause", [
    ("peer", "Unexpected end-of-file before all data were read"),
    ("migrate-pause", "Stream shut down by migrate-pause"),
])
def test_a_postcopy_load_that_fails_says_why(tmp_path, end, cause):
    header = stream_header(tmp_path)
    with Vm(VIRT, "-S -nodefaults -incoming defer") as destination:
        destination.zmp("migrate-incoming", uri=INCOMING)
        host, port = incoming_uri(destination).split(":")[1:]
        with socket.create_connection((host, int(port))) as peer:
            peer.sendall(header + INTO_POSTCOPY)
            wait_status(destination, {"postcopy-active"})
            if end == "peer":
                peer.shutdown(socket.SHUT_WR)
            else:
                # The destination may end before it answers.
                destination.zmp.send(json.dumps({"execute": "migrate-pause"}) + "\n")
            assert destination.wait() == 1
        # The loss of the stream is fatal without postcopy of RAM, which alone can wait for a new connection.
        assert f"zova: postcopy_ram_listen_thread: loadvm failed: -5 ({cause})\n" in destination.output, \
            destination.output[-2000:]


def test_a_stream_that_discards_for_postcopy_but_never_listens_fails(tmp_path):
    header = stream_header(tmp_path)
    name = b"mach-virt.ram"
    discard = command(POSTCOPY_RAM_DISCARD, bytes([0, len(name)]) + name + b"\x00" + struct.pack(">QQ", 0, 1 << 20))
    with Vm(VIRT, "-S -nodefaults -incoming defer") as destination:
        destination.zmp("migrate-incoming", uri=INCOMING)
        host, port = incoming_uri(destination).split(":")[1:]
        with socket.create_connection((host, int(port))) as peer:
            # The advice and a discard, then the end of the stream: no listen thread will ever finish the migration.
            peer.sendall(header + command(POSTCOPY_ADVISE) + discard + b"\x00")
            peer.shutdown(socket.SHUT_WR)
            assert destination.wait() == 1, destination.output
        assert "ended after postcopy discards without listening for postcopy" in destination.output, \
            destination.output[-2000:]


def test_a_package_that_listens_but_never_runs_fails(tmp_path):
    header = stream_header(tmp_path)
    package = command(POSTCOPY_LISTEN) + b"\x00"
    with Vm(VIRT, "-S -nodefaults -incoming defer") as destination:
        capabilities(destination, "events")
        destination.zmp("migrate-incoming", uri=INCOMING)
        host, port = incoming_uri(destination).split(":")[1:]
        with socket.create_connection((host, int(port))) as peer:
            # The listen thread finds the end of the stream; the guest was never told to run.
            peer.sendall(header + command(POSTCOPY_ADVISE) + command(PACKAGED, struct.pack(">I", len(package))) +
                         package + b"\x00")
            peer.shutdown(socket.SHUT_WR)
            assert destination.wait(timeout=30) == 1, destination.output[-2000:]
        assert "postcopy listening began without a run command" in destination.output, destination.output[-2000:]
        assert "load of migration failed" in destination.output, destination.output[-2000:]
        # The listen thread had the migration in postcopy, and it fails from there.
        destination.zmp.wait_event("MIGRATION", status="postcopy-active")
        destination.zmp.wait_event("MIGRATION", status="failed")


def test_a_background_snapshot_holds_memory_as_it_was(image, tmp_path):
    stream = tmp_path / "stream"
    with start_guest(image) as source:
        capabilities(source, "background-snapshot")
        source.zmp("migrate", uri=f"exec:cat > {stream}.part && mv {stream}.part {stream}")
        info = wait_status(source, {"completed", "failed"}, timeout=120)
        assert info["status"] == "completed", (info, source.output)
        # The guest went on during the snapshot, and goes on after it.
        assert source.zmp("query-status")["status"] == "running"
        check_console(source)
    wait_until(stream.exists, "the stream was never written", timeout=20, interval=0.1)
    incoming = f"exec:cat {stream}"
    with LinuxVm(VIRT, f"-incoming {shlex.quote(incoming)}", image=image, boot=False) as restored:
        assert wait_status(restored, {"completed", "failed"})["status"] == "completed", restored.output
        check_console(restored)


def test_a_background_snapshot_of_a_machine_not_yet_started(tmp_path):
    """A machine held at start-up is stopped already: the snapshot takes it as it is."""
    stream = tmp_path / "stream"
    with Vm(VIRT, "-S -nodefaults") as vm:
        capabilities(vm, "background-snapshot")
        vm.zmp("migrate", uri=f"exec:cat > {stream}")
        info = wait_status(vm, {"completed", "failed"})
        assert info["status"] == "completed", (info, vm.output)


def export_disk(disk, sock):
    """A second zova that serves `disk` as a vhost-user disk on `sock`."""
    vm = Vm("-M none", f"-blockdev driver=file,node-name=disk,filename={disk}", zmp="stdio")
    try:
        vm.zmp("block-export-add", type="vhost-user-blk", id="e0", node_name="disk", writable=True,
               addr={"type": "unix", "path": str(sock)})
    except BaseException:
        vm.close()
        raise
    return vm


def test_a_vhost_user_disk_moves_in_postcopy(tmp_path):
    """The destination's disk server maps guest memory itself; its faults on pages that have not come yet are
    served by postcopy like the guest's own."""
    image = guest_image(modules=["virtio_pci", "virtio_blk"])
    disk = tmp_path / "disk.img"
    disk.write_bytes(bytes(8 << 20))
    memory = "-object memory-backend-memfd,id=mem,size=256M,share=on -machine memory-backend=mem"
    uri = f"unix:{tmp_path / 'migration'}"
    servers = [export_disk(disk, tmp_path / f"export{i}.sock") for i in range(2)]
    try:
        def drive(i):
            return (f"-chardev socket,id=c0,path={tmp_path / f'export{i}.sock'},reconnect=1",
                    "-device vhost-user-blk-pci,chardev=c0,num-queues=1")
        with LinuxVm(VIRT, memory, *drive(0), image=image) as source:
            source.run(FILL)
            source.run("dd if=/dev/urandom of=/dev/vda bs=1M count=4 oflag=direct 2>/dev/null")
            written = source.run("dd if=/dev/vda bs=1M count=4 iflag=direct 2>/dev/null | sha256sum")
            source.serial.send(LOOP.format("/dev/ttyAMA0") + "\n")
            check_console(source)
            destination = LinuxVm(VIRT, memory, *drive(1), "-incoming defer", "-trace 'enable=vhost_user_postcopy*'",
                                  image=image, boot=False)
            with destination:
                capabilities(destination, "postcopy-ram")
                destination.zmp("migrate-incoming", uri=uri)
                assert switch_to_postcopy(source, uri)["status"] in {"postcopy-active", "completed"}, source.output
                info = wait_status(source, {"completed", "failed"}, timeout=120)
                assert info["status"] == "completed", (info, source.output, destination.output)
                assert wait_status(destination, {"completed", "failed"})["status"] == "completed"
                check_console(destination)
                assert answer(destination, "dd if=/dev/vda bs=1M count=4 iflag=direct 2>/dev/null | sha256sum") == written
                # The disk server took part: it listened, and postcopy ended for it too.
                assert "vhost_user_postcopy_listen" in destination.output
                assert "vhost_user_postcopy_end_exit" in destination.output, destination.output[-3000:]
    finally:
        for server in servers:
            server.close()


def test_a_cancelled_background_snapshot_leaves_the_guest_writing(image, tmp_path):
    with start_guest(image) as source, socket.socket(socket.AF_UNIX) as peer:
        # The peer never reads, so the snapshot stalls with guest memory still write-protected.
        peer.bind(str(tmp_path / "stalled"))
        peer.listen(1)
        capabilities(source, "background-snapshot")
        source.zmp("migrate", uri=f"unix:{tmp_path / 'stalled'}")
        wait_status(source, {"active"})
        source.zmp("migrate_cancel")
        assert wait_status(source, {"cancelled", "failed"})["status"] == "cancelled"
        assert source.zmp("query-status")["status"] == "running"
        check_console(source)


def postcopy_of_ram(header):
    """A return path, over which the destination asks for the pages it misses, and the advice of postcopy of RAM,
    which gives the page sizes of the source: the host's, as the destination's blocks have them, and the target's,
    which the header's configuration ends with."""
    target_page = 1 << struct.unpack(">I", header[-4:])[0]
    package = command(POSTCOPY_LISTEN) + command(POSTCOPY_RUN)
    return (command(OPEN_RETURN_PATH) +
            command(POSTCOPY_ADVISE, struct.pack(">QQ", os.sysconf("SC_PAGE_SIZE"), target_page)) +
            command(PACKAGED, struct.pack(">I", len(package))) + package)


def postcopy_destination(*extra, monitor=None):
    """A destination of postcopy of RAM, and the connection of its source, which has sent nothing yet. With
    `monitor`, a further protocol monitor listens on that socket."""
    more = (f"-chardev socket,id=oob,path={monitor},server=on,wait=off -mon chardev=oob,mode=control",) if monitor \
        else ()
    destination = Vm(VIRT, "-nodefaults -incoming defer", *more, *extra)
    try:
        capabilities(destination, "postcopy-ram")
        destination.zmp("migrate-incoming", uri=INCOMING)
        host, port = incoming_uri(destination).split(":")[1:]
        return destination, socket.create_connection((host, int(port)))
    except BaseException:
        destination.close()
        raise


def test_migrate_pause_meets_the_pause_of_a_lost_stream(tmp_path):
    """The listen thread closes the stream that it lost as it pauses, while out-of-band pauses shut it down."""
    header = stream_header(tmp_path)
    stream = header + postcopy_of_ram(header)
    pauses = "".join(json.dumps({"exec-oob": "migrate-pause", "id": i}) + "\n" for i in range(40)).encode()
    for round in range(40):
        monitor = tmp_path / f"oob{round}"
        destination, peer = postcopy_destination("-S", monitor=monitor)
        with destination, peer:
            with OutOfBandClient(destination, monitor) as client:
                peer.sendall(stream)
                wait_status(destination, {"postcopy-active"})
                # The peer goes as the pauses come, so that one of them finds the stream lost, or being closed.
                peer.shutdown(socket.SHUT_WR)
                client.connection.sendall(pauses)
                replies = client.replies(40)
            assert wait_status(destination, {"postcopy-paused"})["status"] == "postcopy-paused"
            for reply in replies:
                assert "return" in reply or reply["error"]["desc"] in {
                    "Failed to pause destination migration",
                    "migrate-pause is currently only supported during postcopy-active state"}, reply
            # The state changes before the pause is told.
            wait_until(lambda: "Detected IO failure for postcopy. Migration paused." in destination.output,
                       lambda: destination.output[-2000:], pids=[destination.process.pid])


def test_a_recovering_destination_lists_only_the_address_it_listens_on(tmp_path):
    header = stream_header(tmp_path)
    destination, peer = postcopy_destination("-S")
    with destination, peer:
        first = destination.zmp("query-migrate")["socket-address"]
        peer.sendall(header + postcopy_of_ram(header))
        wait_status(destination, {"postcopy-active"})
        peer.shutdown(socket.SHUT_WR)
        assert wait_status(destination, {"postcopy-paused"})["status"] == "postcopy-paused"
        destination.zmp("migrate-recover", uri=INCOMING)
        second = destination.zmp("query-migrate")["socket-address"]
        assert len(first) == 1 and len(second) == 1 and second != first, (first, second)


class OutOfBandClient:
    """A client of `vm`'s monitor on `path`, which asked for out-of-band execution."""

    def __init__(self, vm, path):
        self.vm = vm
        self.connection = socket.socket(socket.AF_UNIX)
        wait_until(lambda: self.connection.connect_ex(str(path)) == 0, f"{path} took no connection",
                   pids=[vm.process.pid])
        self.reader = self.connection.makefile("rb")
        json.loads(self.reader.readline())
        self.connection.sendall(b'{"execute": "zmp_capabilities", "arguments": {"enable": ["oob"]}}\n')
        assert json.loads(self.reader.readline()) == {"return": {}}

    def replies(self, count):
        """The next `count` replies, past the events."""
        replies = []
        while len(replies) < count:
            line = self.reader.readline()
            assert line, self.vm.output[-2000:]
            message = json.loads(line)
            if "event" not in message:
                replies.append(message)
        return replies

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.reader.close()
        self.connection.close()


@pytest.mark.parametrize("end", ["signal", "quit"])
def test_a_paused_destination_ends_while_its_vcpu_waits_for_a_page(tmp_path, end):
    """The guest runs on the destination with none of its memory, so its vCPU waits for its first page, which
    never comes: a signal or quit ends the process all the same, and cleanly."""
    header = stream_header(tmp_path)
    destination, peer = postcopy_destination("-trace 'enable=postcopy_ram_fault_thread_request'")
    with destination, peer:
        peer.sendall(header + postcopy_of_ram(header))
        wait_until(lambda: "postcopy_ram_fault_thread_request" in destination.output, lambda: destination.output,
                   timeout=40, interval=0.1)
        peer.shutdown(socket.SHUT_WR)
        assert wait_status(destination, {"postcopy-paused"})["status"] == "postcopy-paused"
        if end == "signal":
            destination.process.terminate()
        else:
            destination.zmp.send(json.dumps({"execute": "quit"}) + "\n")
        assert destination.wait() == 0, destination.output[-2000:]
