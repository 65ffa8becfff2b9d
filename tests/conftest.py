"""Fixtures that every test may ask for."""

import contextlib

import pytest

pytest.register_assert_rewrite("harness")

from harness import Vm  # noqa: E402


@pytest.fixture
def launch():
    """Makes a Vm, with the same arguments, that ends with the test."""
    with contextlib.ExitStack() as machines:
        yield lambda *arguments, **options: machines.enter_context(Vm(*arguments, **options))
