"""The generator of the PC text font: PSF fonts of both versions, compressed or not, in any glyph order."""

import gzip
import importlib.util
import random
import struct
import subprocess
import sys

import pytest

from harness import ROOT

TOOL = ROOT / "tools/generate_pc_font.py"
_spec = importlib.util.spec_from_file_location("generate_pc_font", TOOL)
generator = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(generator)


def test_code_page_437_is_the_standard_one():
    # Python's own codec knows the upper half; the lower half is ASCII but for the graphics of the control codes.
    assert [chr(c) for c in generator.CP437[0x80:]] == list(bytes(range(0x80, 0x100)).decode("cp437"))
    assert generator.CP437[0x20:0x7f] == list(range(0x20, 0x7f))
    assert [generator.CP437[i] for i in (0x01, 0x03, 0x10, 0x1c, 0x7f)] == [0x263A, 0x2665, 0x25BA, 0x221F, 0x2302]


def glyph(n):
    """16 rows that tell glyph n apart from every other."""
    return bytes([n & 0xff, n >> 8, *range(14)])


def make_font(version, order, extra=None, has_table=True):
    """A font whose glyph i shows code page 437 position order[i]; `extra` adds glyphs with their characters."""
    entries = [[generator.CP437[p]] for p in order] + [chars for chars, _ in (extra or [])]
    glyphs = [glyph(p) for p in order] + [g for _, g in (extra or [])]
    if version == 1:
        assert len(glyphs) in (256, 512)
        header = b"\x36\x04" + bytes([(0x01 if len(glyphs) == 512 else 0) | (0x02 if has_table else 0), 16])
        table = b"".join(struct.pack(f"<{len(e)}H", *e) + b"\xfe\xff\x41\x00\x0a\x03\xff\xff" for e in entries)
    else:
        header = struct.pack("<4s7I", b"\x72\xb5\x4a\x86", 0, 32, int(has_table), len(glyphs), 16, 16, 8)
        table = b"".join("".join(map(chr, e)).encode() + b"\xfeA\xcc\x8a\xff" for e in entries)
    return header + b"".join(glyphs) + (table if has_table else b"")


@pytest.mark.parametrize("version", [1, 2])
@pytest.mark.parametrize("compressed", [False, True])
def test_glyphs_follow_the_unicode_table(tmp_path, version, compressed):
    order = list(range(256))
    random.Random(version).shuffle(order)
    # NUL is missing, as in many console fonts, and is drawn as a space; a sequence (A with a ring, written as
    # two characters) names no glyph on its own.
    order.remove(0)
    extra = [([0x2591], bytes(16)), ([0x41], bytes([0xff] * 16))]
    if version == 1:
        extra += [([0x4000 + i], glyph(0x300 + i)) for i in range(512 - 255 - len(extra))]
    data = make_font(version, order, extra)
    path = tmp_path / ("font.psf.gz" if compressed else "font.psf")
    path.write_bytes(gzip.compress(data) if compressed else data)
    table = generator.pc_font_table(str(path))
    assert len(table) == 256
    # The first glyph that the table gives a character wins.
    assert table[1:] == [glyph(p) for p in range(1, 256)]
    assert table[0] == glyph(0x20)


@pytest.mark.parametrize("change, message", [
    (lambda data: data[:100], "truncated glyphs"),
    (lambda data: b"BM" + data[2:], "not a PSF font"),
    (lambda data: data[:-4 * 256], "no glyph for U+"),
])
def test_bad_fonts_stop_the_build_with_a_reason(tmp_path, change, message):
    font = tmp_path / "font.psf"
    font.write_bytes(change(make_font(2, list(range(256)))))
    output = tmp_path / "out.cpp"
    result = subprocess.run([sys.executable, TOOL, font, output], capture_output=True, text=True)
    assert result.returncode != 0
    assert message in result.stderr and str(font) in result.stderr, result.stderr
    assert not output.exists()


def test_fonts_without_a_table_or_of_another_size_are_refused(tmp_path):
    font = tmp_path / "font.psf"
    font.write_bytes(make_font(1, list(range(256)), has_table=False))
    with pytest.raises(generator.FontError, match="no Unicode table"):
        generator.pc_font_table(str(font))
    font.write_bytes(struct.pack("<4s7I", b"\x72\xb5\x4a\x86", 0, 32, 1, 256, 28, 14, 12) + bytes(256 * 28))
    with pytest.raises(generator.FontError, match="12 x 14"):
        generator.pc_font_table(str(font))
    with pytest.raises(generator.FontError, match="cannot read it"):
        generator.pc_font_table(str(tmp_path / "missing.psf"))


def test_output_is_left_alone_when_unchanged(tmp_path):
    font = tmp_path / "font.psf"
    font.write_bytes(make_font(2, list(range(256))))
    output = tmp_path / "out.cpp"
    subprocess.run([sys.executable, TOOL, font, output], check=True)
    text = output.read_text()
    assert "0x01, 0x00, 0x00, 0x01, 0x02" in text and "pc_font_8x16" in text
    before = output.stat().st_mtime_ns
    subprocess.run([sys.executable, TOOL, font, output], check=True)
    assert output.stat().st_mtime_ns == before
