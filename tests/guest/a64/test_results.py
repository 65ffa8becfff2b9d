"""Results of the instructions of the later extensions that no compiled program reaches, against models of their
definitions written here: each case sets its inputs, runs at EL3 with the MMU off, and leaves x0, x1, NZCV and FPSR
in memory, which the test reads once the program has stored its end mark.

The cases: rounding to 32- and 64-bit integers in floating point, the JavaScript conversion and its Z flag, the
reciprocal exponent, the conversion to BFloat16 in every rounding mode; the flag conversions AXFLAG and XAFLAG and
SETF8 and SETF16; the 8-bit integer matrix and dot products, SQRDMLAH and CRC32CX; SVE2's bit permutations and its
128-bit carry-less products; and the MTE pointer arithmetic GMI, SUBP, SUBPS and CMPP."""

import math
import random
import shutil
import struct
from fractions import Fraction

import pytest
from harness import Vm
from harness.guests import build_assembly
from harness.waiting import wait_until

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")

BASE = 0x40100000
RESULTS = 0x41400000
END_MARK = 0x5a5a5a5a
MACHINE = "-M virt,secure=on,virtualization=on,gic-version=3,mte=on -m 256M -nodefaults -display none"
MARCH = "armv8.6-a+sve2+sve2-bitperm+sve2-aes+bf16+i8mm+fp16+memtag+flagm"
M64 = (1 << 64) - 1
IOC, OFC, UFC, IXC, IDC = 1, 4, 8, 16, 128
QC = 1 << 27
FPCR_FZ, FPCR_DN = 1 << 24, 1 << 25
FRAME = """
    .text
    .global _start
_start:
    mov x0, #(1 << 8)                   // CPTR_EL3.EZ: SVE on, FP and SIMD not trapped
    msr cptr_el3, x0
    isb
    ldr x20, ={results:#x}
"""
CASE = """
    ldr x21, ={fpcr:#x}
    ldr x22, ={nzcv:#x}
    mov x0, xzr
    mov x1, xzr
    msr fpsr, xzr
    msr fpcr, x21
    msr nzcv, x22
{body}
    mrs x2, nzcv
    mrs x3, fpsr
    stp x0, x1, [x20], #16
    stp x2, x3, [x20], #16
"""
END = """
    ldr x0, ={mark:#x}
    str x0, [x20]
1:  wfi
    b 1b
"""


class Case:
    """Instructions that leave their results in x0 and x1, and what those, NZCV and FPSR must be (None: any)."""

    def __init__(self, body, x0, x1=None, nzcv=None, fpsr=0, fpcr=0, nzcv_in=0):
        self.body, self.want, self.fpcr, self.nzcv_in = body, (x0, x1, nzcv, fpsr), fpcr, nzcv_in


def run(tmp_path, cases):
    """The results of each case: x0, x1, NZCV and FPSR."""
    source = tmp_path / "results.S"
    source.write_text(FRAME.format(results=RESULTS) + "".join(
        CASE.format(fpcr=case.fpcr, nzcv=case.nzcv_in, body=case.body) for case in cases) + END.format(mark=END_MARK))
    program = build_assembly(tmp_path, source, march=MARCH, base=BASE)
    dump, size = tmp_path / "results", 32 * len(cases) + 8
    with Vm(MACHINE, "-cpu max", f"-device loader,file={program},cpu-num=0") as vm:

        def records():
            vm.zmp("pmemsave", val=RESULTS, size=size, filename=str(dump))
            words = struct.unpack(f"<{size // 8}Q", dump.read_bytes())
            return words if words[-1] == END_MARK else None

        words = wait_until(records, lambda: vm.stalled("the program did not reach the end of its cases"))
    return [words[4 * i:4 * i + 4] for i in range(len(cases))]


def check(tmp_path, cases):
    wrong = []
    for case, got in zip(cases, run(tmp_path, cases)):
        if any(want is not None and want != value for want, value in zip(case.want, got)):
            wrong.append(f"{case.body.strip()}: want " + " ".join("-" if w is None else hex(w) for w in case.want)
                         + " got " + " ".join(hex(g) for g in got))
    assert not wrong, "x0 x1 NZCV FPSR\n" + "\n".join(wrong)


def double_bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def single_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def load_d(bits):
    return f"    ldr x9, ={bits:#x}\n    fmov d0, x9\n"


def load_s(bits):
    return f"    ldr w9, ={bits:#x}\n    fmov s0, w9\n"


def load_v(reg, low, high):
    return f"    ldr x9, ={low:#x}\n    ldr x10, ={high:#x}\n    mov v{reg}.d[0], x9\n    mov v{reg}.d[1], x10\n"


READ_V2 = "    mov x0, v2.d[0]\n    mov x1, v2.d[1]\n"


def round_to_int_bits(x, bits, to_zero):
    """FRINT32Z, FRINT32X, FRINT64Z, FRINT64X: the value and the exceptions. What is not finite, or rounds
    outside the signed integers of `bits` bits, gives the most negative of them and Invalid Operation alone."""
    most_negative = -(2.0 ** (bits - 1))
    if not math.isfinite(x):
        return most_negative, IOC
    if x == 0:
        return x, 0
    exact = Fraction(x)
    if to_zero:
        rounded = math.trunc(exact)
    else:
        rounded = round(exact)  # to nearest, ties to even: FPCR.RMode 0
    if not -(2 ** (bits - 1)) <= rounded < 2 ** (bits - 1):
        return most_negative, IOC
    return math.copysign(float(rounded), x), IXC if rounded != exact else 0


def javascript_convert(x):
    """FJCVTZS: the low 32 bits of the value rounded to zero, Z when that is exact, in range and not -0."""
    if not math.isfinite(x):
        return 0, 0, IOC
    exact = Fraction(x)
    rounded = math.trunc(exact)
    if not -(2 ** 31) <= rounded < 2 ** 31:
        return rounded & 0xffffffff, 0, IOC
    if rounded != exact:
        return rounded & 0xffffffff, 0, IXC
    return rounded & 0xffffffff, int(math.copysign(1, x) > 0 or rounded != 0), 0


def reciprocal_exponent(bits, flush=False):
    """FRECPX of a double: the sign, the exponent inverted and a zero fraction; zeros and subnormals take the
    largest finite exponent; NaNs are quietened."""
    exponent, fraction = bits >> 52 & 0x7ff, bits & ((1 << 52) - 1)
    if exponent == 0x7ff and fraction:
        return bits | 1 << 51, 0 if fraction >> 51 else IOC
    sign = bits & 1 << 63
    if exponent == 0:
        return sign | 0x7fe << 52, IDC if fraction and flush else 0
    return sign | (~exponent & 0x7ff) << 52, 0


def to_bfloat16(bits, mode=0, default_nan=False, flush=False):
    """BFCVT of a single: rounded in FPCR's mode to the upper 16 bits."""
    exponent, fraction, sign = bits >> 23 & 0xff, bits & 0x7fffff, bits >> 31
    if exponent == 0xff and fraction:
        flags = 0 if fraction >> 22 else IOC
        return (0x7fc0 if default_nan else (bits | 1 << 22) >> 16), flags
    if exponent == 0 and fraction and flush:
        return sign << 15, IDC
    low, high = bits & 0xffff, bits >> 16
    if low == 0 or exponent == 0xff:
        return high, 0
    up = [low > 0x8000 or (low == 0x8000 and high & 1), not sign, bool(sign), False][mode]
    result = high + up
    flags = IXC
    if result >> 7 & 0xff == 0xff:
        flags |= OFC
    if exponent == 0 and result >> 7 & 0xff == 0:
        flags |= UFC
    return result, flags


NAN, INF = float("nan"), float("inf")
ROUNDED = [1.5, 2.5, -2.5, -0.3, 0.0, -0.0, 3e9, -2147483648.5, -2147483649.0, 2147483647.5, 2147483646.5, 9.3e18,
           -9.223372036854775808e18, 9.223372036854775807e18, NAN, INF, -INF, 4.5e15 + 0.5, 1e300]


def floating_point_cases():
    cases = []
    for bits in (32, 64):
        for suffix, to_zero in (("z", True), ("x", False)):
            for x in ROUNDED:
                value, flags = round_to_int_bits(x, bits, to_zero)
                cases.append(Case(load_d(double_bits(x)) + f"    frint{bits}{suffix} d1, d0\n    fmov x0, d1\n",
                                  double_bits(value), fpsr=flags))
                single = INF if math.isfinite(x) and abs(x) > 3.4e38 else struct.unpack("<f", struct.pack("<f", x))[0]
                value, flags = round_to_int_bits(single, bits, to_zero)
                cases.append(Case(load_s(single_bits(single)) + f"    frint{bits}{suffix} s1, s0\n    fmov w0, s1\n",
                                  single_bits(value), fpsr=flags))
    for x in [1.5, -3.0, 5.0, -0.0, 0.0, 2.0 ** 32 + 5, -(2.0 ** 31), 2.0 ** 31, -0.5, 1e300, NAN, INF, -1.0e10,
              2147483647.0, 4294967301.5]:
        value, z, flags = javascript_convert(x)
        # N, C and V are cleared whatever they were.
        cases.append(Case(load_d(double_bits(x)) + "    fjcvtzs w0, d0\n", value, nzcv=z << 30, fpsr=flags,
                          nzcv_in=0xf << 28))
    for bits in [double_bits(1.0), double_bits(-3.0), 0, 1 << 63, 1, double_bits(INF), double_bits(-INF),
                 0x7ff4000000000000, double_bits(1e-310), double_bits(1e300)]:
        value, flags = reciprocal_exponent(bits)
        cases.append(Case(load_d(bits) + "    frecpx d1, d0\n    fmov x0, d1\n", value, fpsr=flags))
    value, flags = reciprocal_exponent(1, flush=True)
    cases.append(Case(load_d(1) + "    frecpx d1, d0\n    fmov x0, d1\n", value, fpsr=flags, fpcr=FPCR_FZ))
    convert = "    bfcvt h1, s0\n    fmov w0, s1\n"
    for bits in [single_bits(1.0), 0x3f808000, 0x3f818000, 0x3f808001, 0xbf808001, 0x7f7fffff, 0x7f800000,
                 0x7fa00000, 0xffc12345, 0x00012345, 0x80400000]:
        for mode in range(4):
            value, flags = to_bfloat16(bits, mode)
            cases.append(Case(load_s(bits) + convert, value, fpsr=flags, fpcr=mode << 22))
    value, flags = to_bfloat16(0x7fa00000, default_nan=True)
    cases.append(Case(load_s(0x7fa00000) + convert, value, fpsr=flags, fpcr=FPCR_DN))
    value, flags = to_bfloat16(0x00012345, flush=True)
    cases.append(Case(load_s(0x00012345) + convert, value, fpsr=flags, fpcr=FPCR_FZ))
    return cases


def flag_cases():
    cases = []
    for nzcv in range(16):
        n, z, c, v = nzcv >> 3 & 1, nzcv >> 2 & 1, nzcv >> 1 & 1, nzcv & 1
        for name, (n2, z2, c2, v2) in (("axflag", (0, z | v, c & ~v & 1, 0)),
                                       ("xaflag", (~c & ~z & 1, z & c, c | z, ~c & z & 1))):
            cases.append(Case(f"    {name}\n", 0, nzcv=n2 << 31 | z2 << 30 | c2 << 29 | v2 << 28, nzcv_in=nzcv << 28))
    # SETF8 and SETF16: N from the top bit, Z from the low bits, V from the top bit and the one above; C kept.
    for value in [0, 0x80, 0x180, 0x100, 0x7f, 0x8000, 0x18000, 0x10000, 0x7fff, 0xffff, 0x12340000]:
        for carry in (0, 1):
            for name, width in (("setf8", 8), ("setf16", 16)):
                top, low = value >> (width - 1) & 1, value & ((1 << width) - 1)
                nzcv = top << 31 | (low == 0) << 30 | carry << 29 | ((value >> width & 1) ^ top) << 28
                cases.append(Case(f"    ldr w8, ={value:#x}\n    {name} w8\n", 0, nzcv=nzcv, nzcv_in=carry << 29))
    return cases


def signed8(x):
    return x - 256 if x & 0x80 else x


def signed32(x):
    return x - (1 << 32) if x >> 31 else x


def lanes(low, high, size):
    mask = (1 << size) - 1
    return [(low >> i) & mask for i in range(0, 64, size)] + [(high >> i) & mask for i in range(0, 64, size)]


def pack_words(words):
    words = [w & 0xffffffff for w in words]
    return words[0] | words[1] << 32, words[2] | words[3] << 32


def extract_bits(x, mask):
    return sum((x >> i & 1) << k for k, i in enumerate(i for i in range(64) if mask >> i & 1))


def deposit_bits(x, mask):
    return sum((x >> k & 1) << i for k, i in enumerate(i for i in range(64) if mask >> i & 1))


def group_bits(x, mask):
    return (extract_bits(x, mask) | extract_bits(x, ~mask & M64) << bin(mask).count("1")) & M64


def carryless(a, b):
    product = 0
    for i in range(64):
        if b >> i & 1:
            product ^= a << i
    return product


def integer_vector_cases():
    generator = random.Random(5)
    cases = []
    for _ in range(6):
        n, m, d = [(generator.getrandbits(64), generator.getrandbits(64)) for _ in range(3)]
        nb, mb, acc = lanes(*n, 8), lanes(*m, 8), [signed32(w) for w in lanes(*d, 32)]
        setup = load_v(0, *n) + load_v(1, *m) + load_v(2, *d)

        def dot(index, fa, fb):
            return pack_words([acc[i] + sum(fa(nb[4 * i + k]) * fb(mb[4 * (i if index is None else index) + k])
                                            for k in range(4)) for i in range(4)])

        cases.append(Case(setup + "    usdot v2.4s, v0.16b, v1.16b\n" + READ_V2, *dot(None, int, signed8)))
        cases.append(Case(setup + "    sdot v2.4s, v0.16b, v1.16b\n" + READ_V2, *dot(None, signed8, signed8)))
        cases.append(Case(setup + "    udot v2.4s, v0.16b, v1.4b[3]\n" + READ_V2, *dot(3, int, int)))
        words_n, words_m = [signed32(w) for w in lanes(*n, 32)], [signed32(w) for w in lanes(*m, 32)]
        # SQRDMLAH: the accumulator in the high half, plus twice the product and the rounding bit, taken back to the
        # high half and saturated, which sets QC.
        for operand, factors in (("v1.4s", words_m), ("v1.s[2]", [words_m[2]] * 4)):
            totals = [((a << 32) + 2 * b * c + (1 << 31)) >> 32 for a, b, c in zip(acc, words_n, factors)]
            saturated = [max(-(1 << 31), min((1 << 31) - 1, total)) for total in totals]
            cases.append(Case(setup + f"    sqrdmlah v2.4s, v0.4s, {operand}\n" + READ_V2, *pack_words(saturated),
                              fpsr=QC if saturated != totals else 0))
        cases.append(Case(f"    ldr x8, ={n[0]:#x}\n    ldr x9, ={m[0]:#x}\n    crc32cx w0, w8, x9\n",
                          crc32c(n[0] & 0xffffffff, m[0])))
        for index in range(4):
            cases.append(Case(setup + f"    usdot v2.4s, v0.16b, v1.4b[{index}]\n" + READ_V2,
                              *dot(index, int, signed8)))
            cases.append(Case(setup + f"    sudot v2.4s, v0.16b, v1.4b[{index}]\n" + READ_V2,
                              *dot(index, signed8, int)))
        # The 2x8 matrix of the first operand by the transpose of the second's, added to the 2x2 accumulator.
        for name, fa, fb in (("smmla", signed8, signed8), ("ummla", int, int), ("usmmla", int, signed8)):
            product = [acc[2 * i + j] + sum(fa(nb[8 * i + k]) * fb(mb[8 * j + k]) for k in range(8))
                       for i in range(2) for j in range(2)]
            cases.append(Case(setup + f"    {name} v2.4s, v0.16b, v1.16b\n" + READ_V2, *pack_words(product)))
        operands = load_v(0, *n) + load_v(1, *m)
        for name, function in (("bext", extract_bits), ("bdep", deposit_bits), ("bgrp", group_bits)):
            cases.append(Case(operands + f"    {name} z2.d, z0.d, z1.d\n" + READ_V2,
                              function(n[0], m[0]), function(n[1], m[1])))
        for name, product in (("pmullb", carryless(n[0], m[0])), ("pmullt", carryless(n[1], m[1]))):
            cases.append(Case(operands + f"    {name} z2.q, z0.d, z1.d\n" + READ_V2, product & M64, product >> 64))
    return cases


def crc32c(crc, data):
    """CRC32C's step over the eight bytes of `data`, first byte lowest, with no inversion before or after."""
    for index in range(8):
        crc ^= data >> (8 * index) & 0xff
        for _ in range(8):
            crc = crc >> 1 ^ (0x82f63b78 if crc & 1 else 0)
    return crc


def signed56(x):
    x &= (1 << 56) - 1
    return (x - (1 << 56) if x >> 55 else x) & M64


def subtraction_flags(a, b):
    result = (a - b) & M64
    signed = [v - (1 << 64) if v >> 63 else v for v in (a, b, result)]
    return (result >> 63) << 31 | (result == 0) << 30 | (a >= b) << 29 | (signed[0] - signed[1] != signed[2]) << 28


def tag_arithmetic_cases():
    cases = []
    for a, b in [(0x0a00123456789abc, 0x0300123456789abc), (0x0f80000000000000, 0x0100000000000001),
                 (0x00007fffffffffff, 0x0080000000000000), (0xff123456789abcde, 0x00123456789abcdd), (0, 0)]:
        operands = f"    ldr x8, ={a:#x}\n    ldr x9, ={b:#x}\n"
        difference = (signed56(a) - signed56(b)) & M64
        flags = subtraction_flags(signed56(a), signed56(b))
        cases += [Case(operands + "    gmi x0, x8, x9\n", b | 1 << (a >> 56 & 15)),
                  Case(operands + "    subp x0, x8, x9\n", difference),
                  Case(operands + "    subps x0, x8, x9\n", difference, nzcv=flags),
                  Case(operands + "    cmpp x8, x9\n", 0, nzcv=flags, nzcv_in=0xf << 28)]
    return cases


GROUPS = {"floating point": floating_point_cases, "flags": flag_cases, "integer vectors": integer_vector_cases,
          "tag arithmetic": tag_arithmetic_cases}


@pytest.mark.parametrize("group", GROUPS)
def test_results_are_those_of_the_definitions(tmp_path, group):
    check(tmp_path, GROUPS[group]())
