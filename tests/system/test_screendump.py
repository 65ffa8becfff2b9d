"""Screen dumps from the monitor, on a machine without a display device."""

import contextlib
import json
import os
import re
import select
import socket
import time
from pathlib import Path

import pytest

from harness.patience import Patience
from harness.vm import ZOVA, run_zova
from harness.waiting import wait_until


def run_monitor(commands, arguments=""):
    result = run_zova(f"-M virt -nodefaults -display none -S -monitor stdio {arguments}",
                      input="\n".join([*commands, "quit", ""]))
    return result.stdout


def read_ppm(path):
    magic, size, depth, pixels = path.read_bytes().split(b"\n", 3)
    assert (magic, depth) == (b"P6", b"255")
    width, height = map(int, size.split())
    assert len(pixels) == width * height * 3
    return width, height, pixels


def font_glyphs():
    """The glyphs of the PC text font as this build has them, each the 16 bytes of its rows, by character."""
    source = (ZOVA.parent / "generated/ui/pc_font_data.cpp").read_text()
    rows = [bytes(int(b, 16) for b in re.findall(r"0x([0-9a-f]{2}),", line))
            for line in source.splitlines() if re.search(r"//  ?0x[0-9a-f]{2}$", line)]
    assert len(rows) == 256 and all(len(row) == 16 for row in rows)
    glyphs = {}
    # Printable ASCII first, so that a blank cell reads as a space.
    for c in [*range(0x20, 0x7f), *range(0x20), *range(0x7f, 0x100)]:
        glyphs.setdefault(rows[c], chr(c))
    return glyphs


def test_screendump_errors_without_a_console(tmp_path):
    target = tmp_path / "shot.ppm"
    out = run_monitor([f"screendump {target}", f"screendump {target} nosuch", f"screendump {target} nosuch 1"])
    assert "There is no console to take a screendump from" in out, out
    assert out.count("Device 'nosuch' not found") == 2, out
    assert not target.exists()


def test_screendump_of_a_text_console_shows_its_text(tmp_path):
    # A monitor on a "vc" console writes its banner there; the console's label comes first, on blue.
    target = tmp_path / "vc.ppm"
    out = run_monitor([f"screendump {target}"], "-chardev vc,id=term,cols=40,rows=6 -mon chardev=term")
    assert "Error" not in out and "error" not in out, out
    width, height, pixels = read_ppm(target)
    assert (width, height) == (320, 96)

    glyphs = font_glyphs()
    lines, colours = [], []
    for row in range(6):
        text = ""
        for column in range(40):
            cell = [pixels[3 * ((16 * row + y) * width + 8 * column):][:24] for y in range(16)]
            pixel = [[bytes(line[3 * x:3 * x + 3]) for x in range(8)] for line in cell]
            found = sorted(set(p for line in pixel for p in line))
            assert len(found) <= 2, (row, column, found)
            # The background is the colour of the cell's top-left pixel, which no glyph of the font lights.
            bg = pixel[0][0]
            shape = bytes(sum(0x80 >> x for x in range(8) if line[x] != bg) for line in pixel)
            assert shape in glyphs, (row, column)
            text += glyphs[shape]
            colours.append((row, glyphs[shape], bg, next((p for p in found if p != bg), None)))
        lines.append(text.rstrip())
    assert lines[0] == "term console"
    assert lines[1].startswith("ZOVA ") and "monitor" in "".join(lines[1:])
    assert any(line.startswith("(zova)") for line in lines[2:])
    # The label: grey on blue; the monitor's text: grey on black.
    assert {(bg, fg) for row, ch, bg, fg in colours if row == 0 and ch.isalpha()} == {(b"\0\0\xaa", b"\xaa" * 3)}
    assert {(bg, fg) for row, ch, bg, fg in colours if row == 1 and ch.isalpha()} == {(b"\0" * 3, b"\xaa" * 3)}


def test_screendump_into_a_descriptor_set(launch, tmp_path):
    """A client without access to the file system passes the descriptor; the dump lets its copy go when it ends."""
    target = tmp_path / "shot.ppm"
    vm = launch("-M virt -nodefaults -S -chardev vc,id=term,cols=40,rows=6 -mon chardev=term")
    writer = os.open(target, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        fdset = vm.zmp.request({"execute": "add-fd"}, fds=[writer])["return"]["fdset-id"]
    finally:
        os.close(writer)
    assert vm.zmp("screendump", filename=f"/dev/fdset/{fdset}") == {}
    assert read_ppm(target)[:2] == (320, 96)
    # With no copy left in use, removing the set's only descriptor ends the set (while the machine runs).
    vm.zmp("cont")
    vm.zmp("remove-fd", fdset_id=fdset)
    assert all(s["fdset-id"] != fdset for s in vm.zmp("query-fdsets"))


@pytest.mark.parametrize("format", ["ppm", "png"])
def test_screendump_into_a_pipe_completes_as_it_is_read(launch, tmp_path, format):
    """A picture many times larger than a pipe holds: the command waits for room while the main loop goes on."""
    fifo, hmp = tmp_path / "fifo", tmp_path / "hmp"
    os.mkfifo(fifo)
    vm = launch("-M virt -nodefaults -S -chardev vc,id=term,cols=240,rows=120 -mon chardev=term",
                f"-chardev socket,id=hmp,path={hmp},server=on,wait=off -mon chardev=hmp")
    monitor = socket.socket(socket.AF_UNIX)
    monitor.connect(str(hmp))  # zova made it before it took the monitor's connection.
    monitor.sendall(f"screendump {fifo} -f {format}\n".encode())
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    picture = bytearray()
    patience = Patience(60, [vm.process.pid])
    stopped = None
    try:
        # Up to the end of the file, which comes when zova closes it; before zova opens it, reads find nothing.
        while not (patience.remaining() <= 0 and patience.expired()):
            if not select.select([reader], [], [], 0.1)[0]:
                continue
            if data := os.read(reader, 1 << 16):
                picture += data
                patience.progressed()
            elif picture:
                break
            else:
                time.sleep(0.01)
        else:
            stopped = patience.why()
    finally:
        os.close(reader)
    monitor.close()
    assert not stopped, f"the screen dump stopped after {len(picture)} bytes ({stopped})"
    if format == "ppm":
        assert picture.startswith(b"P6\n1920 1920\n255\n") and len(picture) == 17 + 1920 * 1920 * 3
    else:
        assert picture.startswith(b"\x89PNG\r\n\x1a\n") and picture.endswith(b"IEND\xaeB`\x82")


def test_a_screendump_never_waits_for_its_file_on_a_vcpu(launch, tmp_path):
    """A vCPU that programs the flash waits for each write with the big lock held, serving the main context as it
    does, and the update that a screen dump waits for can end there. Going on in that thread, the dump would open
    its file there too: a FIFO that nobody opens would then hold the big lock, and the monitor, for ever."""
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
    flash, fifo = tmp_path / "flash.img", tmp_path / "fifo"
    flash.write_bytes(b"")
    os.truncate(flash, 64 << 20)
    os.mkfifo(fifo)
    vm = launch(f"-M virt -cpu cortex-a57 -m 128M -nodefaults -drive if=pflash,unit=1,format=raw,file={flash}",
                f"-device loader,file={program},addr=0x41000000,cpu-num=0",
                "-chardev vc,id=term,cols=40,rows=10 -mon chardev=term -name debug-threads=on")

    def opener():
        """The name of the thread that is opening a file (x86-64 numbering), if one is."""
        for task in Path(f"/proc/{vm.process.pid}/task").iterdir():
            with contextlib.suppress(FileNotFoundError, ProcessLookupError):  # An idle worker may end meanwhile.
                if Path(task, "syscall").read_text().startswith("257 "):
                    return Path(task, "comm").read_text().strip()
        return None

    # Few of the updates end in the vCPU's wait.
    for _ in range(300):
        vm.zmp.send(json.dumps({"execute": "screendump", "arguments": {"filename": str(fifo)}}) + "\n")
        name = wait_until(opener, "the dump did not open its file")
        # Opening the FIFO lets the dump go on wherever it waits.
        reader = os.open(fifo, os.O_RDONLY)
        try:
            while os.read(reader, 1 << 16):
                pass
        finally:
            os.close(reader)
        assert "return" in vm.zmp.message(), name
        assert "TCG" not in name, f"the dump opened its file on the vCPU thread {name!r}"
