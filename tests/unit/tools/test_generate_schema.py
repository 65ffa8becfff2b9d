"""The schema generator's members marked @secret: what is wiped, and where the mark is refused."""

import re
import subprocess
import sys

from harness import ROOT

TOOL = ROOT / "tools/generate_schema.py"

BELLS = """# Bells.

# The kinds.
enum Kind { plain, keyed }

# A key.
struct Key { code: str @secret, label: str }

# Nothing secret.
struct Plain { label: str }

# Holds keys only through its members.
struct Keyed : Plain { key?: Key, spares: [Key] }

# Holds keys only in one variant.
union Bell { kind: Kind } switch kind {
    plain: Plain,
    keyed: Keyed,
}

# Rings.
command ring(Bell)

# Opens.
command open(code: str @secret, label: str)

# Counts.
command count(label: str)
"""


def generate(tmp_path, text):
    (tmp_path / "bells.schema").write_text(text)
    command = [sys.executable, TOOL, tmp_path / "out", tmp_path / "bells.schema"]
    return subprocess.run(command, capture_output=True, text=True, check=False)


def function_body(source, header):
    match = re.search(re.escape(header) + r" \{\n(.*?)\n\}\n", source, re.S)
    return match[1] if match else None


def test_secrets_are_wiped_wherever_a_type_can_hold_one(tmp_path):
    assert generate(tmp_path, BELLS).returncode == 0
    source = (tmp_path / "out/bells.cpp").read_text()
    header = (tmp_path / "out/bells.h").read_text()
    wipes = {name: function_body(source, f"void zapi_wipe_secrets({name}* obj)") for name in ("Key", "Plain", "Keyed")}
    wipes["Bell"] = function_body(source, "void zapi_wipe_secrets(Bell* obj)")
    assert wipes["Key"] == "    zapi_wipe_secrets(&obj->code);"
    assert wipes["Plain"] is None and "zapi_wipe_secrets(Plain*" not in header
    assert wipes["Keyed"] == "    zapi_wipe_secrets(&obj->key);\n    zapi_wipe_secrets(&obj->spares);"
    assert "get_if<Keyed>" in wipes["Bell"] and "Plain" not in wipes["Bell"]
    for name in ("Key", "Keyed", "Bell"):
        assert f"void zapi_wipe_secrets({name}* obj);" in header
    marshallers = {
        name: function_body(source, f"void zmp_marshal_{name}(ZDict* args, Ref<ZObject>* ret, Error** errp)")
        for name in ("ring", "open", "count")
    }
    assert marshallers["ring"].endswith("    zapi_wipe_secrets(&arguments);")
    assert marshallers["open"].endswith("    zapi_wipe_secrets(&code);")
    assert "zapi_wipe_secrets(&label)" not in marshallers["open"]
    assert "zapi_wipe_secrets" not in marshallers["count"]


def test_only_text_can_be_secret(tmp_path):
    for member in ("code: int @secret", "code: Key @secret", "code?: [Kind] @secret"):
        text = BELLS.replace("code: str @secret", member, 1)
        result = generate(tmp_path, text)
        assert result.returncode != 0, member
        assert "'code' is not text or 'any', so it cannot be @secret" in result.stderr, member
    assert generate(tmp_path, BELLS.replace("code: str @secret", "code?: [str] @secret", 1)).returncode == 0
