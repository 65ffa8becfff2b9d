"""What the tests take for a report of the sanitizers in a build that has them."""

from types import SimpleNamespace

from harness import vm

NOTICE = "==8167==Running thread 7904 was not suspended. False leaks are possible.\n"
LEAK = "==8167==ERROR: LeakSanitizer: detected memory leaks\n\nDirect leak of 8 byte(s) in 1 object(s) allocated from:\n"


def test_a_thread_that_the_leak_check_could_not_stop_is_no_fault(monkeypatch, tmp_path):
    monkeypatch.setattr(vm, "_REPORTS", SimpleNamespace(name=str(tmp_path)))
    (tmp_path / "zova.8167").write_text(NOTICE)
    assert vm.sanitizer_reports() == ""
    assert not list(tmp_path.iterdir())
    # A leak that the check finds all the same is a report, the notice or not before it.
    (tmp_path / "zova.8167").write_text(NOTICE + LEAK)
    (tmp_path / "zova.8168").write_text(LEAK)
    assert vm.sanitizer_reports().count("detected memory leaks") == 2
