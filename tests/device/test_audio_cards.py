"""The PCI sound cards on the virt board, through the test protocol: Intel HD Audio with a duplex codec (registers,
the command and response rings, the immediate command interface, a playing stream and its position buffer, and
descriptor lists a hostile guest builds), AC97 and ES1370 (their registers after reset, the mixer, the codec access
semaphore, and DMA)."""

import shlex
import struct

import pytest
from harness import run_zova
from harness.ports import vnc_address, vnc_port
from harness.vm import QUARANTINE_PEAK
from harness.waiting import receive, wait_for_migration, wait_until

ECAM = 0x40_1000_0000
BAR = 0x1000_0000
PIO = 0x3eff_0000
RAM = 0x4000_0000
CORB = RAM + 0x10000
RIRB = RAM + 0x11000
BDL = RAM + 0x12000
POSBUF = RAM + 0x13000
DATA = RAM + 0x20000


def find_function(z, ident):
    for devfn in range(0, 256, 8):
        if z.readl(ECAM + (devfn << 12)) == ident:
            return ECAM + (devfn << 12)
    pytest.fail(f"no {ident:#x} on the bus")


def start(launch, devices):
    vm = launch(f"-M virt -cpu cortex-a57 -m 128M -nodefaults -audiodev none,id=snd {devices}", ztest=True)
    return vm, vm.ztest


@pytest.fixture
def hda(launch):
    vm, z = start(launch, "-device intel-hda,msi=off -device hda-duplex,audiodev=snd")
    config = find_function(z, 0x2668_8086)
    z.writel(config + 0x10, BAR)
    z.writew(config + 0x04, 0x6)
    vm.config = config
    z.writel(BAR + 0x08, 1)  # out of reset
    return vm, z


def intx(z, config):
    return bool(z.readw(config + 0x06) & 0x08)


def test_hda_registers_after_reset(hda):
    _, z = hda
    assert z.readl(BAR + 0x00) == 0x4401
    assert z.readb(BAR + 0x01) == 0
    assert z.readb(BAR + 0x03) == 1
    assert z.readb(BAR + 0x4e) == 0x42
    assert z.readw(BAR + 0x0e) == 1  # the codec at address 0 asks for attention
    z.writew(BAR + 0x0e, 0)  # a status bit in both masks clears whatever is written
    assert z.readw(BAR + 0x0e) == 0
    for n in range(8):
        assert z.readl(BAR + 0x80 + 0x20 * n) == 0x2000_0000
    z.writel(BAR + 0x80, 1)
    assert z.readl(BAR + 0x80) == 0x2000_0001
    # The alias at 0x2000 is the same registers.
    assert z.readl(BAR + 0x2000) == 0x4401
    # An unknown offset reads 0.
    assert z.readl(BAR + 0x178) == 0


def immediate(z, verb):
    z.writel(BAR + 0x60, verb)
    z.writew(BAR + 0x68, 1)
    ics = z.readw(BAR + 0x68)
    return ics, z.readl(BAR + 0x64)


@pytest.mark.parametrize("verb, response", [
    (0x000f0000, 0x1af40022),  # root: vendor id, mixer on
    (0x003f0200, 0x00000002),  # "out": connection list from 0
    (0x003f0201, 0x00000000),  # past its one entry
    (0x001f2000, 0x1af40022),  # subsystem id
    (0x002a0000, 0x00000011),  # "dac": stream format after reset
    (0x005f1c00, 0x00805020),  # "in": configuration default
])
def test_hda_immediate_commands(hda, verb, response):
    _, z = hda
    ics, irr = immediate(z, verb)
    assert ics & 0x3 == 0x2
    assert irr == response


def test_hda_amplifier_and_missing_codec(hda):
    _, z = hda
    immediate(z, 0x0023b04a)  # both sides, gain 0x4a, unmuted
    z.writew(BAR + 0x68, 0x2)
    assert immediate(z, 0x002b2000)[1] == 0x4a
    z.writew(BAR + 0x68, 0x2)
    # No codec at address 1: the command stays busy and nothing answers.
    z.writel(BAR + 0x60, 0x100f0000)
    z.writew(BAR + 0x68, 1)
    assert z.readw(BAR + 0x68) & 0x3 == 0x1


def test_hda_command_rings(hda):
    vm, z = hda
    z.writel(BAR + 0x40, CORB & 0xffffff80)
    z.writel(BAR + 0x44, CORB >> 32)
    z.writel(BAR + 0x50, RIRB & 0xffffff80)
    z.writel(BAR + 0x54, RIRB >> 32)
    z.writew(BAR + 0x4a, 0x8000)  # read pointer reset
    assert z.readw(BAR + 0x4a) == 0x8000
    z.writew(BAR + 0x4a, 0)
    assert z.readw(BAR + 0x4a) == 0
    z.writew(BAR + 0x58, 0x8000)
    z.writew(BAR + 0x5a, 1)  # one response per interrupt
    z.writel(BAR + 0x20, 0xc000_0000)
    z.writeb(BAR + 0x5c, 0x3)  # DMA and the response interrupt
    verbs = [0x000f0000, 0x100f0000, 0x002f0009]  # the second is for a codec that is not there
    z.write(CORB + 4, struct.pack("<3I", *verbs))
    z.writeb(BAR + 0x4c, 0x2)
    z.writew(BAR + 0x48, 3)
    # The first response stops the ring until the guest takes it.
    assert z.readb(BAR + 0x5d) & 1
    assert z.readw(BAR + 0x4a) == 1
    assert intx(z, vm.config)
    assert struct.unpack("<2I", z.read(RIRB + 8, 8)) == (0x1af40022, 0)
    z.writeb(BAR + 0x5d, 1)
    # The verb for the missing codec is skipped: the next response answers the third.
    assert z.readw(BAR + 0x4a) == 3
    assert z.readw(BAR + 0x58) == 2
    assert struct.unpack("<2I", z.read(RIRB + 16, 8)) == (0x0000001d, 0)
    z.writeb(BAR + 0x5d, 1)
    assert not intx(z, vm.config)


def stream_setup(z, entries, cbl, stream=1, lvi=None):
    z.write(BDL, b"".join(struct.pack("<QII", a, n, f) for a, n, f in entries))
    base = BAR + 0x80 + 0x20 * 4  # the first output stream
    z.writel(base + 0x18, BDL)
    z.writel(base + 0x1c, BDL >> 32)
    z.writel(base + 0x08, cbl)
    z.writew(base + 0x0c, len(entries) - 1 if lvi is None else lvi)
    z.writew(base + 0x12, 0x11)
    # Codec: stream number and channel of the DAC.
    immediate(z, 0x00270600 | stream << 4)
    z.writew(BAR + 0x68, 0x2)
    return base


def test_hda_stream_plays_and_reports_its_position(hda):
    vm, z = hda
    z.write(DATA, bytes(range(256)) * 64)
    base = stream_setup(z, [(DATA, 8192, 1), (DATA + 8192, 8192, 1)], 16384)
    z.writel(BAR + 0x70, POSBUF | 1)
    z.writel(BAR + 0x74, POSBUF >> 32)
    z.writel(BAR + 0x20, 0x8000_0010)  # global and stream 4 interrupts
    z.writel(base, 0x0010_001e | 1 << 20)  # stream 1, run, interrupts on
    z.clock_step(60_000_000)
    lpib = z.readl(base + 4)
    # 48 kHz stereo 16-bit: 192 bytes a millisecond, paced by the stream timer.
    assert 8192 <= lpib
    assert struct.unpack("<I", z.read(POSBUF + 32, 4))[0] == lpib
    assert z.readl(base) & (1 << 26)
    assert z.readl(BAR + 0x24) & 0x8000_0010 == 0x8000_0010
    assert intx(z, vm.config)
    z.writeb(base + 3, 0x04)  # clears BCIS
    assert not z.readl(base) & (1 << 26)
    assert not intx(z, vm.config)


def test_hda_stream_reset_stops_the_codec_stream(hda):
    """A reset while running stops the stream number the controller ran, so the codec no longer pulls data."""
    vm, z = hda
    base = stream_setup(z, [(DATA, 8192, 0), (DATA + 8192, 8192, 0)], 16384)
    z.writel(base, 0x0010_0002)  # stream 1, run
    z.clock_step(20_000_000)
    assert z.readl(base + 4) > 0
    z.writel(base, 0x0010_0003)  # reset while running
    z.writel(base, 0x0010_0000)  # out of reset, stream 1, not running
    before = z.readl(base + 4)
    z.clock_step(20_000_000)
    assert z.readl(base + 4) == before


@pytest.mark.parametrize("entries, cbl, lvi", [
    ([(DATA, 0, 1)] * 256, 4096, 255),                 # every descriptor empty
    ([(0xffff_ffff_f000, 4096, 1), (DATA, 4096, 1)], 8192, None),  # a buffer outside guest memory
    ([(DATA, 0xffff_ffff, 1)], 0xffff_ffff, None),     # a huge descriptor
    ([(DATA, 4096, 1)] * 2, 16, None),                 # a cyclic length shorter than the list
])
def test_hda_hostile_descriptor_lists(hda, entries, cbl, lvi):
    vm, z = hda
    base = stream_setup(z, entries, cbl, lvi=lvi)
    z.writel(base, 0x0010_0002 | 1 << 20)
    z.clock_step(30_000_000)
    assert z.readl(base + 4) <= cbl
    z.writel(base, 0x0010_0000 | 1 << 20)
    assert z.readl(BAR) == 0x4401  # still answers


@pytest.fixture
def ac97(launch):
    vm, z = start(launch, "-device AC97,audiodev=snd")
    config = find_function(z, 0x2415_8086)
    z.writel(config + 0x10, 0x1001)  # NAM at I/O 0x1000
    z.writel(config + 0x14, 0x1401)  # NABM at I/O 0x1400
    z.writew(config + 0x04, 0x5)
    vm.config = config
    return vm, z


NAM = PIO + 0x1000
NABM = PIO + 0x1400


def test_ac97_registers_after_reset(ac97):
    vm, z = ac97
    assert z.readb(vm.config + 0x3d) == 1
    assert z.readl(vm.config + 0x08) >> 8 == 0x040100
    assert z.readl(NABM + 0x30) == 0x100
    for channel in range(3):
        assert z.readw(NABM + 0x10 * channel + 6) == 1
    assert [z.readw(NAM + reg) for reg in (0x02, 0x18, 0x1c, 0x26, 0x28, 0x2a, 0x2c, 0x7c, 0x7e)] == [
        0x8000, 0x8808, 0x8808, 0x000f, 0x0809, 0x0009, 0xbb80, 0x8384, 0x7600]
    assert z.readw(NAM + 0xff) == 0xffff
    assert z.readb(NAM + 0x02) == 0xff


def test_ac97_variable_rate(ac97):
    _, z = ac97
    z.writew(NAM + 0x2a, 0)
    z.writew(NAM + 0x2c, 44100)
    assert z.readw(NAM + 0x2c) == 0xbb80  # without VRA the rate is fixed
    z.writew(NAM + 0x2a, 1)
    z.writew(NAM + 0x2c, 44100)
    assert z.readw(NAM + 0x2c) == 44100
    z.writew(NAM + 0x2a, 0)
    assert z.readw(NAM + 0x2c) == 0xbb80 and z.readw(NAM + 0x32) == 0xbb80


def test_ac97_codec_access_semaphore(ac97):
    _, z = ac97
    assert z.readb(NABM + 0x34) == 0
    assert z.readb(NABM + 0x34) == 1
    z.readw(NAM + 0x02)
    assert z.readb(NABM + 0x34) == 0


def test_ac97_playback_completes_a_descriptor(ac97):
    vm, z = ac97
    po = NABM + 0x10
    z.write(BDL, struct.pack("<II", DATA, 0x8000_0000 | 4096) + struct.pack("<II", DATA, 0))
    z.writel(po, BDL)
    z.writeb(po + 5, 0)  # LVI: the first descriptor only
    z.writeb(po + 0x0b, 0x11)  # run, interrupt on completion
    z.clock_step(200_000_000)
    # 4096 samples = 8192 bytes at 48 kHz stereo: about 43 ms.
    assert z.readw(po + 6) & 0x0b == 0x0b  # DCH, CELV and BCIS
    assert z.readl(NABM + 0x30) & 0x40
    assert intx(z, vm.config)
    # Clearing BCIS alone leaves LVBCI, so the channel still interrupts; clearing both lowers the line.
    z.writew(po + 6, 0x08)
    assert z.readw(po + 6) & 0x0c == 0x04
    assert z.readl(NABM + 0x30) & 0x40
    z.writew(po + 6, 0x04)
    assert not z.readl(NABM + 0x30) & 0x40
    assert not intx(z, vm.config)


def test_ac97_line_stays_up_while_any_channel_interrupts(ac97):
    vm, z = ac97
    pi, po = NABM, NABM + 0x10
    for channel, bdl, data in ((pi, BDL, DATA), (po, BDL + 0x100, DATA + 0x4000)):
        z.write(bdl, struct.pack("<II", data, 0x8000_0000 | 4096))
        z.writel(channel, bdl)
        z.writeb(channel + 5, 0)
        z.writeb(channel + 0x0b, 0x11)
    z.clock_step(200_000_000)
    assert z.readl(NABM + 0x30) & 0x60 == 0x60
    # Acknowledging one channel leaves the other's interrupt, and the line, standing.
    z.writew(po + 6, 0x0c)
    assert z.readl(NABM + 0x30) & 0x60 == 0x20
    assert intx(z, vm.config)
    z.writew(pi + 6, 0x0c)
    assert not z.readl(NABM + 0x30) & 0x60
    assert not intx(z, vm.config)


def test_ac97_empty_last_descriptor_halts_without_interrupt(ac97):
    vm, z = ac97
    po = NABM + 0x10
    z.write(BDL, struct.pack("<II", DATA, 0x8000_0000))
    z.writel(po, BDL)
    z.writeb(po + 5, 0)
    z.writeb(po + 0x0b, 0x1d)
    z.clock_step(50_000_000)
    assert z.readw(po + 6) & 0x1 == 1
    assert not intx(z, vm.config)


@pytest.fixture
def es1370(launch):
    vm, z = start(launch, "-device ES1370,audiodev=snd")
    config = find_function(z, 0x5000_1274)
    z.writel(config + 0x10, 0x1001)
    z.writew(config + 0x04, 0x5)
    vm.config = config
    return vm, z


ES = PIO + 0x1000


def test_es1370_registers(es1370):
    vm, z = es1370
    assert z.readl(vm.config + 0x2c) == 0x4c4c_4942
    assert z.readl(ES + 0x00) == 1
    assert z.readl(ES + 0x04) == 0x60
    assert z.readl(ES + 0x40) == 0xffff_ffff
    z.writel(ES + 0x24, 0x0001_0100)
    assert z.readl(ES + 0x24) == 0x0100
    z.writel(ES + 0x0c, 0xc)
    z.writel(ES + 0x30, DATA)
    assert z.readl(ES + 0x30) == DATA & 0xffff_ffff


def test_es1370_dac1_interrupts_and_reloads(es1370):
    vm, z = es1370
    z.writel(ES + 0x0c, 0xc)
    z.writel(ES + 0x30, DATA)
    z.writel(ES + 0x34, 0x3ff)  # 1024 words
    z.writel(ES + 0x24, 255)
    z.writel(ES + 0x20, 0x0103)  # 16-bit stereo, interrupt enable
    z.writel(ES + 0x00, 0x0000_3040)  # DAC1 on at 44100 Hz
    z.clock_step(50_000_000)
    assert z.readl(ES + 0x04) & 0x8000_0004 == 0x8000_0004
    assert intx(z, vm.config)
    # Clearing the interrupt enable clears the status bit and the line.
    z.writel(ES + 0x20, 0x0003)
    assert not z.readl(ES + 0x04) & 0x4
    assert not intx(z, vm.config)
    z.writel(ES + 0x00, 0)


@pytest.mark.parametrize("ctl, sctl", [
    (0x0000_0040, 0x0100),  # DAC1 at the rate and format of reset: its voice is opened all the same
    (0x0000_3040, 0x0103),  # the usual 44.1 kHz 16-bit stereo
], ids=["reset-settings", "44k1-s16"])
def test_es1370_dac1_plays_and_keeps_playing_after_a_rate_change(es1370, ctl, sctl):
    vm, z = es1370
    z.writel(ES + 0x0c, 0xc)
    z.writel(ES + 0x30, DATA)
    z.writel(ES + 0x34, 0x3f)
    z.writel(ES + 0x24, 63)
    z.writel(ES + 0x20, sctl)
    z.writel(ES + 0x00, ctl)
    z.clock_step(100_000_000)
    assert z.readl(ES + 0x04) & 0x4
    # A new rate while running reopens the voice, which must play on.
    z.writel(ES + 0x00, ctl ^ 0x1000)
    z.writel(ES + 0x20, sctl & ~0x100)
    z.writel(ES + 0x20, sctl)
    assert not z.readl(ES + 0x04) & 0x4
    z.clock_step(100_000_000)
    assert z.readl(ES + 0x04) & 0x4
    z.writel(ES + 0x00, 0)


def test_es1370_capture_stays_inside_its_buffer(es1370):
    """8-bit mono capture leaves odd byte counts over; the rest of the buffer must still end at its last word."""
    _, z = es1370
    size = 1024
    z.write(DATA, b"\x55" * (size + 64))
    z.writel(ES + 0x0c, 0xd)
    z.writel(ES + 0x30, DATA)
    z.writel(ES + 0x34, size // 4 - 1)
    z.writel(ES + 0x2c, 0xffff)
    z.writel(ES + 0x20, 0)  # u8 mono
    z.writel(ES + 0x00, 30 << 16 | 0x10)  # ADC at 1411200 / 32 = 44100 Hz
    z.clock_step(200_000_000)
    z.writel(ES + 0x00, 0)
    data = z.read(DATA, size + 64)
    assert data[:size] != b"\x55" * size  # something was captured
    assert data[size:] == b"\x55" * 64


def test_ac97_capture_into_its_own_registers_is_refused(ac97):
    """Capture DMA is refused at the card's own registers, where it would rewrite the global control from inside
    the capture voice's callback."""
    _, z = ac97
    z.writew(NAM + 0x2a, 1)  # variable rate
    z.writew(NAM + 0x32, 22050)
    z.writel(NABM + 0x2c, 0x1)  # global interrupt enable
    pi = NABM
    z.write(BDL, struct.pack("<II", NABM + 0x2c, 0x8000_0000 | 2))  # one frame of silence onto GLOB_CNT
    z.writel(pi, BDL)
    z.writeb(pi + 5, 0)
    z.writeb(pi + 0x0b, 0x01)
    z.clock_step(50_000_000)
    assert z.readl(NABM + 0x2c) == 0x1
    assert z.readw(NAM + 0x32) == 22050


def test_ac97_capture_that_keeps_switching_the_flash_stays_bounded(ac97):
    """Capture of silence into the flash at 0: each word takes the flash out of read-array mode and back, and so
    changes the memory map twice, within the one callback that delivers the samples. What those changes replace is
    reclaimed while the callback goes on."""
    vm, z = ac97
    z.writel(NABM + 0x2c, 0x1)
    pi = NABM
    z.write(BDL, struct.pack("<II", 0, 0x8000_0000 | 0xFFFE))
    z.writel(pi, BDL)
    z.writeb(pi + 5, 0)
    started = vm.peak_memory()
    z.writeb(pi + 0x0b, 0x01)
    z.clock_step(50_000_000)
    z.writeb(pi + 0x0b, 0)
    grown = vm.peak_memory() - started
    assert z.readw(pi + 8) < 0xFFFE  # samples were taken
    assert grown < (64 << 20) + QUARANTINE_PEAK, f"grew by {grown >> 20} MiB"


def ac97_capture_progress(z, buffer, ticks, step=10_000_000):
    """Samples that PCM in has taken into `buffer` after each of `ticks` audio ticks of 10 ms, at 48 kHz."""
    pi = NABM
    z.writeb(pi + 0x0b, 0x02)  # the channel's registers reset
    z.write(BDL, struct.pack("<II", buffer, 0x8000_0000 | 0xFFFE))
    z.writel(pi, BDL)
    z.writeb(pi + 5, 0)
    z.writeb(pi + 0x0b, 0x01)
    taken = []
    for _ in range(ticks):
        z.clock_step(step)
        taken.append(0xFFFE - z.readw(pi + 8))
    z.writeb(pi + 0x0b, 0)
    return taken


def es1370_capture_progress(z, buffer, ticks, step=10_000_000):
    """Words of 44.1 kHz 16-bit stereo that the ADC has put into `buffer` after each of `ticks` audio ticks."""
    z.writel(ES + 0x0c, 0xd)
    z.writel(ES + 0x30, buffer)
    z.writel(ES + 0x34, 0xffff)
    z.writel(ES + 0x2c, 0xffff)
    z.writel(ES + 0x20, 0x30)
    z.writel(ES + 0x00, 30 << 16 | 0x10)
    taken = []
    for _ in range(ticks):
        z.clock_step(step)
        taken.append(z.readl(ES + 0x34) >> 16)
    z.writel(ES + 0x00, 0)
    return taken


def hda_capture_progress(z, buffer, ticks, step=10_000_000):
    """Bytes of 48 kHz 16-bit stereo that input stream 1 has put into `buffer` after each of `ticks` audio ticks, ten
    of the codec's each."""
    z.write(BDL, struct.pack("<QII", buffer, 0x10000, 0))
    base = BAR + 0x80  # the first input stream
    z.writel(base + 0x18, BDL)
    z.writel(base + 0x1c, BDL >> 32)
    z.writel(base + 0x08, 0x10000)
    z.writew(base + 0x0c, 0)
    z.writew(base + 0x12, 0x11)
    immediate(z, 0x00470610)  # the ADC takes stream 1
    z.writel(base, 0x0010_0002)
    taken = []
    for _ in range(ticks):
        z.clock_step(step)
        taken.append(z.readl(base + 4))
    z.writel(base, 0x0010_0000)
    return taken


@pytest.mark.parametrize("card, progress, word", [("ac97", ac97_capture_progress, 2),
                                                  ("es1370", es1370_capture_progress, 1),
                                                  ("hda", hda_capture_progress, 4)])
def test_capture_into_the_flash_takes_a_word_a_second(request, card, progress, word):
    """Capture into the flash at 0, where each word written changes the memory map twice: a pass stops once it has
    changed the map, and the channel then holds back for a second, where capture into RAM takes each tick's whole
    worth. `word` is a 32-bit word in the units that `progress` counts."""
    _, z = request.getfixturevalue(card)
    into_ram = progress(z, DATA, 5)
    assert into_ram[-1] - into_ram[-2] > 400
    into_flash = progress(z, 0, 5)
    assert into_flash == [word] * 5, into_flash
    seconds = progress(z, 0, 3, step=1_010_000_000)
    assert all(0 < b - a <= 2 * word for a, b in zip([0] + seconds, seconds)), seconds


def test_es1370_capture_into_its_own_registers_is_refused(es1370):
    vm, z = es1370
    ctl = 30 << 16 | 0x10  # ADC at 44100 Hz
    z.writel(ES + 0x0c, 0xd)
    z.writel(ES + 0x30, ES)  # the frame is the card's own control register
    z.writel(ES + 0x34, 0)
    z.writel(ES + 0x2c, 0xffff)
    z.writel(ES + 0x20, 0)
    z.writel(ES + 0x00, ctl)
    z.clock_step(50_000_000)
    assert z.readl(ES + 0x00) == ctl
    z.writel(ES + 0x00, 0)


def test_hda_position_buffer_in_its_own_registers_is_refused(hda):
    """Position-buffer DMA aimed at the controller's registers is a failed access, not a register write."""
    vm, z = hda
    z.write(BDL, b"".join(struct.pack("<QII", DATA + 4096 * i, 4096, 0) for i in range(2)))
    base = BAR + 0x80 + 0x20 * 5  # the second output stream
    z.writel(base + 0x18, BDL)
    z.writel(base + 0x1c, BDL >> 32)
    z.writel(base + 0x08, 8192)
    z.writew(base + 0x0c, 1)
    z.writew(base + 0x12, 0x11)
    immediate(z, 0x00270610)  # the DAC takes stream 1
    z.writew(BAR + 0x68, 0x2)
    # Stream 5's position goes 40 bytes past the base: onto input stream 1's cyclic buffer length.
    z.writel(BAR + 0x70, (BAR + 0x80) | 1)
    z.writel(BAR + 0x74, 0)
    z.writel(base, 0x0010_0002)
    z.clock_step(20_000_000)
    assert z.readl(base + 4) > 0
    assert z.readl(BAR + 0xa8) == 0
    z.writel(base, 0x0010_0000)


def migrate(launch, vm, devices, tmp_path):
    """Saves `vm` to a file and loads it into a new machine with the same devices; returns its test channel."""
    stream = tmp_path / "state"
    vm.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_for_migration(vm, timeout=60)
    destination = launch(f"-M virt -cpu cortex-a57 -m 128M -nodefaults -audiodev none,id=snd {devices}",
                         f"-incoming 'exec:cat {stream}'", ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    return destination.ztest


def saved_stream(vm, tmp_path):
    """The bytes of `vm`'s saved state."""
    stream = tmp_path / "state"
    vm.zmp("migrate", uri=f"exec:cat > {stream}.part && mv {stream}.part {stream}")
    wait_for_migration(vm, timeout=60)
    wait_until(stream.exists, "the stream was never written", timeout=60)
    return stream.read_bytes()


def damage(data, after, marker, offset, value, fmt=">I"):
    """Overwrites the field `offset` bytes from `marker`, the first one past the name `after`."""
    at = data.index(marker, data.index(after)) + offset
    return data[:at] + struct.pack(fmt, value) + data[at + struct.calcsize(fmt):]


def load(tmp_path, devices, data):
    """Loads `data` into a new machine with `devices`; returns its exit status and error output."""
    path = tmp_path / "damaged"
    path.write_bytes(data)
    result = run_zova(f"-M virt -cpu cortex-a57 -m 128M -nodefaults -display none -audiodev none,id=snd {devices}",
                      "-incoming", shlex.quote(f"exec:cat {path}"), "-accel ztest -ztest null", timeout=30)
    return result.returncode, result.stderr


HDA_DEVICES = "-device intel-hda,msi=off -device hda-duplex,audiodev=snd"


def test_hda_load_masks_its_eight_bit_registers(hda, launch, tmp_path):
    """A list length or ring write pointer wider than its register is cut to 8 bits, not used as it stands."""
    vm, z = hda
    base = stream_setup(z, [(DATA, 4096, 0)] * 2, 8192)
    z.writel(base + 0x18, 0x2345_6780)  # a marker for the stream's fields
    z.writel(base, 0x0010_0002)
    z.writel(BAR + 0x40, 0x1234_5680)  # the ring base, a marker for the global fields
    z.writew(BAR + 0x5a, 1)
    z.writeb(BAR + 0x4c, 0x2)  # the command ring runs, its responses go nowhere and never reach the count
    data = saved_stream(vm, tmp_path)
    data = damage(data, b"intel-hda", struct.pack(">I", 0x2345_6780), -8, 0x7fff_ff01)  # LVI
    data = damage(data, b"intel-hda", struct.pack(">I", 0x1234_5680), 12, 0x1ff)  # CORBWP
    stream = tmp_path / "masked"
    stream.write_bytes(data)
    destination = launch(f"-M virt -cpu cortex-a57 -m 128M -nodefaults -audiodev none,id=snd {HDA_DEVICES}",
                         f"-incoming 'exec:cat {stream}'", ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    z2 = destination.ztest
    assert z2.readw(BAR + 0x48) == 0xff
    assert z2.readw(base + 0x0c) == 0x01
    z2.writeb(BAR + 0x4c, 0x2)  # the ring runs again: it must meet the write pointer
    assert z2.readw(BAR + 0x4a) == 0xff


@pytest.mark.parametrize("rpos, wpos", [(4096, 0), (0, 8193), (-(1 << 62), 1 << 62)],
                         ids=["behind", "past-the-ring", "far-apart"])
def test_hda_codec_load_refuses_ring_positions_out_of_range(hda, tmp_path, rpos, wpos):
    vm, z = hda
    base = stream_setup(z, [(DATA, 4096, 0)] * 2, 8192)
    z.writel(base, 0x0010_0002)
    z.clock_step(5_000_000)
    data = saved_stream(vm, tmp_path)
    name = b"hda-audio-stream/buffer"
    # The first slot's ring: the name, its version, 8192 bytes, then the read and write positions.
    data = damage(data, name, name, len(name) + 4 + 8192, rpos, ">q")
    data = damage(data, name, name, len(name) + 4 + 8200, wpos, ">q")
    status, stderr = load(tmp_path, HDA_DEVICES, data)
    assert status == 1 and "load of migration failed" in stderr, stderr[-2000:]


def test_hda_saved_state(hda, launch, tmp_path):
    vm, z = hda
    immediate(z, 0x0023b030)  # both sides of the DAC amplifier, gain 0x30
    z.writew(BAR + 0x68, 0x2)
    immediate(z, 0x00270650)  # stream 5, channel 0
    z.writew(BAR + 0x68, 0x2)
    immediate(z, 0x00224011)  # 44.1 kHz stereo 16-bit
    z.writew(BAR + 0x68, 0x2)
    z.writel(BAR + 0x20, 0xc000_0010)
    z.writel(BAR + 0x40, CORB & 0xffffff80)
    z2 = migrate(launch, vm, "-device intel-hda,msi=off -device hda-duplex,audiodev=snd", tmp_path)
    assert z2.readl(BAR + 0x20) == 0xc000_0010
    assert z2.readl(BAR + 0x40) == CORB & 0xffffff80
    assert immediate(z2, 0x002b2000)[1] == 0x30
    z2.writew(BAR + 0x68, 0x2)
    assert immediate(z2, 0x002f0600)[1] == 0x50
    z2.writew(BAR + 0x68, 0x2)
    assert immediate(z2, 0x002a0000)[1] == 0x4011


def test_ac97_saved_state(ac97, launch, tmp_path):
    vm, z = ac97
    z.writew(NAM + 0x2a, 1)
    z.writew(NAM + 0x2c, 22050)
    z.writew(NAM + 0x02, 0x0808)
    z.writel(NABM + 0x10, BDL)
    z.writeb(NABM + 0x15, 7)
    z2 = migrate(launch, vm, "-device AC97,audiodev=snd", tmp_path)
    assert z2.readw(NAM + 0x2c) == 22050
    assert z2.readw(NAM + 0x02) == 0x0808
    assert z2.readl(NABM + 0x10) == BDL & 0xffff_ffff
    assert z2.readb(NABM + 0x15) == 7


def test_es1370_saved_state(es1370, launch, tmp_path):
    vm, z = es1370
    z.writel(ES + 0x0c, 0xc)
    z.writel(ES + 0x30, DATA)
    z.writel(ES + 0x34, 0x3ff)
    z.writel(ES + 0x20, 0x0003)
    z.writel(ES + 0x00, 0x0000_2040)
    z2 = migrate(launch, vm, "-device ES1370,audiodev=snd", tmp_path)
    assert z2.readl(ES + 0x00) == 0x0000_2040
    assert z2.readl(ES + 0x20) == 0x0003
    assert z2.readl(ES + 0x0c) == 0xc
    assert z2.readl(ES + 0x34) == 0x3ff


def vnc_client(port):
    import socket
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)

    def exact(count):
        return receive(sock, count, "the server sent too little")

    assert exact(12) == b"RFB 003.008\n"
    sock.sendall(b"RFB 003.008\n")
    exact(exact(1)[0])
    sock.sendall(b"\x01")
    assert exact(4) == bytes(4)
    sock.sendall(b"\x01")
    exact(20)
    exact(struct.unpack(">I", exact(4))[0])
    return sock, exact


def test_vnc_client_hears_what_the_card_plays(launch):
    vm, z = start(launch, f"-vnc {vnc_address()},audiodev=snd -device intel-hda,msi=off"
                          " -device hda-duplex,audiodev=snd")
    sock, exact = vnc_client(vnc_port(vm))
    sock.sendall(struct.pack(">BxHi", 2, 1, -259))  # the audio pseudo-encoding
    assert exact(4)[0] == 0  # acknowledged with an empty update
    exact(12)
    sock.sendall(struct.pack(">BBHBBI", 255, 1, 2, 3, 2, 44100))  # signed 16-bit stereo at 44.1 kHz
    sock.sendall(struct.pack(">BBH", 255, 1, 0))  # start
    # An update of one pixel answers once the messages before it have been handled.
    sock.sendall(struct.pack(">BBHHHH", 3, 0, 0, 0, 1, 1))
    kind, _, count = struct.unpack(">BBH", exact(4))
    assert kind == 0
    for _ in range(count):
        _, _, w, h, _ = struct.unpack(">HHHHi", exact(12))
        exact(w * h * 4)
    config = find_function(z, 0x2668_8086)
    z.writel(config + 0x10, BAR)
    z.writew(config + 0x04, 0x6)
    z.writel(BAR + 0x08, 1)
    z.write(DATA, struct.pack("<h", 8000) * 8192)
    immediate(z, 0x0023b04a)  # unmute the DAC
    z.writew(BAR + 0x68, 0x2)
    base = stream_setup(z, [(DATA, 8192, 0), (DATA + 8192, 8192, 0)], 16384)
    z.writel(base, 0x0010_0002 | 1 << 20)
    z.clock_step(200_000_000)
    # The capture starts with the card's voice: a begin message, then samples.
    assert exact(4) == struct.pack(">BBH", 255, 1, 1)
    header = exact(4)
    assert header == struct.pack(">BBH", 255, 1, 2)
    size = struct.unpack(">I", exact(4))[0]
    samples = struct.unpack(f"<{size // 2}h", exact(size))
    assert size % 4 == 0 and max(samples) > 7000
    sock.close()


@pytest.mark.parametrize("bdbar, descriptors, lvi", [
    (0xffff_fff0, b"", 31),  # the list itself outside guest memory
    (None, struct.pack("<II", 0xffff_f000, 0xffff) * 32, 31),  # every buffer outside, at the largest length
    (None, struct.pack("<II", DATA & 0xffff_ffff, 0) * 32, 5),  # empty descriptors up to LVI
])
def test_ac97_hostile_descriptor_lists(ac97, bdbar, descriptors, lvi):
    vm, z = ac97
    po = NABM + 0x10
    if descriptors:
        z.write(BDL, descriptors)
    z.writel(po, BDL & 0xffff_ffff if bdbar is None else bdbar)
    z.writeb(po + 5, lvi)
    z.writeb(po + 0x0b, 0x1d)
    z.clock_step(100_000_000)
    z.writeb(po + 0x0b, 0)
    assert z.readw(po + 6) & 1 == 1  # halted
    assert z.readl(NABM + 0x30) & 0x100


@pytest.mark.parametrize("codec, mixer, ident, pin", [
    ("hda-output", "on", 0x1af40012, None),
    ("hda-duplex", "off", 0x1af40021, 0x00805020),
    ("hda-micro", "on", 0x1af40032, 0x00a05020),
])
def test_hda_codec_models(launch, codec, mixer, ident, pin):
    _, z = start(launch, f"-device intel-hda,msi=off -device {codec},audiodev=snd,mixer={mixer}")
    config = find_function(z, 0x2668_8086)
    z.writel(config + 0x10, BAR)
    z.writew(config + 0x04, 0x6)
    z.writel(BAR + 0x08, 1)
    assert immediate(z, 0x000f0000)[1] == ident
    z.writew(BAR + 0x68, 0x2)
    # The DAC's output amplifier is advertised only with the mixer.
    assert immediate(z, 0x002f0012)[1] == (0x80034a4a if mixer == "on" else 0)
    z.writew(BAR + 0x68, 0x2)
    if pin is not None:
        assert immediate(z, 0x005f1c00)[1] == pin


def test_hda_stream_without_the_timer(launch):
    _, z = start(launch, "-device intel-hda,msi=off -device hda-duplex,audiodev=snd,use-timer=off")
    config = find_function(z, 0x2668_8086)
    z.writel(config + 0x10, BAR)
    z.writew(config + 0x04, 0x6)
    z.writel(BAR + 0x08, 1)
    base = stream_setup(z, [(DATA, 8192, 0), (DATA + 8192, 8192, 0)], 16384)
    z.writel(base, 0x0010_0002 | 1 << 20)
    z.clock_step(50_000_000)
    # The voice pulls 256-byte blocks as the back end takes them.
    lpib = z.readl(base + 4)
    assert lpib > 0 and lpib % 256 == 0


@pytest.mark.parametrize("output", [True, False], ids=["playback", "capture"])
def test_hda_stream_without_the_timer_keeps_its_rate(launch, output):
    """Without the timer each voice call moves as many 256-byte blocks as the back end has room or samples for, so
    48 kHz 16-bit stereo still moves 192 bytes a millisecond either way."""
    _, z = start(launch, "-device intel-hda,msi=off -device hda-duplex,audiodev=snd,use-timer=off")
    config = find_function(z, 0x2668_8086)
    z.writel(config + 0x10, BAR)
    z.writew(config + 0x04, 0x6)
    z.writel(BAR + 0x08, 1)
    if output:
        base = stream_setup(z, [(DATA, 8192, 0), (DATA + 8192, 8192, 0)], 16384)
        z.writel(base, 0x0010_0002 | 1 << 20)
        moved, last = 0, 0
        for _ in range(30):
            z.clock_step(10_000_000)
            now = z.readl(base + 4)
            moved += (now - last) % 16384  # the ring wraps at most once a tick
            last = now
    else:
        moved = hda_capture_progress(z, DATA, 30)[-1]
    assert moved % 256 == 0
    assert 0.9 * 57600 <= moved <= 1.1 * 57600
