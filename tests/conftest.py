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


@pytest.fixture
def launch():
    """Makes a Vm, with the same arguments, that ends with the test."""
    with contextlib.ExitStack() as machines:
        yield lambda *arguments, **options: machines.enter_context(Vm(*arguments, **options))
