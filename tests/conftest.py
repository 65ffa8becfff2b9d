"""Fixtures that every test may ask for, and what is kept of the tests' folders."""

import contextlib
import os
import shutil
import tempfile

import pytest

pytest.register_assert_rewrite("harness")

# Tests make Unix sockets in their folders, and the kernel takes a socket's path only up to 107 bytes. Under the
# temporary root a socket lies this deep at most: the run's and the worker's folders, a test's own, a folder that it
# makes there, and the socket's name.
_SOCKET_DEPTH = 95
# Where $TMPDIR is too long for that, the tests' folders go in /tmp instead; zova's own folders stay in $TMPDIR.
if (len(os.path.realpath(tempfile.gettempdir())) + _SOCKET_DEPTH > 107 and "PYTEST_DEBUG_TEMPROOT" not in os.environ
        and os.access("/tmp", os.W_OK | os.X_OK)):
    os.environ["PYTEST_DEBUG_TEMPROOT"] = "/tmp"

from harness import Vm  # noqa: E402
from harness.lingering import no_lingering_threads, pytest_fixture_setup  # noqa: E402, F401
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


# What the tests leave in their temporary folders, disk images and logs of a gigabyte or more among it, is kept only
# where something failed: a test's own folder when the test passed is removed once it has ended, and the folders that
# fixtures of a wider scope made are removed at the end of the run when no test of their file failed. A failure keeps
# all that its test and its file's fixtures made. This worker's folders, by the test file for which they were made:
_folders = {}
# The test files that had a failure in this worker, and the test that is running.
_failed_files = set()
_running = None
_FAILED = pytest.StashKey[bool]()


def _remove(folder):
    """Removes a folder, even where a test took away the right to write in it, and the link to it that the factory
    made beside it: the folder's name and "current" in place of its number, which would point at nothing."""
    def writable_again(function, path, _):
        with contextlib.suppress(OSError):
            for entry in {os.path.dirname(path), path}:
                os.chmod(entry, 0o700)
            function(path)

    shutil.rmtree(folder, onerror=writable_again)
    name = folder.name
    # The number is some of the digits that end the name: a test's own name may end in digits too.
    for end in range(len(name.rstrip("0123456789")), len(name)):
        link = folder.with_name(name[:end] + "current")
        with contextlib.suppress(OSError):
            if link.is_symlink() and os.readlink(link) == str(folder):
                link.unlink()
                break


class _KeepingFactory:
    """The session's factory of temporary folders, which notes for which test file each folder is made."""

    def __init__(self, factory):
        self._factory = factory

    def mktemp(self, basename, numbered=True):
        folder = self._factory.mktemp(basename, numbered)
        _folders.setdefault(None if _running is None else _running.path, []).append(folder)
        return folder

    def __getattr__(self, name):
        return getattr(self._factory, name)


@pytest.fixture(scope="session")
def tmp_path_factory(tmp_path_factory):
    return _KeepingFactory(tmp_path_factory)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item):
    global _running
    _running = item
    try:
        yield
    finally:
        _running = None


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item):
    report = (yield).get_result()
    if report.failed:
        item.stash[_FAILED] = True
        _failed_files.add(item.path)
    # The teardown is the last report: the test's fixtures have ended, and whatever failed has said so.
    if report.when == "teardown" and not item.stash.get(_FAILED, False):
        if (folder := (item.funcargs or {}).get("tmp_path")) is not None:
            _remove(folder)


def pytest_sessionfinish():
    for path, folders in _folders.items():
        if path not in _failed_files:
            for folder in folders:
                if folder.exists():
                    _remove(folder)
