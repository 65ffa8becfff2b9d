"""A sweep of the A64 instruction forms that the CPU models advertise, run at the exception levels they are meant
for: each form that a model has must run without an exception, and each that it lacks must be undefined.

The forms come from a64.txt. They are assembled with the cross assembler into one bare-metal program that starts
at EL3, runs the el3 forms, drops to Non-secure EL2 and runs the el2 forms, drops to EL1 with the MMU on, runs the
el1 and both forms, then drops to EL0 and runs the el0 and both forms again. Before each form the program sets x0 to
x29 and sp to a scratch page; the exception vectors of every level record the first syndrome that a form takes and
go on after it. The A32 forms of
a32.txt and random A32 words run likewise in Secure SVC mode and then in User mode, on an AArch32 model from its
reset and on max and cortex-a57 from an AArch64 EL3 that gives every lower level to AArch32.

Run it alone for the table of every form and what it did:
python3 tests/guest/sweep/test_sweep.py [-cpu MODEL] [-a32 [-hyp] [-t32]] [-words N] [-seed S]"""

import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
    os.environ.setdefault("ZOVA", str(Path(__file__).resolve().parents[3] / "build/release/zova"))
from harness import Vm  # noqa: E402
from harness.waiting import wait_until  # noqa: E402

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-as"), reason="needs the cross assembler")

HERE = Path(__file__).parent
ARCH = ("armv9.3-a+memtag+sve2-aes+sve2-bitperm+sve2-sha3+sve2-sm4+f32mm+f64mm+i8mm+bf16+sme+sme-f64+sme-i64+rng"
        "+ls64+predres+sb+ssbs+flagm+pauth+rcpc+crypto+sm4+sha3+fp16fml+tme+cssc+mops+hbc")
# The instruction sets of the models, as the assembler names them, for the words of random_forms.
MODEL_ARCH = {
    "max": ("armv8.6-a+fp16+fp16fml+crypto+sm4+sha3+sve2+sve2-aes+sve2-bitperm+sve2-sha3+sve2-sm4+f32mm+f64mm"
            "+memtag+rng"),
    "cortex-a57": "armv8-a+crypto+crc",
}
# Where the assembler's sets are not the models': it takes SHA512 with the cryptographic instructions, which
# cortex-a57 has without SHA512, and some of the BF16 forms, of SVE among them, without their features; and BFC,
# an alias of the BFM of every model, only from the 8.2 set on.
NOT_ON_A57 = re.compile(r"sha512|bf(cvt|dot|mlal|mmla)|.*\bz\d+\.")
ON_A57 = ("bfc",)
# Where random_forms draws its words: the classes of data processing, which touch no memory and do not branch.
WORD_CLASSES = [  # (mask, value) of bits 31:25
    (0x0e << 25, 0x08 << 25),  # data processing, immediate: bits 28:26 = 100
    (0x07 << 25, 0x05 << 25),  # data processing, register: bits 27:25 = 101
    (0x07 << 25, 0x07 << 25),  # SIMD and floating point: bits 27:25 = 111
    (0x4f << 25, 0x02 << 25),  # SVE without its memory forms: bit 31 = 0, bits 28:25 = 0010
]
# The classes of loads and stores, whose words may also take an abort: every register holds the scratch address,
# and an address made of two of them lies where nothing is mapped.
MEMORY_CLASSES = [
    (0x05 << 25, 0x04 << 25),  # loads and stores: bits 27 and 25 = 1 and 0
    (0x4f << 25, 0x42 << 25),  # SVE loads and stores: bit 31 = 1, bits 28:25 = 0010
]
# SME, run in streaming mode with ZA on; its loads and stores may abort too.
SME_CLASS = (0x4f << 25, 0x40 << 25)  # bit 31 = 1, bits 28:25 = 0000
ABORTS = (0x24, 0x25)
RESULTS = 0x41400000
FAULT_ADDRESSES = RESULTS + 0x200000
# The page that every register of a form points into as it starts.
SCRATCH = 0x41200000
# The end of the code that the program maps as such, and its last block, which is guarded.
CODE_END = 0x41000000
GUARDED = CODE_END - 0x200000
# Tag memory only for a model with MTE, which the board refuses for one without it.
MACHINE = "-M virt,secure=on,virtualization=on,gic-version=3{} -m 256M -nodefaults -display none"
NO_EXCEPTION = (1 << 64) - 1
END_MARK = 0x5a5a5a5a

BASE = {"base", "fp", "advsimd", "aes", "pmull", "sha1", "sha256", "pauth-hints", "bti", "dgh", "hints",
        "sys-el1", "el0-regs", "el2-regs", "el2-at-el2", "el3-regs", "gicv3", "gicv3-el3", "id-space", "hint-space",
        "words-v8", "words-v8-memory"}
# What max lacks: the features that its ID registers do not advertise.
NOT_ON_MAX = {"mops", "cssc", "hbc", "wfxt", "ls64", "xs", "tme", "unadvertised", "unadvertised-el3",
              "el0-undefined", "el1-undefined", "el2-undefined", "words-unallocated"}
# What the ARMv8.2 cores add to it.
V8_2 = {"lse", "rdm", "fp16", "dpb", "pan", "pan2", "uao", "lor", "vh", "vh-el2"}
# The features of each model, as its ID registers advertise them.
FEATURES = {
    "cortex-a35": BASE,
    "cortex-a53": BASE,
    "cortex-a57": BASE,
    "cortex-a72": BASE,
    "cortex-a76": BASE | V8_2 | {"dotprod", "rcpc", "ssbs", "ras"},
    "neoverse-n1": BASE | V8_2 | {"dotprod", "rcpc", "ssbs", "ras"},
    "a64fx": BASE | V8_2 | {"fcma", "sve", "sve-el1", "sve-el3"},
    "max": None,  # everything in the table but NOT_ON_MAX
}


def _run(*command):
    result = subprocess.run([str(word) for word in command], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr[-4000:]
    return result.stdout


def parse_table(text):
    """The groups of the table: (group, where, [form, ...]), a form being its instructions."""
    groups = []
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            name, where = line[1:].split("]")
            groups.append((name, where.strip(), []))
        else:
            groups[-1][2].extend([insn.strip() for insn in form.split("&")] for form in line.split(";"))
    return groups


def rejected_lines(folder, arch, lines):
    """The indexes of the lines that the assembler does not take for `arch`, and the words of the others."""
    source, obj = Path(folder) / "words.s", Path(folder) / "words.o"
    source.write_text("".join(f"{line}\n" for line in lines))
    result = subprocess.run(["aarch64-linux-gnu-as", f"-march={arch}", "--no-warn", str(source), "-o", str(obj)],
                            capture_output=True, text=True)
    rejected = {int(line.split(":")[1]) - 1 for line in result.stderr.splitlines() if ": Error:" in line}
    if rejected:
        return rejected, None
    _run("aarch64-linux-gnu-objcopy", "-O", "binary", "-j", ".text", obj, obj.with_suffix(".bin"))
    return rejected, obj.with_suffix(".bin").read_bytes()


LLVM_MC_ATTRIBUTES = ("+v9a,+sve2,+sve2-aes,+sve2-sha3,+sve2-sm4,+sve2-bitperm,+f32mm,+f64mm,+i8mm,+bf16,+mte,+rand"
                      ",+sme,+sme-f64,+sme-i64,+fp16fml,+sm4,+sha3,+crypto,+fullfp16,+predres,+sb,+ssbs,+flagm"
                      ",+rcpc,+ls64,+tme,+mops,+hbc")


def llvm_mc_refused(words):
    """The indexes of the words that llvm-mc finds no instruction for, with every feature of the table; none
    without llvm-mc."""
    if not shutil.which("llvm-mc"):
        return set()
    text = "".join(" ".join(f"{byte:#04x}" for byte in word.to_bytes(4, "little")) + "\n" for word in words)
    result = subprocess.run(["llvm-mc", "-triple=aarch64", f"-mattr={LLVM_MC_ATTRIBUTES}", "--disassemble"],
                            input=text, capture_output=True, text=True)
    return {int(line.split(":")[1]) - 1 for line in result.stderr.splitlines()
            if line.startswith("<stdin>:") and "invalid instruction encoding" in line}


def random_forms(folder, count, seed):
    """Random words of the data-processing, load and store and SME classes, each in the group that the binutils
    give it: words-v8 when both models' instruction sets have it, words-max when only max's has it (with -memory
    for loads and stores, and words-max-sme for SME), words-unallocated when the disassembler knows no
    data-processing instruction for it. Words that the assembler encodes otherwise, or that belong to
    neither set, are left out, since the assembler's reading of them is not the architecture's."""
    generator = random.Random(seed)
    words, memory, sme = [], set(), set()
    for mask, value in WORD_CLASSES + MEMORY_CLASSES + [SME_CLASS]:
        drawn = range(len(words), len(words) + count // len(WORD_CLASSES))
        (memory if (mask, value) in MEMORY_CLASSES else sme if (mask, value) == SME_CLASS else set()).update(drawn)
        words += [(generator.getrandbits(32) & ~mask) | value for _ in drawn]
    raw = Path(folder) / "words.bin"
    raw.write_bytes(b"".join(word.to_bytes(4, "little") for word in words))
    text = {}
    for line in _run("aarch64-linux-gnu-objdump", "-D", "-b", "binary", "-m", "aarch64", raw).splitlines():
        fields = line.split("\t")
        if len(fields) >= 3 and fields[0].strip().endswith(":"):
            text[int(fields[0].strip()[:-1], 16) // 4] = " ".join(fields[2:]).split("//")[0].split(";")[0].strip()
    unallocated = [i for i, insn in text.items() if insn.startswith(".inst")]
    decoded = [i for i, insn in text.items() if not insn.startswith(".inst")]
    lines = [text[i] for i in decoded]
    verdicts = {}
    for model, arch in [*MODEL_ARCH.items(), ("max-sme", MODEL_ARCH["max"] + "+sme+sme-f64+sme-i64")]:
        rejected, _ = rejected_lines(folder, arch, lines)
        kept = [line for n, line in enumerate(lines) if n not in rejected]
        _, code = rejected_lines(folder, arch, kept) if kept else (set(), b"")
        # Which of the taken lines the assembler encodes as the same word.
        same, k = set(), 0
        for n, i in enumerate(decoded):
            if n in rejected:
                continue
            if int.from_bytes(code[4 * k:4 * k + 4], "little") == words[i]:
                same.add(i)
            k += 1
        verdicts[model] = (rejected, same)
    # The disassembler refuses loads and stores whose registers make them unpredictable, such as a write-back to a
    # register that is also loaded, and the ordered ones with their unused fields not all ones, which the
    # architecture lets run as if they were: only the data-processing words it refuses must be undefined.
    forms = [("words-unallocated", [f".inst {words[i]:#010x}  // {text[i][6:].strip()}"]) for i in unallocated
             if i not in memory and i not in sme]
    # Where llvm-mc knows no instruction for a word that the binutils take, such as an SVE copy of a byte shifted
    # by eight, which is reserved, neither is taken for the architecture.
    # The multi-tag accesses are undefined at EL0; the table has them at EL1.
    refused = llvm_mc_refused([words[i] for i in decoded])
    for n, i in enumerate(decoded):
        if n in refused or text[i].startswith(("stgm", "ldgm", "stzgm")):
            continue
        if i in sme:
            if i in verdicts["max-sme"][1]:
                forms.append(("words-max-sme", ["smstart", f".inst {words[i]:#010x}  // {text[i]}", "smstop"]))
            continue
        on_max = i in verdicts["max"][1]
        on_a57 = i in verdicts["cortex-a57"][1] or text[i].startswith(ON_A57)
        a57_rejected = n in verdicts["cortex-a57"][0]
        if NOT_ON_A57.match(text[i]):
            on_a57, a57_rejected = False, True
        suffix = "-memory" if i in memory else ""
        if on_max and on_a57:
            forms.append(("words-v8" + suffix, [f".inst {words[i]:#010x}  // {text[i]}"]))
        elif on_max and a57_rejected:
            forms.append(("words-max" + suffix, [f".inst {words[i]:#010x}  // {text[i]}"]))
    return forms


def passes(groups):
    """The forms of each pass in the order they run: (level, group, form)."""
    order = {"el3": ("el3",), "el2": ("el2",), "el1": ("el1",), "el0": ("el0",), "both": ("el1", "el0"),
             "el0h": ("el0h",)}
    return [(level, name, form) for level in ("el3", "el2", "el1", "el0", "el0h")
            for name, where, forms in groups if level in order[where] for form in forms]


def program_source(items):
    lines = [(HERE / "sweep.S").read_text()]
    current = None
    for n, (level, group, form) in enumerate(items):
        if level != current:
            lines.append({"el3": "", "el2": "    bl enter_el2\n", "el1": "    bl enter_el1\n",
                          "el0": "    bl enter_el0\n",
                          "el0h": ("" if current == "el2" else "    bl enter_el2\n") + "    bl enter_el0_host\n"}[level])
            current = level
        lines.append(f"    // {group}\n    bl form_start\n" + "".join(f"    {insn}\n" for insn in form)
                     + "    bl form_end\n" + ("    b 1f\n    .ltorg\n1:\n" if n % 1000 == 999 else ""))
    lines.append("    svc #0x5a\n" if current in ("el0", "el0h") else "    b finish\n")
    return "".join(lines)


def table_groups(folder, words, seed):
    """The groups of a64.txt, the hint space and `words` random words."""
    groups = parse_table((HERE / "a64.txt").read_text())
    # Every hint but WFE and WFI, which would wait: those without an instruction of their own are NOPs.
    groups.append(("hint-space", "both", [[f"hint #{n}"] for n in range(128) if n not in (2, 3)]))
    if words:
        forms = random_forms(folder, words, seed)
        groups += [(name, "both", [form for group, form in forms if group == name])
                   for name in ("words-v8", "words-max", "words-v8-memory", "words-max-memory", "words-max-sme",
                                "words-unallocated")]
    return groups


def build(folder, groups):
    items = passes(groups)
    source = Path(folder) / "sweep_program.S"
    source.write_text(program_source(items))
    obj, program = Path(folder) / "sweep.o", Path(folder) / "sweep.elf"
    _run("aarch64-linux-gnu-as", f"-march={ARCH}", "--no-warn", source, "-o", obj)
    _run("aarch64-linux-gnu-ld", "-N", "-Ttext=0x40100000", f"--section-start=.guarded={GUARDED:#x}",
         "--no-warn-rwx-segments", obj, "-o", program)
    end = max(int(fields[0], 16) for fields in map(str.split, _run("aarch64-linux-gnu-nm", program).splitlines())
              if fields[1] in "tT")
    assert end < CODE_END, f"{len(items)} forms are more than the program can hold"
    return items, program


# Where the program leaves the ID registers that advertise the features, in this order.
ID_REGISTERS = 0x413ff800
ID_NAMES = ["pfr0", "pfr1", "isar0", "isar1", "isar2", "mmfr1", "mmfr2", "zfr0", "smfr0", "dfr0"]


def field(value, low, width=4):
    return value >> low & ((1 << width) - 1)


# What the ID registers must say of each group of a64.txt that one of them advertises: (register, lowest bit, least
# value), or a function of the registers. The hints that every model runs, BTI and DGH among them, are left out.
ADVERTISED = {
    "aes": ("isar0", 4, 1), "pmull": ("isar0", 4, 2), "sha1": ("isar0", 8, 1), "sha256": ("isar0", 12, 1),
    "sha512": ("isar0", 12, 2), "lse": ("isar0", 20, 2), "tme": ("isar0", 24, 1), "rdm": ("isar0", 28, 1),
    "sha3": ("isar0", 32, 1), "sm3": ("isar0", 36, 1), "sm4": ("isar0", 40, 1), "dotprod": ("isar0", 44, 1),
    "fhm": ("isar0", 48, 1), "flagm": ("isar0", 52, 1), "flagm2": ("isar0", 52, 2), "tlbios": ("isar0", 56, 1),
    "tlbios-el3": ("isar0", 56, 1), "tlbirange": ("isar0", 56, 2), "tlbirange-el3": ("isar0", 56, 2),
    "rng": ("isar0", 60, 1),
    "dpb": ("isar1", 0, 1), "dpb2": ("isar1", 0, 2), "jscvt": ("isar1", 12, 1), "fcma": ("isar1", 16, 1),
    "rcpc": ("isar1", 20, 1), "rcpc2": ("isar1", 20, 2), "frintts": ("isar1", 32, 1), "sb": ("isar1", 36, 1),
    "specres": ("isar1", 40, 1), "bf16": ("isar1", 44, 1), "i8mm": ("isar1", 52, 1), "xs": ("isar1", 56, 1),
    "ls64": ("isar1", 60, 1),
    "wfxt": ("isar2", 0, 2), "mops": ("isar2", 16, 1), "hbc": ("isar2", 20, 1), "cssc": ("isar2", 52, 1),
    "fp16": lambda ids: field(ids["pfr0"], 16) == 1 and field(ids["pfr0"], 20) == 1,
    "ras": ("pfr0", 28, 1), "sve": ("pfr0", 32, 1), "sve-el1": ("pfr0", 32, 1), "sve-el3": ("pfr0", 32, 1),
    "sel2": ("pfr0", 36, 1), "dit": ("pfr0", 48, 1), "csv2": ("pfr0", 56, 2),
    "ssbs": ("pfr1", 4, 1), "mte": ("pfr1", 8, 1), "mte-el1": ("pfr1", 8, 1),
    "mte-el3": ("pfr1", 8, 1), "sme": ("pfr1", 24, 1), "sme-el1": ("pfr1", 24, 1), "sme-el3": ("pfr1", 24, 1),
    "vh": ("mmfr1", 8, 1), "vh-el2": ("mmfr1", 8, 1), "lor": ("mmfr1", 16, 1), "pan": ("mmfr1", 20, 1),
    "pan2": ("mmfr1", 20, 2), "hcx": ("mmfr1", 40, 1), "uao": ("mmfr2", 4, 1),
    "sve2": ("zfr0", 0, 1), "sve2-aes": ("zfr0", 4, 1), "sve2-bitperm": ("zfr0", 16, 1), "sve-bf16": ("zfr0", 20, 1),
    "sve2-sha3": ("zfr0", 32, 1), "sve2-sm4": ("zfr0", 40, 1), "sve-i8mm": ("zfr0", 44, 1),
    "sve-f32mm": ("zfr0", 52, 1), "sve-f64mm": ("zfr0", 56, 1),
    "sme-f64f64": ("smfr0", 48, 1), "sme-i16i64": lambda ids: field(ids["smfr0"], 52) == 0xf,
    "pmuv3p5": lambda ids: 6 <= field(ids["dfr0"], 8) < 0xf,
    # The QARMA5 or IMPLEMENTATION DEFINED algorithms of ID_AA64ISAR1, or QARMA3 of ID_AA64ISAR2.
    "pauth": lambda ids: any(field(ids["isar1"], low) for low in (4, 8, 24, 28)) or
    any(field(ids["isar2"], low) for low in (8, 12)),
}
ADVERTISED["pauth-el1"] = ADVERTISED["pauth"]


def guest_words(vm, dump, address, count, size=8):
    """The `count` words of `size` bytes at the guest's physical `address`, saved through the file `dump`."""
    vm.zmp("pmemsave", val=address, size=size * count, filename=str(dump))
    data = dump.read_bytes()
    return [int.from_bytes(data[size * i:size * i + size], "little") for i in range(count)]


def records_when_done(vm, dump, count):
    """The records of the program's `count` forms, and the end mark after them, once it has written that."""
    def records():
        found = guest_words(vm, dump, RESULTS, count + 1)
        return found if found[-1] == END_MARK else None

    return wait_until(records, lambda: vm.stalled("the program did not reach the end of its forms"))


def sweep(folder, cpu, words=4000, seed=1, ids=None, groups=None, fault_addresses=None):
    """Each form with the syndrome and the level of the first exception it took: (level, group, form, record). The
    forms are those of `groups`, or by default of the table with `words` random words. The ID registers that the
    program read go to `ids`, by the names of ID_NAMES, and the FAR that each form's exception left to
    `fault_addresses`, a list."""
    items, program = build(folder, groups or table_groups(folder, words, seed))
    dump = Path(folder) / "results"
    with Vm(MACHINE.format(",mte=on" if expected(cpu, "mte") else ""), f"-cpu {cpu}",
            f"-device loader,file={program},cpu-num=0") as vm:

        found = records_when_done(vm, dump, len(items))
        if ids is not None:
            ids.update(zip(ID_NAMES, guest_words(vm, dump, ID_REGISTERS, len(ID_NAMES))))
        if fault_addresses is not None:
            fault_addresses.extend(guest_words(vm, dump, FAULT_ADDRESSES, len(items)))
    return [(*item, record) for item, record in zip(items, found)]


A32_ARCH = "-march=armv8.6-a+fp16+fp16fml+i8mm", "-mfpu=crypto-neon-fp-armv8"
A32_MODEL_ARCH = {
    "max": A32_ARCH,
    "cortex-a15": ("-mcpu=cortex-a15", "-mfpu=neon-vfpv4"),
}
A32_FEATURES = {
    "cortex-a15": {"base", "base-sys", "base-user", "specres", "hint-space", "words-v7", "hyp-sys", "mon-sys",
                   "asimd-controls", "jazelle-trap"},
    # The other ARMv7 core with the virtualization extensions that boards use: the instruction set of cortex-a15.
    "cortex-a7": {"base", "base-sys", "base-user", "specres", "hint-space", "words-v7", "hyp-sys", "mon-sys",
                  "asimd-controls", "jazelle-trap"},
    # The AArch32 state of an ARMv8.0 CPU with the cryptographic extension and CRC32; its random words are not drawn,
    # since the assembler's sets of both models hold instructions that it has and ones that it lacks.
    "cortex-a57": {"base", "base-sys", "base-user", "v8", "v8-sys", "aes", "pmull", "sha1", "sha256", "crc32",
                   "debug-v8", "hint-space", "hyp-sys", "hyp-v8"},
    "max": None,
}
# The other ARMv8.0 cores that boards use, whose AArch32 state is that of cortex-a57.
A32_FEATURES.update({cpu: A32_FEATURES["cortex-a57"] for cpu in ("cortex-a35", "cortex-a53", "cortex-a72")})
# The models whose AArch32 state is User mode's alone, under an AArch64 EL1: the ARMv8.2 cores with the dot product
# and half precision.
A32_USER_FEATURES = {cpu: {"base", "base-user", "v8", "aes", "pmull", "sha1", "sha256", "crc32", "rdm", "fp16",
                           "dotprod", "pan-user", "hint-space"} for cpu in ("cortex-a76", "neoverse-n1")}
# The models whose random A32 words are drawn; not the ARMv8.0 cores, as cortex-a57's set says.
A32_WORDS = {"max", "cortex-a15", "cortex-a7"}
# asimd-controls: CPACR.ASEDIS, D32DIS and HCPTR.TASE, which only the ARMv7 models keep; jazelle-trap: HSTR.TJDBX,
# which ARMv8 drops.
A32_NOT_ON_MAX = {"pl0-undefined", "words-unallocated", "hyp-undefined", "pl1-hyp-undefined", "mon-hyp-undefined",
                  "asimd-controls", "jazelle-trap"}
# Groups whose result on a model the sweep does not judge: cortex-a15's v7.1 debug gives it its own CP14 views of the
# ARMv8 debug registers, which the sweep leaves as the model has them.
A32_NOT_JUDGED = {"cortex-a15": {"debug-v8"}}
A32_WORD_CLASSES = [  # (mask, value) of the whole word
    (0xfe000000, 0xe0000000),  # data processing by register, multiplies and the miscellany
    (0xfe000000, 0xe2000000),  # data processing, immediate
    (0xfe000010, 0xe6000010),  # media
    (0xfe000000, 0xf2000000),  # Advanced SIMD data processing
    (0xff000000, 0xee000000),  # floating point data processing, and the coprocessor moves
    (0xfe000000, 0xfc000000),  # the unconditional extensions: complex, dot product, matrix
    (0xff000000, 0xfe000000),  # the unconditional extensions: selection, minimum and maximum, rounding
]
# The same kinds of 32-bit T32 word, as (mask, value) of the whole word, its first halfword above: data processing
# with a shifted register, with an immediate and with registers, the multiplies and divisions, Advanced SIMD, floating
# point and the coprocessor moves, and the unconditional extensions.
T32_WORD_CLASSES = [
    (0xfe000000, 0xea000000),
    (0xf8008000, 0xf0000000),
    (0xff800000, 0xfa000000),
    (0xff800000, 0xfb000000),
    (0xff800000, 0xfb800000),
    (0xef000000, 0xef000000),
    (0xff000000, 0xee000000),
    (0xfe000000, 0xfc000000),
    (0xff000000, 0xfe000000),
]
# What a random T32 word must not be besides: an IT, which would take the words after it, or a word that reads or
# writes sp.
T32_WORD_SKIPPED = re.compile(r"^it|\bsp\b")
# The ARMv8 floating-point forms that the assembler takes in T32 for cortex-a15 as well.
T32_V8_ONLY = re.compile(r"(vmaxnm|vminnm|vsel\w\w|vrint[anpm]|vcvt[anpm])\.")
# What a random word must not be: it would leave the form, change the state the frame relies on, wait or touch
# memory.
A32_SKIPPED = re.compile(r"(b|bl|blx|bx|bxj|svc|smc|hvc|bkpt|udf|hlt|msr|mrs|cps\w*|setend|rfe\w*|srs\w*|eret|wfi|wfe"
                         r"|ldr\w*|str\w*|ld\w*|st\w*|pld\w*|pli|swp\w*|mcr\w*|mrc\w*|mrrc\w*|cdp\w*|vmrs|vmsr|vld\w*"
                         r"|vst\w*|vpush|vpop|push|pop|cf\w*|tm\w*|wor|mar|mia\w*|mra)(\.\S+)?\b")


def a32_random_forms(folder, count, seed, t32=False):
    """As random_forms, for A32 words: words-v7 when both models have the word, words-max when only max has it,
    words-unallocated when the disassembler knows no instruction or only an illegal register for it. With `t32`,
    32-bit T32 words of the same kinds of instruction, which the T32 pass runs as they are."""
    generator = random.Random(seed)
    classes = T32_WORD_CLASSES if t32 else A32_WORD_CLASSES
    words = []
    for mask, value in classes:
        words += [(generator.getrandbits(32) & ~mask) | value for _ in range(count // len(classes))]
    raw = Path(folder) / "words.bin"
    # A T32 word is stored as its first halfword, then its second.
    raw.write_bytes(b"".join((word >> 16 | (word & 0xffff) << 16 if t32 else word).to_bytes(4, "little")
                             for word in words))
    text = {}
    for line in _run("arm-linux-gnueabihf-objdump", "-D", "-b", "binary", "-m", "arm",
                     *(["-M", "force-thumb"] if t32 else []), raw).splitlines():
        fields = line.split("\t")
        if len(fields) >= 3 and fields[0].strip().endswith(":"):
            address = int(fields[0].strip()[:-1], 16)
            # A T32 word that the disassembler read as two halfwords is left out.
            if address % 4 == 0 and (not t32 or len(fields[1].split()) == 2):
                text[address // 4] = "\t".join(fields[2:]).strip()
    # The disassembler does not know the conversions between half precision and fixed point.
    unallocated = [i for i, insn in text.items() if ("<UNDEFINED>" in insn or "illegal" in insn or
                                                     (t32 and ("undefined" in insn or insn.startswith(".inst"))))
                   and words[i] & 0x0fba0f50 != 0x0eba0940]
    decoded = [i for i, insn in text.items() if i not in set(unallocated) and "UNPREDICTABLE" not in insn
               and "pc" not in insn.split("@")[0] and not A32_SKIPPED.match(insn.split("@")[0].strip())
               and not (t32 and T32_WORD_SKIPPED.search(insn.split("@")[0]))]
    lines = [text[i].split("@")[0].strip() for i in decoded]
    same = {}
    for model, arch in A32_MODEL_ARCH.items():
        source, obj = Path(folder) / "a32words.s", Path(folder) / "a32words.o"
        kept = list(range(len(lines)))
        for _ in range(4 if t32 else 2):
            source.write_text(".syntax unified\n" + (".thumb\n" if t32 else ".arm\n")
                              + "".join(f"{lines[n]}\n" for n in kept))
            result = subprocess.run(["arm-linux-gnueabihf-as", *arch, "--no-warn", str(source), "-o", str(obj)],
                                    capture_output=True, text=True)
            rejected = {int(line.split(":")[1]) - 3 for line in result.stderr.splitlines() if ": Error:" in line}
            if not rejected:
                break
            kept = [n for k, n in enumerate(kept) if k not in rejected]
        assert result.returncode == 0, result.stderr[-2000:]
        _run("arm-linux-gnueabihf-objcopy", "-O", "binary", "-j", ".text", obj, obj.with_suffix(".bin"))
        code = obj.with_suffix(".bin").read_bytes()
        encoded = [int.from_bytes(code[4 * k:4 * k + 4], "little") for k in range(len(kept))]
        if t32:
            encoded = [word >> 16 | (word & 0xffff) << 16 for word in encoded]
        same[model] = {decoded[n] for k, n in enumerate(kept) if encoded[k] == words[decoded[n]]}
    inst = ".inst.w" if t32 else ".inst"
    forms = [("words-unallocated", [f"{inst} {words[i]:#010x}"]) for i in unallocated]
    for i in decoded:
        group = ("words-v7" if i in same["cortex-a15"] and not (t32 and T32_V8_ONLY.match(text[i]))
                 else "words-max") if i in same["max"] else None
        if group:
            forms.append((group, [f"{inst} {words[i]:#010x}  @ {text[i].split('@')[0].strip()}"]))
    return forms


# The AArch32 ID registers that the A32 program leaves at ID_REGISTERS, one word each, in this order.
A32_ID_NAMES = ["pfr0", "dfr0", "mmfr3", "mmfr4", "isar2", "isar5", "isar6", "mvfr1"]
# As ADVERTISED, for the groups of a32.txt. Before ARMv8 the whole maintenance space of c7 takes writes, so the
# prediction restrictions are left out.
A32_ADVERTISED = {
    "v8": ("isar2", 0, 2), "v8-sys": ("isar2", 0, 2), "hyp-v8": ("isar2", 0, 2),
    "pmuv3p1": lambda ids: 4 <= field(ids["dfr0"], 24) < 0xf, "pmuv3p4": lambda ids: 5 <= field(ids["dfr0"], 24) < 0xf,
    "debug-v8": ("dfr0", 0, 6), "ras": ("pfr0", 28, 1), "pan": ("mmfr3", 16, 1), "pan-user": ("mmfr3", 16, 1),
    "ac2": ("mmfr4", 4, 1),
    "aes": ("isar5", 4, 1), "pmull": ("isar5", 4, 2), "sha1": ("isar5", 8, 1), "sha256": ("isar5", 12, 1),
    "crc32": ("isar5", 16, 1), "rdm": ("isar5", 24, 1), "fcma": ("isar5", 28, 1),
    "jscvt": ("isar6", 0, 1), "dotprod": ("isar6", 4, 1), "fhm": ("isar6", 8, 1), "sb": ("isar6", 12, 1),
    "bf16": ("isar6", 20, 1), "i8mm": ("isar6", 24, 1),
    "fp16": lambda ids: field(ids["mvfr1"], 24) >= 3 and field(ids["mvfr1"], 20) >= 2,
}


def id_promises_broken(rows, cpu, ids, rules):
    """The groups of the rows whose feature the ID registers advertise where the model lacks it, or the reverse."""
    wrong = []
    for group in sorted({group for level, group, _, _ in rows} & rules.keys()):
        rule = rules[group]
        said = rule(ids) if callable(rule) else field(ids[rule[0]], rule[1]) >= rule[2]
        level = next(level for level, name, _, _ in rows if name == group)
        if said != expected(cpu, group, level):
            wrong.append(f"[{group}] the ID registers {'advertise' if said else 'do not advertise'} it")
    return wrong


# The models whose EL3 is AArch32, and so have Monitor mode.
A32_EL3 = {"cortex-a15", "cortex-a7"}
# Where each mode's forms run, in the order of the sweep from Secure SVC mode.
A32_ENTRIES = {"mon": "    bl enter_monitor\n", "pl1": "", "pl0": "    bl enter_user\n", "hyp": "",
               "ns-pl1": "    bl enter_ns_svc\n", "ns-pl0": "    bl enter_user\n"}
A32_EXITS = {"mon": "    bl leave_monitor\n"}


# What a T32 form must not hold: a label or a branch of its own, or a word that is A32's.
T32_SKIPPED = re.compile(r"\.inst|\d+:|^(b|bl|blx|bx|adr)\b")


def t32_groups(folder, groups):
    """The forms of `groups` that the assembler takes in T32, each between a BX into T32 and one back to A32, through
    r12, which no form uses."""
    forms = [(name, where, form) for name, where, group_forms in groups for form in group_forms
             if not any(T32_SKIPPED.search(insn) for insn in form)]
    source, obj = Path(folder) / "t32_forms.s", Path(folder) / "t32_forms.o"
    # The assembler finds some errors only once it has parsed the whole text: drop what it refuses until it is done.
    for _ in range(4):
        source.write_text(".syntax unified\n.thumb\n" + "".join(insn + "\n" for _, _, form in forms for insn in form))
        result = subprocess.run(["arm-linux-gnueabihf-as", *A32_ARCH, "-mimplicit-it=always", "--no-warn", str(source),
                                 "-o", str(obj)], capture_output=True, text=True)
        rejected = {int(line.split(":")[1]) for line in result.stderr.splitlines() if ": Error:" in line}
        if result.returncode == 0:
            break
        first_lines = [3 + sum(len(form) for _, _, form in forms[:n]) for n in range(len(forms))]
        forms = [entry for entry, first in zip(forms, first_lines)
                 if not rejected & set(range(first, first + len(entry[2])))]
    assert result.returncode == 0, result.stderr[-2000:]
    enter = ["adr r12, 91f + 1", "bx r12", ".thumb", "91:"]
    leave = ["adr r12, 94f", "bx r12", ".balign 4", ".arm", "94:"]
    return [(name, where, [enter + form + leave for group, _, form in forms if group == name])
            for name, where, _ in groups if any(group == name for group, _, _ in forms)]


def a32_sweep(folder, cpu, words=4000, seed=1, hyp=False, ids=None, groups=None, el2_setup=None, el3_setup=None,
              nsacr=None, t32=False):
    """The A32 forms of a32.txt and random A32 words, in Monitor mode (mon, where EL3 is AArch32), in Secure SVC mode
    (pl1) and in User mode (pl0); or, with `hyp`, those of Non-secure Hyp mode (hyp) and then of Non-secure SVC mode
    (ns-pl1) and User mode (ns-pl0) under it: (level, group, form, record). The forms are those of `groups` where
    given. The ID registers that the program read go to `ids`, by the names of A32_ID_NAMES. With `el2_setup`, A64
    instructions, SVC and User mode are Non-secure under an AArch64 EL2, which runs them first and records the traps
    that it takes as the frame records those of Hyp mode. With `el3_setup`, A64 instructions that the AArch64 EL3
    runs before it leaves for Secure SVC mode, and it records the traps that it takes, of kind 7. With `nsacr`, where
    EL3 is AArch32, the value that Monitor mode gives NSACR before it enters Hyp mode. With `t32`, the forms of
    a32.txt that T32 has run in T32 state, without the hint space and random words, which are A32 words."""
    if groups is None:
        groups = parse_table((HERE / "a32.txt").read_text())
        groups.append(("hint-space", "both", [[f".inst {0xe320f000 | n:#x}"] for n in range(256) if n not in (2, 3)]))
        forms = a32_random_forms(folder, words, seed) if words and not t32 else []
        groups += [(name, "both", [form for group, form in forms if group == name])
                   for name in ("words-v7", "words-max", "words-unallocated")]
    if t32:
        groups = t32_groups(folder, [group for group in groups if not group[0].startswith(("hint-space", "words-"))])
        enter = ["adr r12, 91f + 1", "bx r12", ".thumb", "91:"]
        leave = ["adr r12, 94f", "bx r12", ".balign 4", ".arm", "94:"]
        forms = a32_random_forms(folder, words, seed, t32=True) if words else []
        groups += [(name, "both", [enter + form + leave for group, form in forms if group == name])
                   for name in ("words-v7", "words-max", "words-unallocated")]
    order = {"mon": ("mon",), "pl1": ("pl1",), "pl0": ("pl0",), "both": ("pl1", "pl0"), "hyp": ("hyp",),
             "ns-pl1": ("ns-pl1",), "ns-pl0": ("ns-pl0",)}
    levels = ("hyp", "ns-pl1", "ns-pl0") if hyp else ("mon", "pl1", "pl0") if cpu in A32_EL3 else ("pl1", "pl0")
    items = [(level, name, form) for level in levels
             for name, where, group_forms in groups if level in order[where] for form in group_forms]
    source = Path(folder) / "sweep_a32_program.S"
    source.write_text((HERE / "sweep_a32.S").read_text() + ("    hvc #1\n" if el2_setup else "") + "".join(
        (A32_EXITS.get(items[n - 1][0], "") if n and items[n - 1][0] != level else "")
        + (A32_ENTRIES[level] if n == 0 or items[n - 1][0] != level else "")
        + f"    @ {group}\n    bl form_start\n" + "".join(f"    {insn}\n" for insn in form) + "    bl form_end\n"
        + ("    b 1f\n    .ltorg\n1:\n" if n % 500 == 499 else "") for n, (level, group, form) in enumerate(items))
        + ("    b end_in_user\n" if items and items[-1][0] in ("pl0", "ns-pl0") else "    b finish\n"))
    obj, program = Path(folder) / "sweep_a32.o", Path(folder) / "sweep_a32.bin"
    defined = (["--defsym", "HYP_START=1"] if hyp else []) + (["--defsym", f"NSACR={nsacr}"] if nsacr else [])
    _run("arm-linux-gnueabihf-as", *A32_ARCH, *defined, *(["-mimplicit-it=always"] if t32 else []), "--no-warn",
         source, "-o", obj)
    _run("arm-linux-gnueabihf-ld", "-N", "-Ttext=0x40100000", "--no-warn-rwx-segments", obj, "-o",
         obj.with_suffix(".elf"))
    _run("arm-linux-gnueabihf-objcopy", "-O", "binary", obj.with_suffix(".elf"), program)
    loaders = [f"-device loader,file={program},addr=0x40100000,force-raw=on"]
    if cpu not in A32_EL3:
        enter = Path(folder) / "enter_a32.elf"
        enter_source = enter.with_suffix(".S")
        enter_source.write_text((HERE / "enter_a32.S").read_text() + "".join(
            f"{name}:\n" + "".join(f"    {insn}\n" for insn in setup) + "    ret\n"
            for name, setup in (("el2_setup", el2_setup), ("el3_setup", el3_setup)) if setup))
        defined = ["--defsym", "HYP=1"] if hyp else ["--defsym", "EL2_64=1"] if el2_setup else []
        defined += ["--defsym", "EL3_TRAPS=1"] if el3_setup else []
        _run("aarch64-linux-gnu-as", *defined, enter_source, "-o", enter.with_suffix(".o"))
        _run("aarch64-linux-gnu-ld", "-N", "-Ttext=0x40ff0000", enter.with_suffix(".o"), "-o", enter)
        loaders.append(f"-device loader,file={enter},cpu-num=0")
    else:
        loaders[0] += ",cpu-num=0"
    dump = Path(folder) / "results"
    with Vm(MACHINE.format(""), f"-cpu {cpu}", *loaders) as vm:

        found = records_when_done(vm, dump, len(items))
        if ids is not None:
            ids.update(zip(A32_ID_NAMES, guest_words(vm, dump, ID_REGISTERS, len(A32_ID_NAMES), size=4)))
    return [(*item, record) for item, record in zip(items, found)]


A32_KINDS = {1: "undefined", 2: "supervisor call", 3: "prefetch abort", 4: "data abort", 5: "interrupt",
             6: "trap to Hyp mode", 7: "trap to EL3"}
A32_LEVELS = {"mon", "pl1", "pl0", "hyp", "ns-pl1", "ns-pl0"}


def describe(level, record):
    if record == NO_EXCEPTION:
        return "ran"
    if level == "hyp" or (level in A32_LEVELS and record >> 32 in (6, 7)):
        return f"{A32_KINDS.get(record >> 32, record >> 32)} (HSR {record & 0xffffffff:#x})"
    if level in A32_LEVELS:
        return f"{A32_KINDS.get(record >> 32, record >> 32)} (status {record & 0xffffffff:#x})"
    syndrome, el = record & 0xffffffff, record >> 32
    return f"EC {syndrome >> 26:#04x} (syndrome {syndrome:#010x}) to EL{el}"


def a32_user_sweep(folder, cpu, t32=False, ids=None):
    """The forms of a32.txt for User mode and the hint space, in User mode under an AArch64 EL1, as a 64-bit kernel
    runs 32-bit programs, in A32 or with `t32` in T32: (level, group, form, record), the level being usr and the
    record as the A64 sweep's. The AArch32 ID registers go to `ids`, as a32_sweep gives them."""
    groups = parse_table((HERE / "a32.txt").read_text())
    if t32:
        groups = t32_groups(folder, groups)
    else:
        groups.append(("hint-space", "both", [[f".inst {0xe320f000 | n:#x}"] for n in range(256) if n not in (2, 3)]))
    items = [("usr", name, form) for name, where, forms in groups if where in ("both", "pl0") for form in forms]
    source = Path(folder) / "user_forms.S"
    source.write_text(".syntax unified\n" + (".thumb\n" if t32 else ".arm\n") + "".join(
        f"    @ {group}\n    svc #1\n" + "".join(f"    {insn}\n" for insn in form) + "    svc #2\n"
        + ("    b 1f\n    .ltorg\n1:\n" if n % 500 == 499 else "") for n, (_, group, form) in enumerate(items))
        + "    svc #3\n")
    obj, program = Path(folder) / "user_forms.o", Path(folder) / "user_forms.bin"
    _run("arm-linux-gnueabihf-as", *A32_ARCH, "-mimplicit-it=always", "--no-warn", source, "-o", obj)
    _run("arm-linux-gnueabihf-ld", "-N", "-Ttext=0x40100000", "--no-warn-rwx-segments", obj, "-o",
         obj.with_suffix(".elf"))
    _run("arm-linux-gnueabihf-objcopy", "-O", "binary", obj.with_suffix(".elf"), program)
    frame = Path(folder) / "el0_a32.elf"
    _run("aarch64-linux-gnu-as", *(["--defsym", "T32=1"] if t32 else []), HERE / "el0_a32.S", "-o",
         frame.with_suffix(".o"))
    _run("aarch64-linux-gnu-ld", "-N", "-Ttext=0x40ff0000", frame.with_suffix(".o"), "-o", frame)
    dump = Path(folder) / "results"
    with Vm(MACHINE.format(""), f"-cpu {cpu}", f"-device loader,file={program},addr=0x40100000,force-raw=on",
            f"-device loader,file={frame},cpu-num=0") as vm:

        found = records_when_done(vm, dump, len(items))
        if ids is not None:
            ids.update(zip(A32_ID_NAMES, guest_words(vm, dump, ID_REGISTERS, len(A32_ID_NAMES), size=4)))
    return [(*item, record) for item, record in zip(items, found)]


def undefined(level, record):
    return record >> 32 == 1 if level in A32_LEVELS else record != NO_EXCEPTION and (record & 0xffffffff) >> 26 == 0


def expected(cpu, group, level="el1"):
    """True when the model has the feature of the group."""
    if level == "usr":
        features, missing = {**A32_FEATURES, **A32_USER_FEATURES}, A32_NOT_ON_MAX
    else:
        features, missing = (A32_FEATURES, A32_NOT_ON_MAX) if level in A32_LEVELS else (FEATURES, NOT_ON_MAX)
    return group not in missing if features[cpu] is None else group in features[cpu]


def wrong_rows(rows, cpu):
    """The forms that a model runs where they must be undefined, or does not run where it has them."""
    wrong = []
    for level, group, form, record in rows:
        if level in A32_LEVELS and group in A32_NOT_JUDGED.get(cpu, ()):
            continue
        if expected(cpu, group, level):
            aborted = group.endswith(("-memory", "-sme")) and (record & 0xffffffff) >> 26 in ABORTS
            if record != NO_EXCEPTION and not aborted:
                wrong.append(f"{level} [{group}] {'; '.join(form)}: {describe(level, record)}")
        elif not undefined(level, record):
            wrong.append(f"{level} [{group}] {'; '.join(form)}: {describe(level, record)}, not undefined")
    return wrong


@pytest.mark.parametrize("cpu", FEATURES)
def test_each_form_runs_where_the_model_has_it_and_is_undefined_where_it_does_not(tmp_path, cpu):
    """Each form runs or is undefined as the model's features say; and those features are the ones that the model's
    ID registers advertise, so that each promise of theirs is held by the instructions that it names. The random
    words run on the two models whose instruction sets part them."""
    ids = {}
    rows = sweep(tmp_path, cpu, words=4000 if cpu in MODEL_ARCH else 0, ids=ids)
    wrong = wrong_rows(rows, cpu) + id_promises_broken(rows, cpu, ids, ADVERTISED)
    assert not wrong, f"{len(wrong)} of {len(rows)} forms:\n" + "\n".join(wrong)


@pytest.mark.skipif(not shutil.which("arm-linux-gnueabihf-as"), reason="needs the A32 cross assembler")
@pytest.mark.parametrize("cpu", A32_FEATURES)
def test_each_a32_form_runs_where_the_model_has_it_and_is_undefined_where_it_does_not(tmp_path, cpu):
    """As the A64 sweep, with the AArch32 ID registers."""
    ids = {}
    rows = a32_sweep(tmp_path, cpu, words=4000 if cpu in A32_WORDS else 0, ids=ids)
    wrong = wrong_rows(rows, cpu) + id_promises_broken(rows, cpu, ids, A32_ADVERTISED)
    assert not wrong, f"{len(wrong)} of {len(rows)} forms:\n" + "\n".join(wrong)


@pytest.mark.skipif(not shutil.which("arm-linux-gnueabihf-as"), reason="needs the A32 cross assembler")
@pytest.mark.parametrize("cpu", A32_FEATURES)
def test_each_hyp_mode_form_runs_where_the_model_has_it_and_is_undefined_where_it_does_not(tmp_path, cpu):
    rows = a32_sweep(tmp_path, cpu, words=0, hyp=True)
    wrong = wrong_rows(rows, cpu)
    assert rows and not wrong, f"{len(wrong)} of {len(rows)} forms:\n" + "\n".join(wrong)


@pytest.mark.skipif(not shutil.which("arm-linux-gnueabihf-as"), reason="needs the A32 cross assembler")
@pytest.mark.parametrize("hyp", [False, True], ids=["secure", "hyp"])
@pytest.mark.parametrize("cpu", A32_FEATURES)
def test_each_t32_form_runs_where_the_model_has_it_and_is_undefined_where_it_does_not(tmp_path, cpu, hyp):
    """The forms that T32 has as well, in T32 state, with random 32-bit T32 words where the A32 sweep draws A32 ones:
    an exception that one takes returns after it, two or four bytes on."""
    rows = a32_sweep(tmp_path, cpu, words=4000 if cpu in A32_WORDS and not hyp else 0, hyp=hyp, t32=True)
    wrong = wrong_rows(rows, cpu)
    assert rows and not wrong, f"{len(wrong)} of {len(rows)} forms:\n" + "\n".join(wrong)


@pytest.mark.skipif(not shutil.which("arm-linux-gnueabihf-as"), reason="needs the A32 cross assembler")
@pytest.mark.parametrize("t32", [False, True], ids=["a32", "t32"])
@pytest.mark.parametrize("cpu", [cpu for cpu in FEATURES if cpu in A32_FEATURES or cpu in A32_USER_FEATURES])
def test_each_user_mode_form_runs_under_an_aarch64_el1_where_the_model_has_it(tmp_path, cpu, t32):
    """User mode's forms under an AArch64 EL1, which takes what they take with the syndromes of AArch64: on the
    models whose AArch32 state is User mode's alone too, whose AArch32 ID registers must say what they have."""
    ids = {}
    rows = a32_user_sweep(tmp_path, cpu, t32, ids)
    wrong = wrong_rows(rows, cpu) + id_promises_broken(rows, cpu, ids, A32_ADVERTISED)
    assert rows and not wrong, f"{len(wrong)} of {len(rows)} forms:\n" + "\n".join(wrong)


def parse_traps(text):
    """The groups of traps.txt: (control, level, class, target level, feature, setup, [form, ...]); the class and
    the target level are None in a group whose forms must run."""
    groups = []
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            control, rest = line[1:].split("]")
            level, syndrome_class, target, feature = rest.split()
            if syndrome_class == "ran":
                groups.append((control, level, None, None, feature, None, []))
            else:
                groups.append((control, level, int(syndrome_class, 16), int(target[2:]), feature, None, []))
        elif line.startswith("set "):
            groups[-1] = (*groups[-1][:5], [insn.strip() for insn in line[4:].split("&")], groups[-1][6])
        else:
            groups[-1][6].extend([insn.strip() for insn in form.split("&")] for form in line.split(";"))
    return groups


# What EL3 runs before the setup of a group of EL0 under TGE: E2H and TGE, and CPTR_EL2, whose layout E2H changes,
# open to FP, SVE and SME at EL0.
HOST_SETUP = ["mrs x1, hcr_el2", "orr x1, x1, #(1 << 34)", "orr x1, x1, #(1 << 27)", "msr hcr_el2, x1",
              "ldr x1, =(3 << 24) | (3 << 20) | (3 << 16)", "msr cptr_el2, x1", "isb"]


def trap_sweep(folder, cpu, control, level, setup, forms):
    """The forms of one control of traps.txt with their records, after EL3 has run the control's setup."""
    groups = [("set", "el3", [HOST_SETUP + setup if level == "el0h" else setup]), ("traps", level, forms)]
    if level == "el0":
        groups.insert(1, ("enter", "el1", [["nop"]]))
    rows = sweep(Path(folder) / control, cpu, groups=groups)
    return [(level, name, form, record) for level, name, form, record in rows if name == "traps"]


# The whole syndromes of the classes whose ISS an AArch64 trap of a control fixes: an undefined instruction, WFI
# with the condition fields valid and always, the FP trap likewise, SVE's, and SME's for its enable controls.
WHOLE_SYNDROMES = {0x00: 0x02000000, 0x01: 0x07e00000, 0x07: 0x1fe00000, 0x19: 0x66000000, 0x1d: 0x76000000}


def system_trap_syndromes(folder, forms):
    """For each form, the syndromes of class 0x18 that a trap of one of its instructions would have: IL, and the
    fields of the MRS, MSR or SYS word that the instruction assembles to."""
    lines = [insn for form in forms for insn in form]
    rejected, code = rejected_lines(folder, ARCH, lines)
    assert not rejected, [lines[n] for n in rejected]
    words = iter(int.from_bytes(code[4 * n:4 * n + 4], "little") for n in range(len(lines)))
    syndromes = []
    for form in forms:
        found = set()
        for word in (next(words) for _ in form):
            if word & 0xffc00000 == 0xd5000000:
                found.add(0x18 << 26 | 1 << 25 | field(word, 19, 2) << 20 | field(word, 5, 3) << 17 |
                          field(word, 16, 3) << 14 | field(word, 12) << 10 | field(word, 0, 5) << 5 |
                          field(word, 8) << 1 | field(word, 21, 1))
        syndromes.append(found)
    return syndromes


@pytest.mark.parametrize("cpu", ["max", "cortex-a57"])
def test_each_trap_control_traps_its_forms_to_its_level(tmp_path, cpu):
    """Each trap control of EL2 and EL3 that the model has takes the forms it governs to the level it names, with
    the exception class the architecture gives them, and the whole syndrome where the class fixes it or, for a
    trapped system instruction, the instruction's own fields; and what a control lets through runs."""
    wrong = []
    for control, level, syndrome_class, target, feature, setup, forms in parse_traps((HERE / "traps.txt").read_text()):
        if not expected(cpu, feature):
            continue
        (tmp_path / control).mkdir(exist_ok=True)
        # A trapped system instruction's syndrome is that of one of its form's instructions.
        whole = system_trap_syndromes(tmp_path / control, forms) if syndrome_class == 0x18 else None
        for n, (_, _, form, record) in enumerate(trap_sweep(tmp_path, cpu, control, level, setup, forms)):
            syndrome = record & 0xffffffff
            if syndrome_class is None:
                if record != NO_EXCEPTION:
                    wrong.append(f"{control}: {level} {'; '.join(form)}: {describe(level, record)}, not none")
            elif record == NO_EXCEPTION or syndrome >> 26 != syndrome_class or record >> 32 != target or \
                    syndrome != WHOLE_SYNDROMES.get(syndrome_class, syndrome) or (whole and syndrome not in whole[n]):
                wrong.append(f"{control}: {level} {'; '.join(form)}: {describe(level, record)}")
    assert not wrong, f"{len(wrong)} forms not trapped as their control says:\n" + "\n".join(wrong)


def parse_syndromes(text):
    """The groups of syndromes.txt: (group, level, feature, [(form, syndrome, target level, fault address), ...]),
    the syndrome None where the form takes no exception and the fault address None where the exception has none."""
    groups = []
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            name, rest = line[1:].split("]")
            groups.append((name, *rest.split(), []))
            continue
        form, outcome = line.split("=>")
        syndrome, target, *far = outcome.split()
        address = None
        if far:
            address = SCRATCH + int(far[1], 0) if far[1].startswith("+") else int(far[1], 0)
        groups[-1][3].append(([insn.strip() for insn in form.split("&")],
                              None if syndrome == "none" else int(syndrome, 16), int(target[2:]), address))
    return groups


@pytest.mark.parametrize("cpu", ["max", "cortex-a57"])
def test_each_exception_has_the_whole_syndrome_and_fault_address_of_its_kind(tmp_path, cpu):
    """Each form of syndromes.txt whose feature the model has takes its first exception with the whole syndrome
    that the table gives, ISS and IL with the class, to its level, and with the fault address where it has one."""
    groups, outcomes = [], {}
    for name, level, feature, forms in parse_syndromes((HERE / "syndromes.txt").read_text()):
        if expected(cpu, feature):
            groups.append((name, level, [form for form, _, _, _ in forms]))
            outcomes[name] = forms
    groups.insert(0, ("enter", "el1", [["nop"]]))
    addresses = []
    rows = sweep(tmp_path, cpu, groups=groups, fault_addresses=addresses)
    wrong, seen = [], {}
    for (level, group, form, record), far in zip(rows, addresses):
        if group == "enter":
            continue
        # A group of both levels runs its forms at EL1 and then again at EL0.
        n = seen[group] = seen.get(group, -1) + 1
        _, syndrome, target, address = outcomes[group][n % len(outcomes[group])]
        if syndrome is None:
            if record != NO_EXCEPTION:
                wrong.append(f"{level} [{group}] {' & '.join(form)}: {describe(level, record)}, not none")
        elif record != syndrome | target << 32 or (address is not None and far != address):
            wrong.append(f"{level} [{group}] {' & '.join(form)}: {describe(level, record)}, FAR {far:#x}; expected "
                         f"{syndrome:#010x} to EL{target}" + (f", FAR {address:#x}" if address is not None else ""))
    assert not wrong, f"{len(wrong)} forms with another syndrome:\n" + "\n".join(wrong)


def parse_a32_traps(text):
    """The groups of a32_traps.txt: (control, mode, outcome, feature, setup, [form, ...], NSACR or None)."""
    groups = []
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            control, rest = line[1:].split("]")
            groups.append((control, *rest.split(), None, [], None))
        elif line.startswith("set "):
            groups[-1] = (*groups[-1][:4], [insn.strip() for insn in line[4:].split("&")], *groups[-1][5:])
        elif line.startswith("nsacr "):
            groups[-1] = (*groups[-1][:6], line.split()[1])
        else:
            groups[-1][5].extend([insn.strip() for insn in form.split("&")] for form in line.split(";"))
    return groups


# The numbers of the FP system registers that VMRS of an ID register names in its syndrome.
FP_ID_REGISTERS = {"fpsid": 0, "mvfr2": 5, "mvfr1": 6, "mvfr0": 7}


def coprocessor_syndrome(insn):
    """The syndrome of a trapped MRC, MCR, MRRC or MCRR of p15 or p14, or VMRS of an ID register, that runs
    unconditionally: its class, IL, CV with the condition AL, and the move's fields."""
    name, operands = insn.split(None, 1)
    common = 1 << 25 | 1 << 24 | 0xe << 20 | (name in ("mrc", "mrrc", "vmrs"))
    if name == "vmrs":
        rt, register = (word.strip() for word in operands.split(","))
        return 0x08 << 26 | common | 7 << 14 | FP_ID_REGISTERS[register] << 10 | int(rt[1:]) << 5
    cp, *fields = [int(word.strip().lstrip("prc")) for word in operands.split(",")]
    if name in ("mrrc", "mcrr"):
        opc1, rt, rt2, crm = fields
        return (0x04 if cp == 15 else 0x0c) << 26 | common | opc1 << 16 | rt2 << 10 | rt << 5 | crm << 1
    opc1, rt, crn, crm, opc2 = fields
    return (0x03 if cp == 15 else 0x05) << 26 | common | opc2 << 17 | opc1 << 14 | crn << 10 | rt << 5 | crm << 1


@pytest.mark.skipif(not shutil.which("arm-linux-gnueabihf-as"), reason="needs the A32 cross assembler")
@pytest.mark.parametrize("cpu", ["max", "cortex-a57", "cortex-a15"])
def test_each_el2_and_el3_trap_control_takes_its_coprocessor_moves_up(tmp_path, cpu):
    """Each control of a32_traps.txt that the model has takes the moves it governs from Non-secure SVC or User mode
    to Hyp mode or to an AArch64 EL2, or from Secure SVC mode to an AArch64 EL3, with the syndrome of the move, or
    leaves them undefined or running as it says."""
    wrong = []
    for n, (control, mode, outcome, feature, setup, forms, nsacr) in enumerate(
            parse_a32_traps((HERE / "a32_traps.txt").read_text())):
        under_el2, under_el3 = mode in ("pl1", "pl0"), mode in ("s-pl1", "s-pl0")
        if not expected(cpu, feature, "ns-pl1") or ((under_el2 or under_el3) and cpu in A32_EL3) or \
                (nsacr and cpu not in A32_EL3):
            continue
        folder = tmp_path / f"{n}-{control}"
        folder.mkdir()
        kind = 7 if under_el3 else 6
        if under_el3:
            mode = mode.removeprefix("s-")
            groups, options = [("traps", mode, forms)], {"el3_setup": setup}
        elif under_el2:
            groups, options = [("enter", "pl1", [["nop"]]), ("traps", mode, forms)], {"el2_setup": setup}
        elif mode == "hyp":
            groups, options = [("set", "hyp", [setup]), ("traps", mode, forms)], {"hyp": True, "nsacr": nsacr}
        else:
            groups, options = [("set", "hyp", [setup]), ("enter", "ns-pl1", [["nop"]]), ("traps", mode, forms)], \
                {"hyp": True, "nsacr": nsacr}
        for level, group, form, record in a32_sweep(folder, cpu, groups=groups, **options):
            if group != "traps":
                continue
            if outcome.startswith("0x"):
                # A trap of an instruction that is no move, with the whole syndrome that its class gives it.
                right = record == kind << 32 | int(outcome, 16)
            elif outcome in ("hyp", "el2", "el3"):
                # The syndrome of a trap to an AArch64 EL2 names the AArch64 registers of the move, which for r0
                # to r12 are those of the same numbers, as Hyp mode's names the AArch32 ones.
                right = record == kind << 32 | coprocessor_syndrome(form[-1])
            else:
                right = {"ran": record == NO_EXCEPTION, "undefined": record >> 32 == 1}[outcome]
            if not right:
                wrong.append(f"{control}: {level} {'; '.join(form)}: {describe(level, record)}, not {outcome}")
    assert not wrong, f"{len(wrong)} forms not as their control says:\n" + "\n".join(wrong)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-cpu", default="max")
    parser.add_argument("-words", type=int, default=4000, help="random words of the data-processing classes")
    parser.add_argument("-seed", type=int, default=1)
    parser.add_argument("-a32", action="store_true", help="the A32 forms, in the AArch32 state of the model")
    parser.add_argument("-hyp", action="store_true", help="with -a32, the forms of Hyp mode")
    parser.add_argument("-t32", action="store_true", help="with -a32, the forms that T32 has, in T32 state")
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        if arguments.a32:
            rows = a32_sweep(folder, arguments.cpu, arguments.words, arguments.seed, arguments.hyp, t32=arguments.t32)
        else:
            rows = sweep(folder, arguments.cpu, arguments.words, arguments.seed)
    wrong = set(wrong_rows(rows, arguments.cpu))
    for level, group, form, record in rows:
        mark = "  <-" if f"{level} [{group}] {'; '.join(form)}: {describe(level, record)}" in wrong or \
            f"{level} [{group}] {'; '.join(form)}: {describe(level, record)}, not undefined" in wrong else ""
        print(f"{level} {group:14} {'; '.join(form):70} {describe(level, record)}{mark}")


if __name__ == "__main__":
    main()
