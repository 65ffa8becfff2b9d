"""Fixtures that every test may ask for."""

import contextlib

import pytest

pytest.register_assert_rewrite("harness")

from harness import Vm  # noqa: E402
from harness.vm import SANITIZED, sanitizer_reports  # noqa: E402


if SANITIZED:
    @pytest.fixture(autouse=True)
    def no_sanitizer_reports():
        """Fails the test if a zova that it started, however it started it, had a report from the sanitizers. That of
        a process that outlived the test which started it fails the next one."""
        yield
        if report := sanitizer_reports():
            pytest.fail(f"the sanitizers found a fault in zova:\n{report[:20000]}", pytrace=False)


def pytest_assertrepr_compare(op, left, right):
    """Two long byte strings that differ are told apart by where they first do: the line-by-line difference of their
    representations, which pytest would print, takes a time that grows with the square of their length."""
    if op == "==" and isinstance(left, (bytes, bytearray)) and isinstance(right, (bytes, bytearray)):
        if max(len(left), len(right)) > 256:
            first = next((i for i, (a, b) in enumerate(zip(left, right)) if a != b), min(len(left), len(right)))
            return [f"{len(left)} bytes == {len(right)} bytes", f"first difference at byte {first}:",
                    f"{bytes(left[first:first + 16]).hex(' ')} != {bytes(right[first:first + 16]).hex(' ')}"]
    return None


@pytest.fixture
def launch():
    """Makes a Vm, with the same arguments, that ends with the test."""
    with contextlib.ExitStack() as machines:
        yield lambda *arguments, **options: machines.enter_context(Vm(*arguments, **options))
