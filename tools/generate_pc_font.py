"""Makes the PC text font table from a console font.

usage: generate_pc_font.py FONT OUTPUT

FONT is a PSF font (version 1 or 2, gzip-compressed or not) of 8 x 16 glyphs with a Unicode table. For each of
the 256 positions of code page 437 the table takes the glyph that the font's Unicode table gives to that
position's character, so the font's own glyph order does not matter. OUTPUT is a C++ file defining
`pc_font_8x16`, declared in ui/pc_font.h.
"""

import gzip
import os
import struct
import sys

WIDTH = 8
HEIGHT = 16

# Code page 437: the Unicode character shown at each position, with the graphic characters that the PC's
# display adapters draw for the control codes 0x01 to 0x1f and 0x7f.
CP437 = [
    # 0x00
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    # 0x10
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    # 0x20 to 0x7e are ASCII
    *range(0x20, 0x7F),
    # 0x7f
    0x2302,
    # 0x80
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    # 0x90
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    # 0xa0
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    # 0xb0
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    # 0xc0
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    # 0xd0
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    # 0xe0
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    # 0xf0
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
]
assert len(CP437) == 256

# Blank characters that a console font may leave out of its Unicode table; they are drawn as a space.
BLANKS = {0x0000, 0x00A0}

PSF1_MAGIC = b"\x36\x04"
PSF1_MODE512 = 0x01
PSF1_MODEHASTAB = 0x02
PSF1_MODESEQ = 0x04
PSF2_MAGIC = b"\x72\xb5\x4a\x86"
PSF2_HAS_UNICODE_TABLE = 0x01


class FontError(Exception):
    pass


def parse_psf1(data):
    if len(data) < 4:
        raise FontError("truncated header")
    mode, charsize = data[2], data[3]
    count = 512 if mode & PSF1_MODE512 else 256
    if not mode & (PSF1_MODEHASTAB | PSF1_MODESEQ):
        raise FontError("the font has no Unicode table")
    glyphs_end = 4 + count * charsize
    if len(data) < glyphs_end:
        raise FontError("truncated glyphs")
    glyphs = [data[4 + i * charsize : 4 + (i + 1) * charsize] for i in range(count)]
    table = data[glyphs_end:]
    if len(table) % 2:
        raise FontError("the Unicode table has an odd length")
    entries = []
    current, in_sequence = [], False
    for (value,) in struct.iter_unpack("<H", table):
        if value == 0xFFFF:
            entries.append(current)
            current, in_sequence = [], False
            if len(entries) == count:
                break
        elif value == 0xFFFE:
            # Sequences of combining characters follow; only single characters name a glyph here.
            in_sequence = True
        elif not in_sequence:
            current.append(value)
    return WIDTH, charsize, glyphs, entries


def parse_psf2(data):
    if len(data) < 32:
        raise FontError("truncated header")
    _version, headersize, flags, count, charsize, height, width = struct.unpack_from("<7I", data, 4)
    if width != WIDTH or charsize != height * ((width + 7) // 8):
        raise FontError(f"glyphs of {width} x {height} pixels in {charsize} bytes")
    if not flags & PSF2_HAS_UNICODE_TABLE:
        raise FontError("the font has no Unicode table")
    glyphs_end = headersize + count * charsize
    if headersize < 32 or len(data) < glyphs_end:
        raise FontError("truncated glyphs")
    glyphs = [data[headersize + i * charsize : headersize + (i + 1) * charsize] for i in range(count)]
    entries = []
    for raw in data[glyphs_end:].split(b"\xff")[:count]:
        # Each entry is UTF-8; 0xfe starts the sequences, which are left out as above.
        single = raw.split(b"\xfe")[0]
        try:
            entries.append([ord(c) for c in single.decode("utf-8")])
        except UnicodeDecodeError as e:
            raise FontError(f"bad UTF-8 in the Unicode table: {e}") from None
    return width, height, glyphs, entries


def load_font(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise FontError(f"cannot read it: {e.strerror}") from None
    if data[:2] == b"\x1f\x8b":
        try:
            data = gzip.decompress(data)
        except (OSError, EOFError) as e:
            raise FontError(f"bad gzip data: {e}") from None
    if data[:2] == PSF1_MAGIC:
        return parse_psf1(data)
    if data[:4] == PSF2_MAGIC:
        return parse_psf2(data)
    raise FontError("not a PSF font")


def pc_font_table(path):
    """The 256 glyphs of code page 437 from the font at `path`, 16 bytes each."""
    width, height, glyphs, entries = load_font(path)
    if (width, height) != (WIDTH, HEIGHT):
        raise FontError(f"its glyphs are {width} x {height} pixels, not {WIDTH} x {HEIGHT}")
    by_char = {}
    for index, chars in enumerate(entries):
        for c in chars:
            by_char.setdefault(c, index)
    table = []
    for position, c in enumerate(CP437):
        index = by_char.get(c)
        if index is None and c in BLANKS:
            index = by_char.get(0x20)
        if index is None:
            raise FontError(f"no glyph for U+{c:04X}, code page 437 position 0x{position:02x}")
        table.append(glyphs[index])
    return table


def render(font_name, table):
    lines = [
        f"// The PC text font, made by the build from the console font {font_name}.",
        "",
        '#include "ui/pc_font.h"',
        "",
        "namespace zova {",
        "",
        "const std::array<uint8_t, PC_FONT_GLYPHS * PC_FONT_HEIGHT> pc_font_8x16 = {",
    ]
    for position, glyph in enumerate(table):
        lines.append("    " + ", ".join(f"0x{b:02x}" for b in glyph) + f",  // 0x{position:02x}")
    lines += ["};", "", "}  // namespace zova", ""]
    return "\n".join(lines)


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__.split("\n\n")[1])
    font, output = argv[1], argv[2]
    try:
        table = pc_font_table(font)
    except FontError as e:
        sys.exit(f"generate_pc_font.py: the PC text font {font}: {e}")
    write_if_changed(output, render(os.path.basename(font), table))


if __name__ == "__main__":
    main(sys.argv)
