"""The check of the trace event declarations: what it reports in a small tree, and that the project's is clean."""

import subprocess
import sys

from harness import ROOT

CHECK = ROOT / "scripts/check-trace"


def check(*arguments):
    result = subprocess.run([sys.executable, CHECK, *arguments], capture_output=True, text=True)
    return result.returncode, result.stderr.splitlines()


def test_names_newlines_second_declarations_and_dead_events_are_reported(tmp_path):
    src = tmp_path / "src"
    (src / "hw").mkdir(parents=True)
    (src / "hw/a.cpp").write_text(
        'ZOVA_TRACE_EVENT(a_read, "a_read offset 0x%lx");\n'
        'ZOVA_TRACE_EVENT(a_reader_busy, "a_reader is busy");\n'  # a longer word, not the name
        'ZOVA_TRACE_EVENT(a_write, "offset 0x%" PRIx64\n'
        '                          " value 0x%x\\n");\n'
        'ZOVA_TRACE_EVENT_OF_KIND(PerVcpu, a_shared, "%d");\n'
        'ZOVA_TRACE_EVENT(a_dead, "%d");\n'
        'void f() { trace_a_read(0); if (trace_a_reader_busy_enabled()) {} trace_a_write(0, 1); }\n')
    (src / "hw/b.cpp").write_text(
        '#define ZOVA_TRACE_EVENT(name, format) nothing\n'
        'ZOVA_TRACE_EVENT(a_shared, "%d");\n'
        'ZOVA_TRACE_EVENT(b_guest_error, "%s: reset (%d)");\n'
        'void g() { trace_a_shared(1); B_GUEST_ERROR(b_guest_error, "reset"); }\n')
    status, lines = check(src)
    assert status == 1
    assert lines == [
        "src/hw/a.cpp:1: the format of a_read begins with its name, which the line has already",
        "src/hw/a.cpp:3: the format of a_write ends with a newline, which the line has already",
        "src/hw/a.cpp:6: a_dead is declared and never fired",
        "src/hw/a.cpp:5: a_shared is also declared at src/hw/b.cpp:2; declare it once, in a shared header",
    ]


def test_the_project_declares_its_events_soundly():
    assert check() == (0, [])
