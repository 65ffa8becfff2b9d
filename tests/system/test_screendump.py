"""Screen dumps from the monitor, on a machine without a display device."""

from harness.vm import run_zova


def run_monitor(commands):
    result = run_zova("-M virt -nodefaults -display none -S -monitor stdio", input="\n".join([*commands, "quit", ""]))
    return result.stdout


def test_screendump_errors_without_a_console(tmp_path):
    target = tmp_path / "shot.ppm"
    out = run_monitor([f"screendump {target}", f"screendump {target} nosuch", f"screendump {target} nosuch 1"])
    assert "There is no console to take a screendump from" in out, out
    assert out.count("Device 'nosuch' not found") == 2, out
    assert not target.exists()
