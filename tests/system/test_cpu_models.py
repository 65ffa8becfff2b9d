"""The CPU models as the monitor and the command line show them."""

import json

from harness.vm import run_zova


def monitor(*commands, options=""):
    """Runs the commands on a monitor over standard input, and returns their answers in order."""
    lines = [{"execute": "zmp_capabilities"}, *commands, {"execute": "quit"}]
    result = run_zova(f"-M none -display none -S {options} -chardev stdio,id=m -mon chardev=m,mode=control",
                      input="".join(json.dumps(line) + "\n" for line in lines))
    replies = [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]
    answers = [reply for reply in replies if "return" in reply or "error" in reply]
    return answers[1:len(commands) + 1]


def expand(name, props=None, kind="full"):
    model = {"name": name} if props is None else {"name": name, "props": props}
    return {"execute": "query-cpu-model-expansion", "arguments": {"type": kind, "model": model}}


def test_model_expansion():
    lengths = [f"sve{128 * n}" for n in range(1, 17)]
    full_max, sve256_off, a15, static, unadvertised, sve128_off, unknown = monitor(
        expand("max"), expand("max", {"sve256": False}), expand("cortex-a15"), expand("max", kind="static"),
        expand("max", {"sve-max-vq": 4}), expand("max", {"sve128": False}), expand("cortex-a0"))

    assert set(full_max["return"]["model"]["props"]) == {"aarch64", "pmu", "sve", "pauth", "pauth-impdef", *lengths}
    # Switching off a power-of-two length switches off every longer one.
    props = sve256_off["return"]["model"]["props"]
    assert props["sve128"] and not any(props[length] for length in lengths[1:])
    assert a15["return"]["model"]["props"] == {"pmu": True}
    assert static["error"]["desc"] == "The requested expansion type is not supported"
    assert "sve-max-vq" in unadvertised["error"]["desc"]
    assert sve128_off["error"]["desc"] == "cannot disable sve128"
    assert unknown["error"]["desc"] == "The CPU type 'cortex-a0' is not a recognized ARM CPU type"


def test_gic_capabilities_and_definitions():
    gics, definitions = monitor({"execute": "query-gic-capabilities"}, {"execute": "query-cpu-definitions"})
    assert [gic["version"] for gic in gics["return"]] == [3, 2]
    names = {definition["name"]: definition["typename"] for definition in definitions["return"]}
    assert names["cortex-a57"] == "cortex-a57-arm-cpu" and len(names) == 42


def test_cpu_list_order():
    listing = run_zova("-cpu help").stdout.splitlines()
    assert listing[0] == "Available CPUs:"
    models = [line.strip() for line in listing[1:]]
    # By type name, which is the model's with "-arm-cpu" after it.
    assert models == sorted(models, key=lambda model: model + "-arm-cpu") and "cortex-m33" in models


def registers(cpu):
    """The register dump of a CPU fresh from reset."""
    (dump,) = monitor({"execute": "human-monitor-command", "arguments": {"command-line": "info registers"}},
                      options=f"-cpu {cpu}")
    return dump["return"]


def test_reset_state_follows_the_properties():
    # With EL2 and no EL3, reset is in Hyp mode; with EL3, in SVC mode.
    assert "hyp32" in registers("cortex-a15,has_el3=off")
    assert "S svc32" in registers("cortex-a15")
    assert "R15=ffff0000" in registers("cortex-a15,reset-hivecs=on")
    # AArch64 resets at the highest level, with the stack pointer of that level.
    assert "EL3h" in registers("cortex-a57")
    assert "EL2h" in registers("cortex-a57,has_el3=off")
    assert "EL1h" in registers("cortex-a57,has_el3=off,has_el2=off")
    assert "PC=0000000000001000" in registers("max,rvbar=0x1000")
