"""What a run of the tests keeps of their temporary folders: only what a failure may need."""

import os
import sys

from harness.vm import ROOT
from harness.waiting import run

TESTS = '''
import pytest


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    folder = tmp_path_factory.mktemp("{name}")
    (folder / "image").write_bytes(bytes(4096))
    return folder


def test_passes(shared, tmp_path):
    (tmp_path / "log").write_text("passed")


def test_{outcome}(shared, tmp_path):
    (tmp_path / "log").write_text("{outcome}")
    assert "{outcome}" == "passes_too"
'''


def test_a_failure_keeps_its_folders_and_a_success_keeps_none(tmp_path):
    for name, outcome in (("good", "passes_too"), ("bad", "fails")):
        (tmp_path / f"test_{name}.py").write_text(TESTS.format(name=name, outcome=outcome))
    base = tmp_path / "base"
    # The tree's own fixtures, in a run of these tests alone: without the options that the outer run took from its
    # environment, whose --basetemp would hold this test's folder.
    environment = {name: value for name, value in os.environ.items() if name != "PYTEST_ADDOPTS"}
    result = run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "conftest",
                  f"--basetemp={base}", "test_good.py", "test_bad.py"], "pytest did not finish", cwd=tmp_path,
                 env=dict(environment, PYTHONPATH=str(ROOT / "tests")))
    assert "1 failed, 3 passed" in result.stdout, result.stdout + result.stderr
    kept = sorted(str(path.relative_to(base)) for path in base.rglob("*") if path.is_file())
    assert kept == ["bad0/image", "test_fails0/log"]
