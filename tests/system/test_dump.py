"""Guest memory dumps: the ELF core as readelf and gdb read it, and the flattened kdump-compressed stream."""

import os
import re
import shutil
import socket
import struct
import subprocess
import zlib

import pytest
from harness.channels import TIMEOUT
from harness.guests import build_assembly, build_guest, symbols
from harness.vm import Vm, run_zova
from pathlib import Path

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")

LOAD_ADDRESS = 0x100000
PAGE = 0x10000  # the dump page of an AArch64 guest


def run_monitor(tmp_path, commands, cpu="max", arch="aarch64", memory="16M"):
    program = build_guest(tmp_path, "gdbstub/target.c", arch=arch, base=LOAD_ADDRESS)
    result = run_zova(f"-M none -cpu {cpu} -m {memory} -nodefaults -display none -S -monitor stdio",
                      f"-device loader,file={program},cpu-num=0", input="\n".join([*commands, "quit", ""]))
    return program, result.stdout


def program_bytes(program, tmp_path):
    image = tmp_path / "image.bin"
    subprocess.run(["aarch64-linux-gnu-objcopy", "-O", "binary", str(program), str(image)], check=True)
    return image.read_bytes()


def test_elf_core_is_read_by_readelf_and_gdb(tmp_path):
    whole, window = tmp_path / "whole.core", tmp_path / "window.core"
    program, out = run_monitor(tmp_path, [f"dump-guest-memory {whole}", "info dump",
                                          f"dump-guest-memory {window} 0x100000 0x2000"])
    assert "Status: completed" in out, out
    headers = subprocess.run(["readelf", "-h", "-l", "-n", "-S", str(whole)], capture_output=True, text=True).stdout
    assert "CORE (Core file)" in headers and "AArch64" in headers, headers
    assert "NT_PRSTATUS" in headers and "NT_FPREGSET" in headers, headers
    assert re.search(r"LOAD\s+0x[0-9a-f]+ 0x0+ 0x0+\s+0x0+1000000 0x0+1000000", headers), headers
    assert ".shstrtab" in headers
    # The window: one load header at its start, and exactly its bytes after the notes.
    data = window.read_bytes()
    phoff, = struct.unpack_from("<Q", data, 32)
    ptype, _, offset, vaddr, paddr, filesz, memsz, _ = struct.unpack_from("<IIQQQQQQ", data, phoff + 56)
    assert (ptype, vaddr, paddr, filesz, memsz) == (1, 0x100000, 0x100000, 0x2000, 0x2000)
    assert len(data) == offset + 0x2000 + 11
    image = program_bytes(program, tmp_path)
    assert data[offset:offset + 64] == image[:64]
    if shutil.which("gdb-multiarch"):
        result = subprocess.run(["gdb-multiarch", "-nx", "-batch", "-ex", "print/x $pc", "-ex", "x/1wx 0x100000",
                                 str(program), str(whole)], capture_output=True, text=True, timeout=TIMEOUT)
        first = struct.unpack_from("<I", image)[0]
        assert "$1 = 0x100000" in result.stdout, result.stdout + result.stderr
        assert f"0x{first:08x}" in result.stdout, result.stdout + result.stderr


def reassemble(stream):
    """The kdump file that a flattened stream describes."""
    assert stream[:16] == b"makedumpfile".ljust(16, b"\0")
    assert struct.unpack_from(">QQ", stream, 16) == (1, 1)
    out, at = bytearray(), 4096
    while True:
        offset, size = struct.unpack_from(">qq", stream, at)
        at += 16
        if offset == -1 and size == -1:
            assert at == len(stream)
            return bytes(out)
        if len(out) < offset + size:
            out.extend(bytes(offset + size - len(out)))
        out[offset:offset + size] = stream[at:at + size]
        at += size


@pytest.mark.parametrize("memory, size", [("16M", 0x1000000), ("16400K", 16400 * 1024)])
def test_kdump_stream_reassembles_into_pages_that_match_memory(tmp_path, memory, size):
    """The second size ends in a partial page, which is dumped and counted."""
    kdump, core = tmp_path / "guest.kdump", tmp_path / "guest.core"
    program, out = run_monitor(tmp_path, [f"dump-guest-memory -z {kdump}", f"dump-guest-memory {core}"],
                               memory=memory)
    assert "Error" not in out and "dump:" not in out, out
    file = reassemble(kdump.read_bytes())
    if shutil.which("makedumpfile"):
        # The tool that reads these streams rebuilds the same file.
        rebuilt = tmp_path / "rebuilt.kdump"
        with open(kdump, "rb") as stream:
            subprocess.run(["makedumpfile", "-R", str(rebuilt)], stdin=stream, check=True, capture_output=True)
        assert rebuilt.read_bytes() == file
    assert file[:8] == b"KDUMP   "
    version, = struct.unpack_from("<I", file, 8)
    assert file[12 + 4 * 65:12 + 4 * 65 + 8] == b"Unknown\0"
    status, block, sub_blocks, bitmap_blocks, max_mapnr = struct.unpack_from("<IIIII", file, 424)
    nr_cpus, = struct.unpack_from("<I", file, 460)
    assert (version, status, block, bitmap_blocks, max_mapnr, nr_cpus) == (6, 1, PAGE, 2, -(-size // PAGE), 1)
    sub = PAGE
    offset_note, note_size = struct.unpack_from("<QQ", file, sub + 48)
    assert offset_note == PAGE + 104 and file[offset_note + 12:offset_note + 16] == b"CORE"
    assert struct.unpack_from("<Q", file, sub + 96)[0] == max_mapnr
    bitmap_at = (1 + sub_blocks) * PAGE
    bitmap = file[bitmap_at:bitmap_at + PAGE]
    assert int.from_bytes(bitmap, "little") == (1 << max_mapnr) - 1
    assert file[bitmap_at + PAGE:bitmap_at + 2 * PAGE] == bitmap
    # Each page's descriptor gives its data, compressed or not; all of them make up RAM.
    memory = core.read_bytes()
    phoff, = struct.unpack_from("<Q", memory, 32)
    ram_at, = struct.unpack_from("<Q", memory, phoff + 56 + 8)
    ram = memory[ram_at:ram_at + size].ljust(max_mapnr * PAGE, b"\0")
    descriptors = (1 + sub_blocks + bitmap_blocks) * PAGE
    flags_seen = set()
    for pfn in range(max_mapnr):
        offset, size, flags, page_flags = struct.unpack_from("<QIIQ", file, descriptors + 24 * pfn)
        data = file[offset:offset + size]
        page = zlib.decompress(data) if flags == 1 else data
        flags_seen.add(flags)
        assert page == ram[pfn * PAGE:(pfn + 1) * PAGE], pfn
        assert page_flags == 0
    assert 1 in flags_seen  # the program's page compresses


@pytest.mark.parametrize("command, message", [
    ("dump-guest-memory -z {path} 0 0x1000", "kdump-compressed format doesn't support paging or filter"),
    ("dump-guest-memory -l {path}", "kdump-lzo is not available now"),
    ("dump-guest-memory -s {path}", "kdump-snappy is not available now"),
    ("dump-guest-memory -w {path}", "Windows dump is only available for x86-64"),
    ("dump-guest-memory -z -l {path}", "only one of '-z|-l|-s|-w' can be set"),
    ("dump-guest-memory {path} 0x100000 0", "Invalid parameter 'length'"),
    ("dump-guest-memory {path} 0x2000000 0x1000", "dump: no guest memory to dump"),
    ("dump-guest-memory {path} 0x100000 (-1)", "dump: no guest memory to dump"),
    ("dump-guest-memory /nonexistent/dir/core", "Could not open '/nonexistent/dir/core'"),
])
def test_refused_dumps(tmp_path, command, message):
    _, out = run_monitor(tmp_path, [command.format(path=tmp_path / "x.core")])
    assert message in out, out


def test_a_32_bit_core_refuses_memory_beyond_4_gib(tmp_path):
    path = tmp_path / "big.core"
    if not shutil.which("arm-none-eabi-gcc"):
        pytest.skip("needs the AArch32 cross compiler")
    _, out = run_monitor(tmp_path, [f"dump-guest-memory {path}", "info dump"], cpu="cortex-a15", arch="arm",
                         memory="5G")
    assert "does not fit in a 32-bit ELF core" in out, out
    assert "Status: failed" in out, out


def test_a_32_bit_kdump_has_the_narrow_headers(tmp_path):
    """An AArch32 guest's kdump: 4 KiB blocks, the 452-byte main header and the 80-byte sub-header with its mixed
    widths, and pages that the descriptors find."""
    if not shutil.which("arm-none-eabi-gcc"):
        pytest.skip("needs the AArch32 cross compiler")
    kdump = tmp_path / "guest.kdump"
    program, out = run_monitor(tmp_path, [f"dump-guest-memory -z {kdump}"], cpu="cortex-a15", arch="arm")
    assert "Error" not in out and "dump:" not in out, out
    file, page = reassemble(kdump.read_bytes()), 0x1000
    assert file[:8] == b"KDUMP   " and struct.unpack_from("<I", file, 8)[0] == 6
    status, block, sub_blocks, bitmap_blocks, max_mapnr, *_, nr_cpus = struct.unpack_from("<10I", file, 412)
    assert (status, block, bitmap_blocks, max_mapnr, nr_cpus) == (1, page, 2, 0x1000000 // page, 1)
    _, dump_level, _, _, _, _, _, offset_note, note_size, _, _, _, _, max_mapnr_64 = struct.unpack_from(
        "<IIIIIQIQIQIQQQ", file, page)
    assert (dump_level, offset_note, max_mapnr_64) == (1, page + 80, max_mapnr)
    assert sub_blocks == -(-(80 + note_size) // page)
    assert file[offset_note + 12:offset_note + 16] == b"CORE"
    descriptors = (1 + sub_blocks + bitmap_blocks) * page
    offset, size, flags, page_flags = struct.unpack_from("<QIIQ", file, descriptors + 24 * (LOAD_ADDRESS // page))
    data = file[offset:offset + size]
    assert (zlib.decompress(data) if flags == 1 else data)[:64] == program_bytes(program, tmp_path)[:64]
    assert page_flags == 0


def test_detached_dump_reports_through_the_event_and_resumes_the_machine(tmp_path):
    program = build_guest(tmp_path, "gdbstub/target.c", base=LOAD_ADDRESS)
    path = tmp_path / "detached.core"
    with Vm("-M none -cpu max -m 16M -nodefaults -display none", f"-device loader,file={program},cpu-num=0") as vm:
        assert vm.zmp("query-dump-guest-memory-capability") == {"formats": ["elf", "kdump-zlib"]}
        vm.zmp("dump-guest-memory", paging=False, protocol=f"file:{path}", detach=True)
        done = vm.zmp.wait_event("DUMP_COMPLETED")
        assert done["result"] == {"status": "completed", "completed": 0x1000000, "total": 0x1000000}
        assert "error" not in done
        assert vm.zmp("query-dump")["status"] == "completed"
        assert vm.zmp("query-status")["status"] == "running"
    assert path.stat().st_size > 0x1000000


def fdset_writing(vm, path):
    """A descriptor set, made through the monitor, that holds `path` open for writing."""
    writer = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        return vm.zmp.request({"execute": "add-fd"}, fds=[writer])["return"]["fdset-id"]
    finally:
        os.close(writer)


def assert_let_go(vm, fdset):
    """Nothing holds a copy from the set: removing its descriptor, with the machine running, ends it."""
    vm.zmp("cont")
    vm.zmp("remove-fd", fdset_id=fdset)
    assert all(s["fdset-id"] != fdset for s in vm.zmp("query-fdsets"))


def test_a_dump_into_a_descriptor_set(tmp_path):
    path = tmp_path / "passed.core"
    with Vm("-M none -cpu max -m 16M -nodefaults -display none -S") as vm:
        fdset = fdset_writing(vm, path)
        vm.zmp("dump-guest-memory", paging=False, protocol=f"file:/dev/fdset/{fdset}")
        assert vm.zmp("query-dump")["status"] == "completed"
        assert_let_go(vm, fdset)
    assert path.read_bytes()[:4] == b"\x7fELF" and path.stat().st_size > 0x1000000


def test_a_dump_into_a_set_whose_descriptor_cannot_be_truncated_is_refused(tmp_path):
    # A pipe has no length to cut; the monitor goes on answering.
    read_end, write_end = os.pipe()
    try:
        with Vm("-M none -cpu max -m 16M -nodefaults -display none -S") as vm:
            fdset = vm.zmp.request({"execute": "add-fd"}, fds=[write_end])["return"]["fdset-id"]
            reply = vm.zmp.request({"execute": "dump-guest-memory",
                                    "arguments": {"paging": False, "protocol": f"file:/dev/fdset/{fdset}"}})
            assert reply["error"]["desc"].startswith(f"Could not open '/dev/fdset/{fdset}'"), reply
            assert vm.zmp("query-status")["status"] == "prelaunch"
    finally:
        os.close(read_end)
        os.close(write_end)


@pytest.mark.parametrize("dump_format", ["elf", "kdump-zlib"])
@pytest.mark.parametrize("detach", [False, True])
def test_a_dump_that_runs_out_of_room_fails(dump_format, detach):
    with Vm("-M none -cpu max -m 16M -nodefaults -display none -S") as vm:
        full = os.open("/dev/full", os.O_WRONLY)
        try:
            assert vm.zmp.request({"execute": "getfd", "arguments": {"fdname": "full"}}, fds=[full]) == {"return": {}}
        finally:
            os.close(full)
        reply = vm.zmp.request({"execute": "dump-guest-memory", "arguments": {
            "paging": False, "protocol": "fd:full", "format": dump_format, "detach": detach}})
        done = vm.zmp.wait_event("DUMP_COMPLETED")
        assert done["result"]["status"] == "failed" and done["error"].startswith("dump: failed to write"), done
        assert done["result"]["completed"] < done["result"]["total"]
        if detach:
            assert reply == {"return": {}}
        else:
            assert reply["error"]["desc"] == done["error"], reply
        assert vm.zmp("query-dump")["status"] == "failed"


@pytest.mark.parametrize("command", ["memsave", "pmemsave"])
def test_memory_saves_into_a_descriptor_set(tmp_path, command):
    path = tmp_path / "ram.bin"
    with Vm("-M none -cpu max -m 16M -nodefaults -display none -S") as vm:
        fdset = fdset_writing(vm, path)
        vm.zmp(command, val=0, size=4096, filename=f"/dev/fdset/{fdset}")
        assert_let_go(vm, fdset)
    assert path.stat().st_size == 4096


def test_a_reset_asked_for_during_a_detached_dump_waits_for_its_end(tmp_path):
    program = build_guest(tmp_path, "gdbstub/target.c", base=LOAD_ADDRESS)
    # A pipe that nobody reads yet holds the dump up.
    fifo = tmp_path / "dump.fifo"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        with Vm("-M none -cpu max -m 16M -nodefaults -display none", f"-device loader,file={program},cpu-num=0") as vm:
            vm.zmp("dump-guest-memory", paging=False, protocol=f"file:{fifo}", detach=True)
            # The human monitor's stop says why it is refused.
            assert vm.zmp.human("stop") == "Error: There is a dump in process, please wait.\n"
            vm.zmp("system_reset")
            assert vm.zmp("query-status")["status"] == "save-vm"
            os.set_blocking(reader, True)
            total = 0
            while chunk := os.read(reader, 1 << 20):
                total += len(chunk)
            assert vm.zmp.wait_event("DUMP_COMPLETED")["result"]["status"] == "completed"
            vm.zmp.wait_event("RESET")
            assert vm.zmp("query-status")["status"] == "running"
            assert total > 0x1000000
    finally:
        os.close(reader)


def gdb_packet(connection, payload):
    """Sends one packet of the debugger's protocol and returns the reply, after its acknowledgement."""
    connection.sendall(b"$%s#%02x" % (payload, sum(payload) & 0xFF))
    reply = b""
    while not (b"#" in reply and len(reply) >= reply.index(b"#") + 3):
        chunk = connection.recv(4096)
        assert chunk, "the debugger's stub closed the connection"
        reply += chunk
    return reply[reply.index(b"$") + 1:reply.index(b"#")]


def test_the_debugger_cannot_let_the_machine_go_on_during_a_detached_dump(tmp_path):
    source = Path(__file__).parents[1] / "guest/dump/power_off.S"
    program = build_assembly(tmp_path, source, base=LOAD_ADDRESS)
    release = symbols(program)["release"]
    gdb = tmp_path / "gdb.sock"
    fifo = tmp_path / "dump.fifo"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        with Vm("-M none -cpu max,psci-conduit=1 -m 16M -nodefaults -display none -no-shutdown",
                f"-gdb unix:{gdb},server=on,wait=off", f"-device loader,file={program},cpu-num=0") as vm:
            vm.zmp("dump-guest-memory", paging=False, protocol=f"file:{fifo}", detach=True)
            assert vm.zmp("query-status")["status"] == "save-vm"
            debugger = socket.socket(socket.AF_UNIX)
            debugger.settimeout(TIMEOUT)
            debugger.connect(str(gdb))
            # Once let go, the guest switches the machine off at once.
            assert gdb_packet(debugger, b"M%x,4:01000000" % release) == b"OK"
            for packet in (b"c", b"C05", b"s", b"vCont;c", b"vCont;s:1", b"F0"):
                assert gdb_packet(debugger, packet) == b"E16", packet
                assert vm.zmp("query-status")["status"] == "save-vm", packet
            os.set_blocking(reader, True)
            while os.read(reader, 1 << 20):
                pass
            assert vm.zmp.wait_event("DUMP_COMPLETED")["result"]["status"] == "completed"
            # The dump restarts the machine it stopped, and only then does the guest run on.
            vm.zmp.wait_event("SHUTDOWN")
            assert vm.zmp("query-status")["status"] == "shutdown"
            debugger.close()
    finally:
        os.close(reader)
