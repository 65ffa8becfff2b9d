"""Sound under Debian's own drivers: the guest plays a tone on an Intel HD Audio controller with a duplex codec, and
the WAV back end and a monitor WAV capture both hold it; the same tone through a USB audio speaker, through a sound
server of the test's own and through ALSA's null device; and recording."""

import contextlib
import math
import os
import shutil
import signal
import struct
import subprocess
import threading
import time
import wave
from pathlib import Path

import pytest

from harness.guests import LinuxVm, guest_image
from harness.waiting import wait_until

MODULES = ["snd_hda_intel", "snd_hda_codec_generic", "xhci_pci", "snd_usb_audio"]
VIRT = "-M virt -cpu cortex-a57 -m 512M"
# The guest's sound driver gives up on a stream that has not moved for about the length of its buffer. The
# audio back ends and the controllers' timers run in the main loop, which a loaded host can hold up for longer than
# the default half second while the vCPU runs on; a buffer this long also holds the whole tone, so that aplay never
# waits to write.
SLACK = "--buffer-time=2000000"


def tone(path, seconds=1.0, freq=48000, hz=440):
    """A stereo signed 16-bit sine tone."""
    frames = int(seconds * freq)
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(freq)
        w.writeframes(b"".join(struct.pack("<hh", v, v) for v in
                               (int(12000 * math.sin(2 * math.pi * hz * i / freq)) for i in range(frames))))


@pytest.fixture(scope="module")
def image(tmp_path_factory):
    sound = tmp_path_factory.mktemp("tone") / "tone.wav"
    tone(sound)
    return guest_image(packages=["alsa-utils"], modules=MODULES, files={"/tone.wav": sound})


def peak(path):
    with wave.open(str(path), "rb") as w:
        assert w.getsampwidth() == 2
        data = w.readframes(w.getnframes())
    samples = struct.unpack(f"<{len(data) // 2}h", data)
    return max((abs(s) for s in samples), default=0), w.getnchannels(), w.getframerate(), len(samples)


def test_guest_plays_into_wav(image, tmp_path):
    out = tmp_path / "out.wav"
    captured = tmp_path / "captured.wav"
    with LinuxVm(f"{VIRT} -audiodev wav,id=snd,path={out} -device intel-hda -device hda-duplex,audiodev=snd",
                 image=image) as vm:
        assert "HDA Intel" in vm.run("cat /proc/asound/cards")
        # The driver read the codec's identity through the command and response rings.
        codec = vm.run("cat '/proc/asound/card0/codec#0'")
        assert "Vendor Id: 0x1af40022" in codec and "Subsystem Id: 0x1af40022" in codec
        # The codec starts with its output amplifier muted, as the driver leaves it.
        vm.run("amixer -q -c 0 sset Master 100% unmute")
        vm.zmp.human(f"wavcapture {captured} snd 44100 16 2")
        vm.run(f"aplay -q -D hw:0,0 {SLACK} /tone.wav", timeout=60)
        assert "Capturing audio(44100,16,2)" in vm.zmp.human("info capture")
        vm.zmp.human("stopcapture 0")
    # The tone's amplitude survives the resampling from 48 kHz to the back end's 44.1 kHz, in both files.
    for path in (out, captured):
        level, channels, rate, samples = peak(path)
        assert (channels, rate) == (2, 44100)
        assert 11000 < level <= 12100
        assert samples >= 2 * 44100 // 2  # at least half of the second, however busy the host


def usb_audio_card(vm):
    vm.run_until("grep -q 'ZOVA USB Audio' /proc/asound/cards", "the USB card never came", timeout=60)
    return vm.run("grep -m1 'ZOVA USB Audio' /proc/asound/cards").split()[0]


def test_guest_plays_through_usb_audio(image, tmp_path):
    out = tmp_path / "usb.wav"
    with LinuxVm(f"{VIRT} -audiodev wav,id=snd,path={out} -device zova-xhci -device usb-audio,audiodev=snd",
                 image=image) as vm:
        card = usb_audio_card(vm)
        vm.run(f"aplay -q -D plughw:{card},0 {SLACK} /tone.wav", timeout=60)
    level, channels, rate, samples = peak(out)
    assert (channels, rate) == (2, 44100)
    # The device starts at 0 dB (level 240 of 255).
    assert 9500 < level <= 12100
    assert samples >= 2 * 44100 // 2


@contextlib.contextmanager
def main_loop_starved(pid):
    """Puts every thread of process `pid` on one host CPU, where the main thread runs only when nothing else there
    wants to: a guest that keeps its vCPU busy then holds up the main loop, and with it the audio back end and the
    controller's timers, for as long as a busy host can."""
    threads = list(map(int, os.listdir(f"/proc/{pid}/task")))
    affinity = os.sched_getaffinity(pid)
    for thread in threads:
        os.sched_setaffinity(thread, {min(os.sched_getaffinity(0))})
    os.sched_setscheduler(pid, os.SCHED_IDLE, os.sched_param(0))
    try:
        yield
    finally:
        os.sched_setscheduler(pid, os.SCHED_OTHER, os.sched_param(0))
        for thread in threads:
            os.sched_setaffinity(thread, affinity)


def test_usb_audio_plays_on_while_the_main_loop_is_held_up(image, tmp_path):
    # Held up for this long, the main loop leaves the stream still for longer than the guest's driver waits with a
    # buffer of half a second, and aplay failed with an I/O error. How much of the tone reaches the file depends
    # on how often the host lets the main loop run, which is not asked here.
    out = tmp_path / "usb.wav"
    with LinuxVm(f"{VIRT} -audiodev wav,id=snd,path={out} -device zova-xhci -device usb-audio,audiodev=snd",
                 image=image) as vm:
        card = usb_audio_card(vm)
        vm.run("(while :; do :; done) & spin=$!")
        with main_loop_starved(vm.process.pid):
            played = vm.run(f"aplay -q -D plughw:{card},0 {SLACK} /tone.wav 2>&1; echo $?", timeout=120)
        vm.run("kill $spin")
    assert played.splitlines()[-1] == "0", played


def cpu_time_ns(pid):
    """The host CPU time that every thread of process `pid` has had so far."""
    total = 0
    for thread in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(FileNotFoundError, ProcessLookupError):
            total += int(Path(f"/proc/{pid}/task/{thread}/schedstat").read_text().split()[0])
    return total


@contextlib.contextmanager
def run_in_bursts(pid, stopped=0.045, running=0.005, running_ns=1_000_000):
    """Stops process `pid` and lets it go on in turn, as a host that gives it a few milliseconds now and then does,
    until the scope ends. Its guest's clock runs on meanwhile. Each turn lasts `running` seconds, and on until the
    process has had `running_ns` of CPU time in it: a loaded host gives it less within the span, and the guest's
    driver could then not keep the ring filled however well the controller keeps up."""
    done = threading.Event()

    def cycle():
        while not done.is_set():
            os.kill(pid, signal.SIGSTOP)
            time.sleep(stopped)
            os.kill(pid, signal.SIGCONT)
            start = cpu_time_ns(pid)
            time.sleep(running)
            while not done.is_set() and cpu_time_ns(pid) - start < running_ns:
                time.sleep(0.0005)

    thread = threading.Thread(target=cycle)
    thread.start()
    try:
        yield
    finally:
        done.set()
        thread.join()
        os.kill(pid, signal.SIGCONT)


def test_usb_audio_keeps_up_with_a_host_that_runs_zova_in_bursts(image, tmp_path):
    # Each time zova runs, the controller sends every isochronous TD whose microframe has passed, not one or two:
    # the stream keeps up with the guest's clock, and the tone is played before the guest's driver would give up on
    # it and drop the rest.
    out = tmp_path / "usb.wav"
    with LinuxVm(f"{VIRT} -audiodev wav,id=snd,path={out} -device zova-xhci -device usb-audio,audiodev=snd",
                 image=image) as vm:
        card = usb_audio_card(vm)
        with run_in_bursts(vm.process.pid):
            vm.run(f"aplay -q -D plughw:{card},0 {SLACK} /tone.wav", timeout=120)
    level, _, _, samples = peak(out)
    assert 9500 < level <= 12100
    assert samples >= 2 * 44100 // 2, f"{samples / 2 / 44100:.2f} s of the tone played"


@pytest.fixture
def sound_server(tmp_path):
    """A sound server of our own on a Unix socket, with a sink that goes nowhere and its monitor to record."""
    server = shutil.which("pulseaudio")
    if not server:
        pytest.skip("no sound server installed")
    home = tmp_path / "pa"
    home.mkdir()
    socket_path = home / "sock"
    env = dict(os.environ, HOME=str(home), XDG_RUNTIME_DIR=str(home), PULSE_SERVER=f"unix:{socket_path}")
    process = subprocess.Popen([server, "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                "--use-pid-file=no", "-L", f"module-native-protocol-unix socket={socket_path}"
                                " auth-anonymous=1", "-L", "module-null-sink sink_name=out"],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def answers():
            assert process.poll() is None, "the sound server ended"
            return subprocess.run(["pactl", "info"], env=env, capture_output=True).returncode == 0

        wait_until(answers, "the sound server did not start", timeout=30, interval=0.1)
        yield env, socket_path
    finally:
        process.kill()
        process.wait()


def test_guest_plays_through_a_sound_server(image, sound_server, tmp_path):
    env, socket_path = sound_server
    recorded = tmp_path / "recorded.raw"
    with LinuxVm(f"{VIRT} -audiodev pa,id=snd,server=unix:{socket_path} -device intel-hda"
                 " -device hda-duplex,audiodev=snd", image=image) as vm:
        vm.run("amixer -q -c 0 sset Master 100% unmute")
        recorder = subprocess.Popen(["parec", "--device=out.monitor", "--format=s16le", "--channels=2",
                                     "--rate=44100", "--raw", str(recorded)], env=env)
        try:
            # The tone is played once the recorder records: a process just started on a busy host may otherwise
            # come to it only after the tone has gone by.
            def recording():
                assert recorder.poll() is None, "the recorder ended"
                outputs = subprocess.run(["pactl", "list", "source-outputs"], env=env, capture_output=True,
                                         text=True).stdout
                return 'application.name = "parec"' in outputs

            wait_until(recording, "the recorder never recorded", timeout=30, interval=0.1)
            vm.run(f"aplay -q -D hw:0,0 {SLACK} /tone.wav", timeout=60)
            inputs = subprocess.run(["pactl", "list", "sink-inputs"], env=env, capture_output=True,
                                    text=True).stdout
        finally:
            recorder.terminate()
            recorder.wait()
    # The server names the stream after the audiodev and the client after the machine.
    assert 'media.name = "snd"' in inputs and 'application.name = "zova"' in inputs
    data = recorded.read_bytes()
    samples = struct.unpack(f"<{len(data) // 2}h", data[:len(data) // 2 * 2])
    assert max((abs(s) for s in samples), default=0) > 8000


def test_guest_records_silence_from_the_none_back_end(image):
    with LinuxVm(f"{VIRT} -audiodev none,id=snd -device intel-hda -device hda-duplex,audiodev=snd", image=image) as vm:
        vm.run("amixer -q -c 0 sset Capture 100% cap")
        vm.run(f"arecord -q -D hw:0,0 {SLACK} -f S16_LE -c 2 -r 48000 -d 1 /tmp/rec.wav", timeout=60)
        size = int(vm.run("wc -c < /tmp/rec.wav"))
        # A second of 48 kHz stereo 16-bit after the 44-byte header, all of it silence.
        assert size == 44 + 192000
        assert vm.run("tail -c 192000 /tmp/rec.wav | tr -d '\\000' | wc -c") == "0"


def test_guest_plays_and_records_through_alsa(image):
    # ALSA's "null" device takes everything and gives silence: the back end's open, poll mode, writes and reads.
    with LinuxVm(f"{VIRT} -audiodev alsa,id=snd,out.dev=null,in.dev=null -device intel-hda"
                 " -device hda-duplex,audiodev=snd", image=image) as vm:
        vm.run("amixer -q -c 0 sset Master 100% unmute")
        # The null device takes and gives frames as fast as they are asked for; the streams still run at their
        # own rate, give or take a tenth, so a second of sound takes about a second of guest time, however busy the host.
        for command in (f"aplay -q -D hw:0,0 {SLACK} /tone.wav",
                        f"arecord -q -D hw:0,0 {SLACK} -f S16_LE -c 2 -r 48000 -d 1 /tmp/rec.wav"):
            start, end = map(float, vm.run(f"a=$(cut -d' ' -f1 /proc/uptime); {command};"
                                           " echo $a $(cut -d' ' -f1 /proc/uptime)", timeout=60).split())
            assert end - start >= 0.8, command
        assert int(vm.run("wc -c < /tmp/rec.wav")) == 44 + 192000
        output = vm.output
    assert "alsa:" not in output
