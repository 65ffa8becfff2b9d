"""A running Debian guest moves with each way of sending its RAM: differences to pages sent before, compressed pages
and pages over extra channels; the counters show what was used, and damaged streams of each kind fail the load."""

import json
import os
import re
import shlex
import socket
import struct
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "unit" / "host" / "block"))
import zcow2_image  # noqa: E402
from harness.guests import LinuxVm, guest_image  # noqa: E402
from harness.patience import Patience  # noqa: E402
from harness.ports import INCOMING, incoming_uri  # noqa: E402
from harness.channels import ZmpError  # noqa: E402
from harness.vm import Vm  # noqa: E402
from harness.waiting import accept, receive, stop_serving, wait_until
from test_migration import LOOP, FILL, VIRT, check_console, wait_status  # noqa: E402


# Keeps writing memory all the time, so that no pass of the migration finds nothing dirty: whole new pages of
# random data, and one page rewritten in place with a counter, which changes a few bytes of it each time (the page
# that XBZRLE must find in its cache and send as a difference, however few passes there are).
DIRTY = ("(while :; do dd if=/dev/urandom of=/root/dirty bs=256k count=1 2>/dev/null; done &); "
         "(sh -c 'i=0; while :; do i=$((i+1)); echo $i 1<> /root/count; done' &)")


@pytest.fixture(scope="module")
def image():
    return guest_image()


def capabilities(vm, *names):
    vm.zmp("migrate-set-capabilities", capabilities=[{"capability": name, "state": True} for name in names])


CASES = {
    # The guest keeps dirtying pages, and with 1 ms of downtime allowed the passes go on until the way under test
    # has been used; pages sent in the second pass are cached, so the third sends them as differences.
    "xbzrle": (["xbzrle"], {"xbzrle-cache-size": 256 << 20}, lambda i: i["xbzrle-cache"]["pages"] > 0),
    "compress": (["compress"], {"compress-threads": 2}, lambda i: i["compression"]["pages"] > 0),
    "multifd-tcp": (["multifd"], {"multifd-channels": 3}, lambda i: i["ram"]["multifd-bytes"] > 8 << 20),
    "multifd-unix": (["multifd"], {"multifd-channels": 2}, lambda i: i["ram"]["multifd-bytes"] > 8 << 20),
    "multifd-zero-copy-tcp": (["multifd", "zero-copy-send"], {"multifd-channels": 2},
                              lambda i: i["ram"]["multifd-bytes"] > 8 << 20),
    # The destination refuses packets of another method, so a completed migration went through zlib.
    "multifd-zlib": (["multifd"], {"multifd-channels": 2, "multifd-compression": "zlib"},
                     lambda i: i["ram"]["multifd-bytes"] > 8 << 20),
}


def finish_once_used(vm, working, timeout=120):
    """Waits until the way of sending under test has been used, then lets the migration converge: the guest goes on
    dirtying memory faster than the bandwidth allows, so with the 1 ms of downtime it would never end. Returns the
    final state. The time counts as that of every zova that the test runs: the destination's pace is the
    migration's too."""
    patience = Patience(timeout)
    info = {}
    while not (patience.remaining() <= 0 and patience.expired()):
        info = vm.zmp("query-migrate")
        try:
            if info.get("status") not in ("setup", "active") or working(info):
                break
        except KeyError:
            pass
        time.sleep(0.1)
    vm.zmp("migrate-set-parameters", downtime_limit=2000)
    return wait_status(vm, {"completed", "failed"}, timeout=max(1, timeout - patience.progress) + 60)


@pytest.mark.parametrize("case", CASES)
def test_running_guest_moves_with_each_way_of_sending_ram(image, tmp_path, case):
    caps, params, working = CASES[case]
    # Over TCP the destination listens on a port that the kernel picks, and tells which.
    incoming = INCOMING if case.endswith("tcp") else f"unix:{tmp_path / 'migration'}"
    with LinuxVm(VIRT, image=image) as source:
        source.run(FILL)
        source.run(DIRTY)
        source.serial.send(LOOP.format("/dev/ttyAMA0") + "\n")
        check_console(source)
        destination = LinuxVm(VIRT, f"-incoming {shlex.quote(incoming)}", image=image, boot=False)
        with destination:
            uri = incoming_uri(destination) if incoming == INCOMING else incoming
            for vm in (source, destination):
                capabilities(vm, *caps)
                vm.zmp("migrate-set-parameters", **{k.replace("-", "_"): v for k, v in params.items()})
            source.zmp("migrate-set-parameters", downtime_limit=1, max_bandwidth=32 << 20)
            source.zmp("migrate", uri=uri)
            if case == "compress":
                # The workers are counted when the migration begins: more of them later change nothing now.
                wait_status(source, {"active"})
                for vm in (source, destination):
                    vm.zmp("migrate-set-parameters", compress_threads=16, decompress_threads=16)
            info = finish_once_used(source, working)
            # A failure shows how far the destination came, which its output may not yet say.
            assert info["status"] == "completed", (info, destination.zmp("query-migrate"), source.output,
                                                   destination.output)
            assert working(info), (info.get("xbzrle-cache"), info.get("compression"), info["ram"])
            ram = info["ram"]
            # Every byte sent was sent while the guest ran, or while it was stopped at the end.
            assert ram["precopy-bytes"] > 0 and ram["postcopy-bytes"] == 0, ram
            assert ram["precopy-bytes"] + ram["downtime-bytes"] == ram["transferred"], ram
            assert wait_status(destination, {"completed", "failed"})["status"] == "completed", destination.output
            check_console(destination)
            human = source.zmp.human("info migrate")
            assert ("xbzrle pages:" in human) == (case == "xbzrle")
            assert ("compression pages:" in human) == (case == "compress")


def wait_measured(vm, timeout=30):
    return wait_until(lambda: (info := vm.zmp("query-dirty-rate"))["status"] == "measured" and info,
                      lambda: vm.zmp("query-dirty-rate"), timeout, interval=0.1)


def test_dirty_rate_of_a_guest_that_writes_memory(image):
    with LinuxVm(VIRT, image=image) as vm:
        info = vm.zmp.human("info dirty_rate")
        assert info.startswith("Status: unstarted\n") and info.endswith("Dirty rate: (not ready)\n"), info
        # A guest writing a buffer of 64 MiB over and over, with new bytes each time, changes every sampled page
        # of it (the same bytes again would leave a reused page's contents as they were); measuring starts once it
        # writes.
        vm.run("(while :; do dd if=/dev/urandom of=/root/fill bs=1M count=64 2>/dev/null; rm /root/fill; done &)")
        vm.run("while [ ! -s /root/fill ]; do sleep 0.1; done")
        # Long enough that the second request comes in while the first still measures, on a busy host too.
        vm.zmp("calc-dirty-rate", calc_time=4, sample_pages=16384)
        # The measuring thread marks itself as measuring once it has started.
        wait_until(lambda: vm.zmp("query-dirty-rate")["status"] != "unstarted", timeout=30)
        with pytest.raises(ZmpError, match="the dirty rate is already being measured."):
            vm.zmp("calc-dirty-rate", calc_time=1)
        info = wait_measured(vm)
        assert (info["mode"], info["calc-time"], info["sample-pages"]) == ("page-sampling", 4, 16384)
        assert info["dirty-rate"] > 0, info
        human = vm.zmp.human("info dirty_rate")
        assert "Mode: page-sampling\n" in human and f"Dirty rate: {info['dirty-rate']} (MB/s)\n" in human

        # Only what device bitmaps report counts in this mode, and nothing here has one.
        vm.zmp("calc-dirty-rate", calc_time=1, mode="dirty-bitmap")
        info = wait_measured(vm)
        assert (info["mode"], info["dirty-rate"], info["sample-pages"]) == ("dirty-bitmap", 0, 0)

        starts = vm.zmp.human("calc_dirty_rate 1 128")
        assert starts == ("Starting dirty rate measurement with period 1 seconds\n"
                          "[Please use 'info dirty_rate' to check results]\n")
        assert wait_measured(vm)["sample-pages"] == 128


def test_dirty_rate_and_dirty_limit_refuse_what_cannot_be(image):
    with Vm(VIRT, "-S") as vm:
        for args, message in [
            ({"calc_time": 0}, r"calc-time is out of range\[1, 60\]."),
            ({"calc_time": 61}, r"calc-time is out of range\[1, 60\]."),
            ({"calc_time": 1, "sample_pages": 127}, r"sample-pages is out of range\[128, 16384\]."),
            ({"calc_time": 1, "sample_pages": 128, "mode": "dirty-bitmap"},
             "either sample-pages or dirty-ring can be specified."),
            ({"calc_time": 1, "mode": "dirty-ring"}, "mode dirty-ring is not enabled, use other method instead."),
        ]:
            with pytest.raises(ZmpError, match=message):
                vm.zmp("calc-dirty-rate", **args)
        assert vm.zmp("query-dirty-rate")["status"] == "unstarted"
        assert vm.zmp.human("calc_dirty_rate 0") == "Incorrect period length specified!\n"
        assert vm.zmp.human("calc_dirty_rate -r -b 1") == "Either dirty ring or dirty bitmap can be specified!\n"
        assert "Error: mode dirty-ring is not enabled" in vm.zmp.human("calc_dirty_rate -r 1")

        refusal = "dirty page limit feature requires KVM with accelerator property 'dirty-ring-size' set'"
        for args in ({"dirty_rate": 100}, {"dirty_rate": 100, "cpu_index": 0}):
            with pytest.raises(ZmpError, match=refusal):
                vm.zmp("set-vcpu-dirty-limit", **args)
        assert vm.zmp("query-vcpu-dirty-limit") == []
        vm.zmp("cancel-vcpu-dirty-limit")
        assert vm.zmp.human("set_vcpu_dirty_limit 100") == f"Error: {refusal}\n"
        hint = "[Please use 'info vcpu_dirty_limit' to query dirty limit for virtual CPU]\n"
        assert vm.zmp.human("cancel_vcpu_dirty_limit") == hint
        assert vm.zmp.human("cancel_vcpu_dirty_limit 0") == hint
        assert vm.zmp.human("info vcpu_dirty_limit") == "Dirty page limit not enabled!\n"


def load_outcome(stream, caps):
    """Loads a stream file with the capabilities on; returns the exit status, or None when the load completed."""
    with Vm(VIRT, "-S -incoming defer") as vm:
        capabilities(vm, *caps)
        vm.zmp("migrate-incoming", uri=f"exec:cat {stream}")
        last = {}

        def outcome():
            if vm.process.poll() is not None:
                return vm.process.returncode, vm.output
            try:
                last["answer"] = vm.zmp("query-migrate")
                if last["answer"].get("status") == "completed":
                    return None, vm.output
            except (AssertionError, ConnectionError, OSError, ZmpError):
                pass
            return None

        # A load that neither ends nor fails is reported with what zova's threads were doing then, so that a hang
        # can be told from a host that gave it too little time.
        return wait_until(outcome, lambda: vm.stalled(f"the load neither ended nor failed; query-migrate said last "
                                                      f"{last.get('answer')}"), timeout=60, interval=0.05)


@pytest.mark.parametrize("case", ["xbzrle", "compress"])
def test_damaged_streams_of_each_way_fail_the_load(image, tmp_path, case):
    caps, params, working = CASES[case]
    stream = tmp_path / "stream"
    with LinuxVm(VIRT, image=image) as source:
        source.run(FILL)
        source.run(DIRTY)
        capabilities(source, *caps)
        source.zmp("migrate-set-parameters", max_bandwidth=32 << 20,
                   **{k.replace("-", "_"): v for k, v in params.items()})
        # A guest that a busy host holds back can stop dirtying pages for a moment, and the migration then ends
        # before the way under test was used; the guest runs on and the stream is made again.
        for _ in range(3):
            stream.unlink(missing_ok=True)
            source.zmp("migrate-set-parameters", downtime_limit=1)
            source.zmp("migrate", uri=f"exec:cat > {stream}.part && mv {stream}.part {stream}")
            info = finish_once_used(source, working)
            if info["status"] == "completed":
                wait_until(stream.exists, "the stream was never written", timeout=20)
            if info["status"] != "completed" or working(info):
                break
            source.zmp("cont")
        assert info["status"] == "completed" and working(info), (info["ram"], info.get("xbzrle-cache"),
                                                                 info.get("compression"))
    whole = stream.read_bytes()
    assert load_outcome(stream, caps)[0] is None, "the stream as it was made loads"
    damaged = tmp_path / "damaged"
    for fraction in (0.5, 0.9, 0.99, 0.999):
        damaged.write_bytes(whole[:int(len(whole) * fraction)])
        status, output = load_outcome(damaged, caps)
        assert status == 1 and "load of migration failed" in output, (fraction, status, output[-2000:])
    # Bytes changed all over the part of the stream sent after the first pass: the load may fail or not, but
    # nothing is written outside the pages, and the process never crashes.
    for position in range(len(whole) * 8 // 10, len(whole) - 16, len(whole) // 60):
        data = bytearray(whole)
        data[position:position + 4] = b"\xff\x7f\x80\x01"
        damaged.write_bytes(data)
        status, output = load_outcome(damaged, caps)
        assert status in (None, 1), (position, status, output[-2000:])


def test_multifd_refuses_strange_channels_and_fails_when_the_source_dies(image, tmp_path):
    uri = f"unix:{tmp_path / 'migration'}"
    with LinuxVm(VIRT, image=image) as source:
        source.run(FILL)
        capabilities(source, "multifd")
        # A destination of another VM refuses the channels.
        with Vm(VIRT, "-S -uuid 11111111-2222-3333-4444-555555555555 -incoming defer") as destination:
            capabilities(destination, "multifd")
            destination.zmp("migrate-incoming", uri=uri)
            source.zmp("migrate", uri=uri)
            assert wait_status(source, {"completed", "failed"})["status"] == "failed"
            assert destination.wait() == 1
            assert "multifd: received uuid '00000000-0000-0000-0000-000000000000' and expected uuid " \
                   "'11111111-2222-3333-4444-555555555555' for channel" in destination.output
        assert source.zmp("query-status")["status"] == "running"

        # The source goes away in the middle: the destination fails its load instead of waiting for ever.
        with Vm(VIRT, "-S -incoming defer") as destination:
            capabilities(destination, "multifd")
            destination.zmp("migrate-incoming", uri=uri)
            source.zmp("migrate-set-parameters", max_bandwidth=4 << 20)
            source.zmp("migrate", uri=uri)
            wait_until(lambda: source.zmp("query-migrate").get("ram", {}).get("multifd-bytes", 0) >= 4 << 20,
                       timeout=30, interval=0.1)
            # The channels are counted when the migration begins: more of them later change nothing now, however
            # many batches go out after the change.
            source.zmp("migrate-set-parameters", multifd_channels=16)
            sent = source.zmp("query-migrate")["ram"]["multifd-bytes"]
            wait_until(lambda: source.zmp("query-migrate")["ram"]["multifd-bytes"] >= sent + (4 << 20), timeout=30,
                       interval=0.1)
            assert source.zmp("query-migrate")["status"] == "active"
            source.kill()
            assert destination.wait() == 1
            assert "load of migration failed" in destination.output


def test_a_migration_whose_channels_are_still_connecting_ends_when_cancelled(tmp_path):
    # A listener with no room for a connection that it has not accepted holds each connect until it accepts it: the
    # main channel and one multifd channel are accepted, and the migration thread waits for the sync of the others.
    # It must still end when the migration is cancelled or fails, or the next `migrate`, which waits for that
    # thread, leaves the monitor without an answer, as does the exit.
    path = tmp_path / "migration"
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(path))
    listener.listen(0)
    held = [listener]

    def take():
        connection = accept(listener, process=source.process)
        held.append(connection)
        threading.Thread(target=lambda: [None for _ in iter(lambda: connection.recv(65536), b"")], daemon=True).start()

    try:
        with Vm(f"{VIRT} -nodefaults") as source:
            capabilities(source, "multifd")
            source.zmp("migrate-set-parameters", multifd_channels=8)
            source.zmp("migrate", uri=f"unix:{path}")
            take()
            take()
            assert source.zmp("query-migrate")["status"] in ("setup", "active")
            source.zmp("migrate_cancel")
            assert wait_status(source, {"cancelled", "failed"})["status"] == "cancelled"
            answer = source.zmp.request({"execute": "migrate", "arguments": {"uri": f"unix:{tmp_path / 'none'}"}},
                                        timeout=30)
            assert "Failed to connect" in answer.get("error", {}).get("desc", "") or "return" in answer, answer
            assert source.zmp("query-status")["status"] == "running"
    finally:
        for connection in held:
            connection.close()


def test_a_channel_that_connects_after_its_migration_ended_is_dropped(tmp_path):
    # The first migration's multifd channels are held in their connects, and it is cancelled; a second one with
    # channels of its own is under way when those connects end at last. They belong to no migration now: each
    # connection is closed at once, with nothing sent on it, and the second migration goes on.
    first, second = tmp_path / "first", tmp_path / "second"
    held = socket.socket(socket.AF_UNIX)
    held.bind(str(first))
    held.listen(0)
    # Accepts everything and reads nothing, so that the second migration stays under way.
    taken = socket.socket(socket.AF_UNIX)
    taken.bind(str(second))
    taken.listen(16)
    sockets, connected = [held, taken], []

    def accept_all():
        while True:
            try:
                connected.append(taken.accept()[0])
            except OSError:
                return
    acceptor = threading.Thread(target=accept_all, daemon=True)
    acceptor.start()
    try:
        with Vm(f"{VIRT} -nodefaults") as source:
            capabilities(source, "multifd")
            source.zmp("migrate-set-parameters", multifd_channels=5)
            source.zmp("migrate", uri=f"unix:{first}")
            # The main channel, and one multifd channel, which shows that the others are connecting.
            sockets += [accept(held, process=source.process), accept(held, process=source.process)]
            source.zmp("migrate_cancel")
            assert wait_status(source, {"cancelled", "failed"})["status"] == "cancelled"
            source.zmp("migrate-set-parameters", multifd_channels=2)
            source.zmp("migrate", uri=f"unix:{second}")
            wait_until(lambda: len(connected) >= 3, lambda: f"{len(connected)} connections of 3", timeout=30)
            # The first of these may have connected before the cancel, in the room that the main channel left.
            for i in range(4):
                late = accept(held, f"channel {i} never connected", process=source.process)
                sockets.append(late)
                received = b""
                while chunk := receive(late, what=f"channel {i} was never closed", pids=[source.process.pid]):
                    received += chunk
                assert i == 0 or received == b"", f"channel {i} sent {received[:16].hex()}"
            assert source.zmp("query-migrate")["status"] in ("setup", "active")
            source.zmp("migrate_cancel")
            assert wait_status(source, {"cancelled", "failed"})["status"] == "cancelled"
            assert source.zmp("query-status")["status"] == "running"
    finally:
        stop_serving(sockets, [acceptor])
        for s in connected:
            s.close()


def test_a_silent_multifd_channel_leaves_the_destination_answering(tmp_path):
    # Whoever connects to the destination's address opens an extra channel once the main stream is there, and the
    # destination waits for its first packet: it must not stop its main loop, and its monitor, meanwhile.
    path = tmp_path / "incoming"
    with Vm(VIRT, "-S -incoming defer") as destination:
        capabilities(destination, "multifd")
        destination.zmp("migrate-incoming", uri=f"unix:{path}")
        main, silent = socket.socket(socket.AF_UNIX), socket.socket(socket.AF_UNIX)
        try:
            main.connect(str(path))
            silent.connect(str(path))
            silent.send(b"\x11\x22\x33\x44")
            for _ in range(3):
                assert destination.zmp("query-status")["status"] == "inmigrate"
        finally:
            silent.close()
            main.close()
        # Its end is the end of a channel that never started: the load fails.
        assert destination.wait() == 1
        assert "failed to receive packet via multifd channel" in destination.output


class ChannelCutter:
    """Passes a migration's connections from `listen` on to `target`, each both ways; once `cut` is set, the first
    multifd channel is closed towards the destination, while what the source sends on it is still taken."""

    def __init__(self, listen, target):
        self.target = str(target)
        self.cut = threading.Event()
        self.server = socket.socket(socket.AF_UNIX)
        self.server.bind(str(listen))
        self.server.listen(8)
        self.sockets = [self.server]
        self.chosen = self.chosen_source = None
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.threads = [self.acceptor]
        self.acceptor.start()

    def _accept(self):
        while True:
            try:
                source, _ = self.server.accept()
            except OSError:
                return
            destination = socket.socket(socket.AF_UNIX)
            destination.connect(self.target)
            self.sockets += [source, destination]
            head = source.recv(4, socket.MSG_WAITALL)
            destination.sendall(head)
            if self.chosen is None and head in (bytes.fromhex("11223344"), bytes.fromhex("44332211")):
                self.chosen, self.chosen_source = destination, source
            self._start(self._pass, source, destination)
            self._start(self._pass, destination, source)

    def _pass(self, origin, to):
        try:
            while data := origin.recv(65536):
                if to is self.chosen and self.cut.is_set():
                    to.shutdown(socket.SHUT_RDWR)
                    continue
                to.sendall(data)
        except OSError:
            pass
        # The chosen channel's source side stays open, so that the source goes on as if nothing happened.
        if to not in (self.chosen, self.chosen_source):
            try:
                to.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _start(self, serve, origin, to):
        self.threads.append(threading.Thread(target=serve, args=(origin, to), daemon=True))
        self.threads[-1].start()

    def close(self):
        stop_serving(self.sockets, self.threads)


def test_a_multifd_channel_that_ends_fails_the_load_at_the_next_sync(image, tmp_path):
    """The main stream goes on, so the destination learns of the lost channel only when it waits for the channels at
    the end of a pass."""
    cutter = ChannelCutter(tmp_path / "cutter", tmp_path / "migration")
    try:
        with LinuxVm(VIRT, image=image) as source:
            source.run(FILL)
            capabilities(source, "multifd")
            with Vm(VIRT, "-S -incoming defer") as destination:
                capabilities(destination, "multifd")
                destination.zmp("migrate-incoming", uri=f"unix:{tmp_path / 'migration'}")
                source.zmp("migrate-set-parameters", max_bandwidth=4 << 20)
                source.zmp("migrate", uri=f"unix:{tmp_path / 'cutter'}")
                wait_until(lambda: source.zmp("query-migrate").get("ram", {}).get("multifd-bytes", 0) >= 1 << 20,
                           timeout=30, interval=0.1)
                cutter.cut.set()
                assert destination.wait() == 1
                assert "multifd: a channel ended before the end of a pass" in destination.output
                assert "load of migration failed" in destination.output
            assert wait_status(source, {"completed", "failed"})["status"] == "failed"
            assert source.zmp("query-status")["status"] == "running"
    finally:
        cutter.close()


class PacketRecorder:
    """Passes a migration's connections from `listen` on to `target`, each both ways, and reads each multifd channel
    as it passes: `packets` gets the flags and page count of every packet after a channel's initial one. `damage`, if
    given, may change each packet's header on its way."""

    HEADER = struct.Struct(">IIIIII")

    def __init__(self, listen, target, damage=None):
        self.target = str(target)
        self.damage = damage
        self.server = socket.socket(socket.AF_UNIX)
        self.server.bind(str(listen))
        self.server.listen(8)
        self.sockets = [self.server]
        self.packets = []
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.threads = [self.acceptor]
        self.acceptor.start()

    def _accept(self):
        while True:
            try:
                source, _ = self.server.accept()
            except OSError:
                return
            destination = socket.socket(socket.AF_UNIX)
            destination.connect(self.target)
            self.sockets += [source, destination]
            head = source.recv(4, socket.MSG_WAITALL)
            destination.sendall(head)
            forward = self._channel if head == bytes.fromhex("11223344") else self._pass
            self._start(forward, source, destination)
            self._start(self._pass, destination, source)

    def _channel(self, origin, to):
        def move(length, change=None):
            data = origin.recv(length, socket.MSG_WAITALL) if length else b""
            to.sendall(change(data) if change and len(data) == length else data)
            return data if len(data) == length else None

        try:
            # The rest of the initial packet, then packets: a header, its page offsets, then the pages' data.
            if move(60) is not None:
                while (header := move(320, self.damage)) is not None:
                    _, _, flags, pages_alloc, normal_pages, size = self.HEADER.unpack_from(header)
                    self.packets.append((flags, normal_pages))
                    if move(8 * pages_alloc + size) is None:
                        break
        except OSError:
            pass
        self._pass(origin, to)

    @staticmethod
    def _pass(origin, to):
        try:
            while data := origin.recv(65536):
                to.sendall(data)
        except OSError:
            pass
        try:
            to.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _start(self, serve, origin, to):
        self.threads.append(threading.Thread(target=serve, args=(origin, to), daemon=True))
        self.threads[-1].start()

    def close(self):
        stop_serving(self.sockets, self.threads)


def multifd_zlib_through(recorder, tmp_path, data):
    """Starts a multifd migration with zlib of a stopped machine whose memory holds `data`, by way of `recorder`."""
    source = Vm(VIRT, f"-S -nodefaults -device loader,file={data},addr=0x41000000,force-raw=on")
    destination = Vm(VIRT, "-S -nodefaults -incoming defer")
    for vm in (source, destination):
        capabilities(vm, "multifd")
        # Compressing keeps a channel busy, so that the sync at the end of the pass finds its batch waiting.
        vm.zmp("migrate-set-parameters", multifd_channels=2, multifd_compression="zlib")
    destination.zmp("migrate-incoming", uri=f"unix:{tmp_path / 'migration'}")
    source.zmp("migrate", uri=f"unix:{tmp_path / 'recorder'}")
    return source, destination


@pytest.fixture
def memory_data(tmp_path):
    # Not a whole number of batches, so that the end of the pass leaves one part full.
    data = tmp_path / "data"
    data.write_bytes(os.urandom((8 << 20) + (100 << 10)))
    return data


def test_every_multifd_packet_carries_pages_or_a_sync(tmp_path, memory_data):
    """A sync asked for while a channel has not yet taken its batch goes out with that batch. A packet of its own
    would carry nothing, and after the last sync it could reach a destination that has finished and closed its
    channels: the source would then fail a migration whose guest already runs on the destination."""
    recorder = PacketRecorder(tmp_path / "recorder", tmp_path / "migration")
    try:
        source, destination = multifd_zlib_through(recorder, tmp_path, memory_data)
        with source, destination:
            info = wait_status(source, {"completed", "failed"})
            assert info["status"] == "completed", (info, source.output, destination.output)
            assert wait_status(destination, {"completed", "failed"})["status"] == "completed", destination.output
    finally:
        recorder.close()
    pages = sum(count for _, count in recorder.packets)
    assert pages >= (8 << 20) >> 12, recorder.packets
    empty = [number for number, (flags, count) in enumerate(recorder.packets) if not flags and not count]
    assert not empty, f"packets {empty} of {len(recorder.packets)} carry neither pages nor a flag"


def test_a_destination_whose_multifd_channel_fails_says_why(tmp_path, memory_data):
    """The channel's thread closes the channels, and the source learns of it as a broken pipe; what went wrong is
    known only to the destination, which must say it."""
    def uncompressed(header):
        flags, pages = struct.unpack_from(">I", header, 8)[0], struct.unpack_from(">I", header, 16)[0]
        return header[:8] + struct.pack(">I", flags & ~0xe) + header[12:] if pages else header

    recorder = PacketRecorder(tmp_path / "recorder", tmp_path / "migration", damage=uncompressed)
    try:
        source, destination = multifd_zlib_through(recorder, tmp_path, memory_data)
        with source, destination:
            assert wait_status(source, {"completed", "failed"})["status"] == "failed"
            assert destination.wait() == 1
            assert re.search(r"multifd \d: flags received 0 flags expected 2", destination.output), destination.output
            assert "load of migration failed" in destination.output
    finally:
        recorder.close()


def test_multifd_needs_a_socket():
    with Vm(VIRT, "-S") as vm:
        capabilities(vm, "multifd")
        vm.zmp("migrate", uri="exec:cat > /dev/null")
        info = wait_status(vm, {"failed"})
        assert info["error-desc"] == "multifd is not supported by current protocol"


@pytest.mark.parametrize("incremental", [False, True])
def test_a_guest_moves_with_its_disk_copied_in_the_stream(tmp_path, incremental):
    """No shared storage: the disk is copied while the guest writes it, and the copy is whole at the end. An
    incremental copy sends what the top image holds, onto a destination that has the same backing image."""
    image = guest_image(modules=["virtio_pci", "virtio_blk"])
    source_disk, target_disk = tmp_path / "source.zcow2", tmp_path / "target.zcow2"
    # Not a whole number of chunks, so that the last one is short.
    for disk in (source_disk, target_disk):
        zcow2_image.write_image(disk, size=(24 << 20) + (64 << 10))

    def drive(path):
        return f"-drive file={path},format=zcow2,if=none,id=disk0 -device virtio-blk-pci,drive=disk0"

    disk_sum = "dd if=/dev/vda bs=64k iflag=direct 2>/dev/null | sha256sum"
    uri = f"unix:{tmp_path / 'migration'}"
    with LinuxVm(VIRT, drive(source_disk), image=image) as source:
        source.run(FILL)
        source.run("dd if=/dev/urandom of=/dev/vda bs=1M count=20 oflag=direct 2>/dev/null")
        # The guest goes on writing the disk while it is copied, slower than the bandwidth, so that it converges.
        source.run("(sh -c 'while [ ! -e /root/stop ]; do dd if=/dev/urandom of=/dev/vda bs=64k count=4 seek=40"
                   " oflag=direct 2>/dev/null; sleep 0.2; done; touch /root/stopped' &)")
        destination = LinuxVm(VIRT, drive(target_disk), f"-incoming {uri}", image=image, boot=False)
        with destination:
            source.zmp("migrate-set-capabilities", capabilities=[{"capability": "zero-blocks", "state": True}])
            source.zmp("migrate-set-parameters", max_bandwidth=64 << 20)
            source.zmp("migrate", uri=uri, **({"inc": True} if incremental else {"blk": True}))
            wait_until(lambda: source.zmp("query-migrate").get("disk"), timeout=60, interval=0.05)
            info = source.zmp("query-migrate")["disk"]
            assert info["total"] == (24 << 20) + (64 << 10) and info["transferred"] <= info["total"]
            info = wait_status(source, {"completed", "failed"}, timeout=120)
            assert info["status"] == "completed", (info, source.output, destination.output)
            assert wait_status(destination, {"completed", "failed"})["status"] == "completed", destination.output
            assert "Receiving block device images" in destination.output and "Completed 100 %" in destination.output
            destination.run("touch /root/stop; while [ ! -e /root/stopped ]; do sleep 0.1; done")
            written = destination.run(disk_sum)
            assert destination.run("sha256sum -cs /root/mem.sum && echo same") == "same"
        # The migrate command's block migration ends with it.
        caps = {cap["capability"]: cap["state"] for cap in source.zmp("query-migrate-capabilities")}
        assert not caps["block"] and not source.zmp("query-migrate-parameters")["block-incremental"]
    # The disk on the destination is what its guest saw.
    with LinuxVm(VIRT, drive(target_disk), image=image) as again:
        assert again.run(disk_sum) == written


def test_auto_converge_slows_a_guest_that_dirties_too_fast(image, tmp_path):
    uri = f"unix:{tmp_path / 'migration'}"
    with LinuxVm(VIRT, image=image) as source:
        source.run(FILL)
        source.run(DIRTY)
        with Vm(VIRT, f"-incoming {uri}"):
            capabilities(source, "auto-converge")
            source.zmp("migrate-set-parameters", downtime_limit=1, max_bandwidth=4 << 20, cpu_throttle_increment=15)
            source.zmp("migrate", uri=uri)
            seen = []

            def two_steps():
                percent = source.zmp("query-migrate").get("cpu-throttle-percentage", 0)
                if percent and (not seen or seen[-1] != percent):
                    seen.append(percent)
                return len(seen) >= 2

            wait_until(two_steps, lambda: f"throttling went {seen}", timeout=90, interval=0.1)
            # The first step is the initial percentage, the next adds the increment.
            assert seen == [20, 35]
            source.zmp("migrate_cancel")
            assert wait_status(source, {"cancelled"})["status"] == "cancelled"


def test_the_xbzrle_cache_changes_size_while_a_migration_runs(image, tmp_path):
    uri = f"unix:{tmp_path / 'migration'}"
    with LinuxVm(VIRT, image=image) as source:
        source.run(FILL)
        with Vm(VIRT, f"-incoming {uri}"):
            capabilities(source, "xbzrle")
            source.zmp("migrate-set-parameters", xbzrle_cache_size=16 << 20, max_bandwidth=1 << 20)
            source.zmp("migrate", uri=uri)
            wait_status(source, {"active"})
            assert source.zmp("query-migrate")["xbzrle-cache"]["cache-size"] == 16 << 20
            source.zmp("migrate-set-parameters", xbzrle_cache_size=32 << 20)
            assert source.zmp("query-migrate")["xbzrle-cache"]["cache-size"] == 32 << 20
            with pytest.raises(ZmpError, match="a power of two no less than the target page size"):
                source.zmp("migrate-set-parameters", xbzrle_cache_size=3 << 12)
            assert source.zmp("query-migrate-parameters")["xbzrle-cache-size"] == 32 << 20
            source.zmp("migrate_cancel")
            assert wait_status(source, {"cancelled"})["status"] == "cancelled"


def test_a_guest_that_hints_its_free_pages_moves_without_a_mismatch(tmp_path):
    """Free page hints take pages out of the bitmaps; pages the guest writes again afterwards still go."""
    image = guest_image(modules=["virtio_pci", "virtio_balloon"])
    balloon = "-object iothread,id=io0 -device virtio-balloon-pci,free-page-hint=on,iothread=io0"
    uri = f"unix:{tmp_path / 'migration'}"
    with LinuxVm(VIRT, balloon, image=image) as source:
        source.run(FILL)
        source.run(DIRTY)
        source.serial.send(LOOP.format("/dev/ttyAMA0") + "\n")
        check_console(source)
        destination = LinuxVm(VIRT, balloon, f"-incoming {shlex.quote(uri)}", image=image, boot=False)
        with destination:
            source.zmp("migrate-set-parameters", max_bandwidth=64 << 20)
            source.zmp("migrate", uri=uri)
            info = wait_status(source, {"completed", "failed"}, timeout=120)
            assert info["status"] == "completed", (info, source.output, destination.output)
            assert wait_status(destination, {"completed", "failed"})["status"] == "completed", destination.output
            check_console(destination)


def test_a_measurement_of_the_dirty_rate_is_traced():
    events = "-trace 'dirtyrate_*' -trace query_dirty_rate_info -trace get_ramblock_vfn_hash"
    with Vm(VIRT, "-S", events) as vm:
        vm.zmp("calc-dirty-rate", calc_time=1, sample_pages=128)
        info = wait_measured(vm)
        lines = vm.output.splitlines()
        assert lines.count("dirtyrate_set_state new state measuring") == 1, vm.output[-3000:]
        assert "dirtyrate_set_state new state measured" in lines
        # The guest is stopped: no sampled page changes.
        assert info["dirty-rate"] == 0 and "dirtyrate_calculate dirty rate: 0 MB/s" in lines
        assert "query_dirty_rate_info current state measured" in lines
        # 128 pages a GiB are sampled: 32 of the 256 MiB, each one of its 65536.
        vfns = [int(m[1]) for line in lines
                if (m := re.match(r"get_ramblock_vfn_hash ramblock name: mach-virt.ram, vfn: (\d+), crc: \d+$", line))]
        assert len(vfns) == 32 and max(vfns) < 65536, vfns


def test_saving_and_loading_ram_is_traced(tmp_path):
    stream = tmp_path / "stream"
    with Vm(VIRT, "-S -trace migration_bitmap_sync_end") as source:
        source.zmp("migrate", uri=f"exec:cat > {stream}.part && mv {stream}.part {stream}")
        assert wait_status(source, {"completed", "failed"})["status"] == "completed", source.output[-3000:]
        # Each sync counts the pages written since the one before: none, with the guest stopped.
        synced = [int(m[1]) for m in re.finditer(r"^migration_bitmap_sync_end dirty_pages (\d+)$", source.output, re.M)]
        assert synced and set(synced) == {0}, source.output[-3000:]
    wait_until(stream.exists, "the stream was never written", timeout=20, interval=0.1)
    with Vm(VIRT, f"-incoming 'exec:cat {stream}' -trace ram_load_complete") as destination:
        assert wait_status(destination, {"completed", "failed"})["status"] == "completed", destination.output[-3000:]
        assert re.search(r"^ram_load_complete exit_code 0 seq iteration \d+$", destination.output, re.M), \
            destination.output[-3000:]


class MultifdStaller(PacketRecorder):
    """Passes a migration on as PacketRecorder does, but each multifd channel only up to its initial packet: what
    the source sends on it after that, syncs among it, never reaches the destination, which is left waiting."""

    def _channel(self, origin, to):
        try:
            rest = origin.recv(60, socket.MSG_WAITALL)
            to.sendall(rest)
        except OSError:
            pass


def test_yank_frees_a_destination_that_waits_for_a_silent_multifd_channel(tmp_path):
    """The destination waits for every channel's sync at the end of a pass, in its main loop: a source whose
    channels fall silent leaves it there, and its monitor with it, but yank on the out-of-band monitor shuts the
    channels, and the load fails."""
    from test_migration_postcopy import OutOfBandClient
    staller = MultifdStaller(tmp_path / "staller", tmp_path / "migration")
    monitor = tmp_path / "oob"
    try:
        with Vm(VIRT, "-S -nodefaults") as source, \
                Vm(VIRT, "-S -nodefaults -incoming defer",
                   f"-chardev socket,id=oob,path={monitor},server=on,wait=off -mon chardev=oob,mode=control") \
                as destination:
            for vm in (source, destination):
                capabilities(vm, "multifd")
                vm.zmp("migrate-set-parameters", multifd_channels=2)
            with OutOfBandClient(destination, monitor) as client:
                destination.zmp("migrate-incoming", uri=f"unix:{tmp_path / 'migration'}")
                source.zmp("migrate", uri=f"unix:{tmp_path / 'staller'}")
                # Its main thread, which runs the load and the monitor, waits for the syncs that do not come, and the
                # source for it to read on.
                wchan = Path(f"/proc/{destination.process.pid}/task/{destination.process.pid}/wchan")
                wait_until(lambda: "futex" in wchan.read_text(), lambda: wchan.read_text(), timeout=60, interval=0.1)
                client.connection.sendall(json.dumps({"exec-oob": "yank", "id": 1,
                                                      "arguments": {"instances": [{"type": "migration"}]}}).encode() +
                                          b"\n")
                assert destination.wait(timeout=60) == 1, destination.output[-2000:]
            assert "load of migration failed" in destination.output, destination.output[-2000:]
    finally:
        staller.close()
