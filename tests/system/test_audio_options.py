"""The audio options at start-up: -audiodev checks, -audio and its sound-card models, the legacy environment as
-audio-help shows it, the WAV files that the wav back end and WAV capture write, and the back ends' start-up
errors."""

import os
import struct

import pytest

from harness.vm import run_zova

BASE = "-M virt -nodefaults -display none -S"


def run_monitor(arguments, commands, env=None):
    """Starts stopped, runs monitor commands on standard input, then quits."""
    return run_zova(f"{BASE} -monitor stdio {arguments}", input="".join(c + "\n" for c in commands) + "quit\n",
                    env=env)


@pytest.mark.parametrize("option, message", [
    ("-audiodev none,id=a,out.fixed-settings=off,out.frequency=8000",
     "You can't use frequency, channels or format with fixed-settings=off"),
    ("-audiodev none,id=a,out.mixing-engine=off,out.fixed-settings=on", "You can't use fixed-settings without mixeng"),
    ("-audiodev sdl,id=s", "Unknown audio driver `sdl'"),
    ("-audio none", "Parameter 'model' is missing"),
    ("-audio none,model=sb16", "Unknown sound card name `sb16'"),
    ("-audio none,model=hda -audio none,model=hda", "only one -soundhw option is allowed"),
    ("-audiodev nosuch,id=a", "nosuch"),
])
def test_option_errors(option, message):
    result = run_zova(f"{BASE} {option}")
    assert result.returncode == 1
    assert message in result.stderr


def test_unknown_card_lists_the_models():
    result = run_zova(f"{BASE} -audio none,model=sb16")
    assert "Valid sound card names (comma separated):" in result.stdout
    assert "hda         Intel HD Audio" in result.stdout


@pytest.mark.parametrize("option, expected", [
    ("-audiodev help", "Available audio drivers:\nnone\nalsa\noss\npa\nwav\n"),
    ("-audio help", "Available audio drivers:\n"),
    ("-audio none,model=help", "Valid sound card names (comma separated):\n"),
])
def test_help(option, expected):
    result = run_zova(option)
    assert result.returncode == 0
    assert result.stdout.startswith(expected)


def audio_help(**variables):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ZOVA_AUDIO_", "ZOVA_ALSA_", "ZOVA_OSS_",
                                                                      "ZOVA_PA_", "ZOVA_WAV_"))}
    env.update(variables)
    return run_zova("-audio-help", env=env)


def test_audio_help_without_variables_lists_the_default_drivers():
    result = audio_help()
    assert result.returncode == 0
    lines = [line for line in result.stdout.splitlines() if line.startswith("-audiodev")]
    assert lines == ["-audiodev id=pa,driver=pa", "-audiodev id=oss,driver=oss", "-audiodev id=none,driver=none"]
    assert "(Since you didn't specify ZOVA_AUDIO_DRV, I'll list all possibilities)" in result.stdout


@pytest.mark.parametrize("variables, pairs", [
    ({"ZOVA_AUDIO_DRV": "alsa", "ZOVA_AUDIO_DAC_FIXED_FREQ": "48000", "ZOVA_ALSA_DAC_PERIOD_SIZE": "1024"},
     ["out.frequency=48000", "out.period-length=21333"]),
    ({"ZOVA_AUDIO_DRV": "none", "ZOVA_AUDIO_TIMER_PERIOD": "100"}, ["timer-period=10000"]),
    ({"ZOVA_AUDIO_DRV": "pa", "ZOVA_PA_SAMPLES": "4096", "ZOVA_PA_SERVER": "a,b"},
     ["in.buffer-length=46440", "out.buffer-length=46440", "server=a,,b"]),
    ({"ZOVA_AUDIO_DRV": "wav", "ZOVA_WAV_FORMAT": "S16", "ZOVA_WAV_PATH": "/tmp/x.wav"},
     ["out.format=s16", "path=/tmp/x.wav"]),
    ({"ZOVA_AUDIO_DRV": "oss", "ZOVA_OSS_FRAGSIZE": "4096", "ZOVA_OSS_MMAP": "1"},
     ["out.buffer-length=23220", "try-mmap=on"]),
])
def test_audio_help_translates_the_variables(variables, pairs):
    result = audio_help(**variables)
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stdout.splitlines() if line.startswith("-audiodev")]
    assert len(lines) == 1
    found = lines[0].removeprefix("-audiodev ").replace(",,", "\0").split(",")
    for pair in pairs:
        assert pair.replace(",,", "\0") in found


@pytest.mark.parametrize("variables, message", [
    ({"ZOVA_WAV_FORMAT": "s24", "ZOVA_AUDIO_DRV": "wav"}, "audio-legacy: Invalid audio format `s24'"),
    ({"ZOVA_AUDIO_DAC_VOICES": "abc"}, "audio-legacy: Invalid integer value `abc'"),
    ({"ZOVA_AUDIO_DRV": "sdl"}, "audio-legacy: Unknown audio driver `sdl'"),
])
def test_bad_variables_end_the_program(variables, message):
    result = audio_help(**variables)
    assert result.returncode == 1
    assert message in result.stderr


def wav_header(path):
    data = path.read_bytes()
    assert data[:4] == b"RIFF" and data[8:16] == b"WAVEfmt " and data[36:40] == b"data"
    riff, fmt_len, audio_format, channels, rate, byte_rate, align, bits, dlen = struct.unpack(
        "<4xI8xIHHIIHH4xI", data[:44])
    return dict(riff=riff, fmt_len=fmt_len, format=audio_format, channels=channels, rate=rate, byte_rate=byte_rate,
                align=align, bits=bits, dlen=dlen, size=len(data))


@pytest.mark.parametrize("options, header", [
    ("out.format=s16,out.channels=2,out.frequency=44100", dict(channels=2, rate=44100, byte_rate=176400, align=4,
                                                               bits=16)),
    ("out.format=u8,out.channels=1,out.frequency=8000", dict(channels=1, rate=8000, byte_rate=8000, align=1,
                                                             bits=8)),
])
def test_wav_back_end_header_of_a_silent_run(tmp_path, options, header):
    path = tmp_path / "out.wav"
    result = run_monitor(f"-audiodev wav,id=w,path={path},{options} -device intel-hda -device hda-output,audiodev=w",
                         [])
    assert result.returncode == 0, result.stderr
    found = wav_header(path)
    # Nothing played: a finished file of the header alone.
    assert found == dict(riff=36, fmt_len=16, format=1, dlen=0, size=44, **header)


def test_wav_back_end_refuses_32_bit_formats(tmp_path):
    result = run_monitor(f"-audiodev wav,id=w,path={tmp_path}/o.wav,out.format=s32 -device intel-hda"
                         " -device hda-output,audiodev=w", [])
    assert "wav: WAVE files can not handle 32bit formats" in result.stderr
    assert "audio: Failed to create voice `dac'" in result.stderr


def test_bogus_voice_count_is_raised_to_one():
    result = run_monitor("-audiodev none,id=a,out.voices=0", [])
    assert "audio: Bogus number of playback voices 0, setting to 1" in result.stderr


def test_card_without_audiodev_takes_the_first_and_is_warned():
    result = run_monitor("-audiodev none,id=a -device intel-hda -device hda-duplex", [])
    assert result.returncode == 0
    assert "Device hda: audiodev default parameter is deprecated, please specify audiodev=a" in result.stderr


@pytest.mark.parametrize("model, ident", [("hda", "8086:2668"), ("ac97", "8086:2415"), ("es1370", "1274:5000")])
def test_audio_option_adds_the_card(model, ident):
    result = run_monitor(f"-audio none,model={model}", ["info pci"])
    assert result.returncode == 0, result.stderr
    assert f"Audio controller: PCI device {ident}" in result.stdout


def test_wavcapture_commands(tmp_path):
    good = tmp_path / "good.wav"
    result = run_monitor("-audiodev none,id=a -device intel-hda -device hda-duplex,audiodev=a", [
        f"wavcapture {tmp_path}/bad.wav a 44100 24 2",
        f"wavcapture {tmp_path}/bad.wav a 44100 16 3",
        f"wavcapture {tmp_path}/bad.wav nosuch",
        f"wavcapture {good} a 22050 8 1",
        "info capture",
        "stopcapture 5",
        "stopcapture 0",
        "info capture",
    ])
    assert "incorrect bit count 24, must be 8 or 16" in result.stdout + result.stderr
    assert "incorrect channel count 3, must be 1 or 2" in result.stdout + result.stderr
    assert "Audiodev 'nosuch' not found" in result.stdout
    assert result.stdout.count("Failed to add wave capture") == 2
    assert "[0]: Capturing audio(22050,8,1) to " + str(good) + ": 0 bytes" in result.stdout
    assert not (tmp_path / "bad.wav").exists()
    assert wav_header(good) == dict(riff=36, fmt_len=16, format=1, channels=1, rate=22050, byte_rate=22050, align=1,
                                    bits=8, dlen=0, size=44)


@pytest.mark.parametrize("audiodev, messages", [
    ("alsa,id=a,out.dev=nosuch", ["alsa: Could not initialize DAC", "alsa: Failed to open `nosuch':", "Reason: "]),
    ("oss,id=a,out.dev=/nonexistent/dsp,in.dev=/nonexistent/dsp", ["audio: Could not init `oss' audio driver"]),
    ("pa,id=a,server=unix:/nonexistent/socket", ["pulseaudio: pa_context_connect() failed",
                                                 "audio: Could not init `pa' audio driver"]),
])
def test_back_end_start_up_errors(audiodev, messages):
    result = run_monitor(f"-audiodev {audiodev} -device intel-hda -device hda-output,audiodev=a", [])
    for message in messages:
        assert message in result.stderr


def test_legacy_driver_outside_the_priority_list_falls_back_to_none():
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZOVA_")}
    env["ZOVA_AUDIO_DRV"] = "alsa"
    result = run_monitor("-device intel-hda -device hda-duplex", [], env=env)
    assert result.returncode == 0, result.stderr
    assert "warning: Using timer based audio emulation" in result.stderr
    # Without any -audiodev there is nothing to be deprecated.
    assert "deprecated" not in result.stderr


def test_wavcaptures_list_the_newest_first_and_each_finishes_its_file(tmp_path):
    first, second = tmp_path / "a.wav", tmp_path / "b.wav"
    result = run_monitor("-audiodev none,id=a -device intel-hda -device hda-duplex,audiodev=a", [
        f"wavcapture {first} a 44100 16 2",
        f"wavcapture {second} a 44100 16 2",
        "stopcapture 0",
        "info capture",
    ])
    assert result.returncode == 0, result.stderr
    # The newest is at the head: stopping 0 stops the second, and the first still runs until the end.
    assert "[0]: Capturing audio(44100,16,2) to " + str(first) in result.stdout
    assert wav_header(second)["size"] == 44 and wav_header(first)["size"] == 44


def test_audio_option_on_a_board_without_pci():
    result = run_zova("-M mps2-an385 -nodefaults -display none -S -audio none,model=ac97")
    assert result.returncode == 1
    assert "PCI bus not available for ac97" in result.stderr
