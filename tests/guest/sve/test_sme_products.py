"""SME's integer outer products and its additions of a vector to a tile, on random elements, accumulators and
predicates, against a model of their definitions written here. The program runs at EL3 in streaming mode with a
streaming vector of 256 bits: for each instruction it loads the operands, the predicates and the tile's rows, runs
it, and stores the tile's rows, which the test reads once the program has stored its end mark."""

import random
import shutil
from pathlib import Path

import pytest
from harness import Vm
from harness.guests import build_assembly
from harness.waiting import wait_until

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")

VECTOR = 32  # bytes, as SMCR_EL3.LEN = 1 makes it
RESULTS = 0x41400000
END_MARK = 0x5a5a5a5a
# The signedness of the first and second operands, and whether the products are added or subtracted.
PRODUCTS = {"smopa": (True, True, 1), "umopa": (False, False, 1), "sumopa": (True, False, 1),
            "usmopa": (False, True, 1), "smops": (True, True, -1), "umops": (False, False, -1),
            "sumops": (True, False, -1), "usmops": (False, True, -1)}
FRAME = """
    .arch armv9-a+sve2+sme+sme-i64
    .text
    .global _start
_start:
    mov x0, #(1 << 8) | (1 << 12)      // CPTR_EL3: EZ, ESM
    msr cptr_el3, x0
    isb
    mov x0, #1                          // a vector of 256 bits
    msr s3_6_c1_c2_6, x0                // SMCR_EL3
    msr s3_6_c1_c2_0, x0                // ZCR_EL3
    isb
    smstart
    ldr x20, ={results:#x}
    adr x21, operands
    ptrue p7.b
"""


def signed(value, bits):
    return value - (1 << bits) if value >> (bits - 1) & 1 else value


class Program:
    """The instructions, their operands and the tiles that they must leave."""

    def __init__(self, generator):
        self.generator, self.lines, self.operands, self.expected = generator, [], b"", []

    def random_bytes(self, count):
        return bytes(self.generator.getrandbits(8) for _ in range(count))

    def add(self, insn, tile, suffix, esize, zn, zm, pn, pm, tile_in, tile_out):
        """Loads z0, z1, p0, p1 and the tile's rows from the operands, runs `insn` and stores the rows."""
        dim = VECTOR * 8 // esize
        self.lines += [f"    // {insn}", f"    ldr x9, ={len(self.operands)}", "    add x9, x9, x21",
                       "    ldr z0, [x9]", "    add x9, x9, #32", "    ldr z1, [x9]", "    add x9, x9, #32",
                       "    ldr p0, [x9]", "    add x9, x9, #4", "    ldr p1, [x9]", "    add x9, x9, #4"]
        for row in range(dim):
            self.lines += ["    ldr z2, [x9]", "    add x9, x9, #32", f"    mov w12, #{row}",
                           f"    mova {tile}h.{suffix}[w12, 0], p7/m, z2.{suffix}"]
        self.lines.append(f"    {insn}")
        for row in range(dim):
            self.lines += [f"    mov w12, #{row}", f"    mova z3.{suffix}, p7/m, {tile}h.{suffix}[w12, 0]",
                           "    str z3, [x20]", "    add x20, x20, #32"]
        self.operands += zn + zm + pn + pm + b"".join(v.to_bytes(esize // 8, "little") for v in tile_in)
        self.expected.append((insn, esize, tile_out))

    def source(self):
        data = [f"    .byte {', '.join(map(str, self.operands[i:i + 16]))}" for i in range(0, len(self.operands), 16)]
        end = f"    ldr x0, ={END_MARK:#x}\n    str x0, [x20]\n1:  wfi\n    b 1b\n    .ltorg\n    .balign 16\n"
        return FRAME.format(results=RESULTS) + "\n".join(self.lines) + "\n" + end + "operands:\n" + "\n".join(
            data) + "\n"


def active(predicate, index, element_bytes):
    """Whether element `index` of a vector of elements of `element_bytes` bytes is active in `predicate`."""
    bit = index * element_bytes
    return predicate[bit // 8] >> (bit % 8) & 1


def element(vector, index, element_bytes, is_signed):
    value = int.from_bytes(vector[index * element_bytes:(index + 1) * element_bytes], "little")
    return signed(value, 8 * element_bytes) if is_signed else value


def outer_products(program):
    """Each integer outer product into 32-bit tiles from bytes and into 64-bit ones from halfwords: each element of
    the tile gains or loses the sum of four products of the row's and the column's elements, those of each whose
    predicates are both active."""
    for name, (first_signed, second_signed, sign) in PRODUCTS.items():
        for esize, tile, suffix, narrow in ((32, "za1", "s", "b"), (64, "za3", "d", "h")):
            dim, narrow_bytes = VECTOR * 8 // esize, esize // 32
            zn, zm = program.random_bytes(VECTOR), program.random_bytes(VECTOR)
            pn, pm = program.random_bytes(VECTOR // 8), program.random_bytes(VECTOR // 8)
            tile_in = [program.generator.getrandbits(esize) for _ in range(dim * dim)]
            tile_out = []
            for row in range(dim):
                for column in range(dim):
                    total = tile_in[row * dim + column]
                    for k in range(4):
                        i, j = 4 * row + k, 4 * column + k
                        if active(pn, i, narrow_bytes) and active(pm, j, narrow_bytes):
                            total += sign * element(zn, i, narrow_bytes, first_signed) * element(
                                zm, j, narrow_bytes, second_signed)
                    tile_out.append(total & ((1 << esize) - 1))
            program.add(f"{name} {tile}.{suffix}, p0/m, p1/m, z0.{narrow}, z1.{narrow}", tile, suffix, esize, zn, zm,
                        pn, pm, tile_in, tile_out)


def vector_additions(program):
    """ADDHA adds the vector to each row whose predicate in the first is active, in the columns active in the
    second; ADDVA to each column, in the rows active in the first and the columns active in the second."""
    for name in ("addha", "addva"):
        for esize, tile, suffix in ((32, "za2", "s"), (64, "za5", "d")):
            dim, element_bytes = VECTOR * 8 // esize, esize // 8
            zn = program.random_bytes(VECTOR)
            pn, pm = program.random_bytes(VECTOR // 8), program.random_bytes(VECTOR // 8)
            tile_in = [program.generator.getrandbits(esize) for _ in range(dim * dim)]
            tile_out = []
            for row in range(dim):
                for column in range(dim):
                    total = tile_in[row * dim + column]
                    if active(pn, row, element_bytes) and active(pm, column, element_bytes):
                        total += element(zn, column if name == "addha" else row, element_bytes, False)
                    tile_out.append(total & ((1 << esize) - 1))
            program.add(f"{name} {tile}.{suffix}, p0/m, p1/m, z0.{suffix}", tile, suffix, esize, zn, zn, pn, pm,
                        tile_in, tile_out)


@pytest.mark.parametrize("seed", [1, 2])
def test_integer_outer_products_and_vector_additions_leave_the_tiles_of_their_definitions(tmp_path, seed):
    program = Program(random.Random(seed))
    outer_products(program)
    vector_additions(program)
    source = tmp_path / "sme_products.S"
    source.write_text(program.source())
    elf = build_assembly(tmp_path, source, base=0x40100000)
    size = sum(len(tile) * esize // 8 for _, esize, tile in program.expected) + 8
    dump = tmp_path / "results"
    with Vm("-M virt,secure=on,virtualization=on,gic-version=3 -m 256M -nodefaults -display none", "-cpu max",
            f"-device loader,file={elf},cpu-num=0") as vm:

        def results():
            vm.zmp("pmemsave", val=RESULTS, size=size, filename=str(dump))
            data = dump.read_bytes()
            return data if int.from_bytes(data[-8:], "little") == END_MARK else None

        data = wait_until(results, lambda: vm.stalled("the program did not reach its end"))
    wrong, at = [], 0
    for insn, esize, tile in program.expected:
        width = esize // 8
        got = [int.from_bytes(data[at + i * width:at + (i + 1) * width], "little") for i in range(len(tile))]
        at += len(tile) * width
        differ = [f"[{i}] {want:#x} got {value:#x}" for i, (want, value) in enumerate(zip(tile, got)) if want != value]
        if differ:
            wrong.append(f"{insn}: {len(differ)} of {len(tile)} elements differ: " + ", ".join(differ[:4]))
    assert not wrong, "\n".join(wrong)
