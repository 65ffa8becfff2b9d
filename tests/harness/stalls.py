"""What a zova that a test gave up waiting for was doing, taken before it is torn down, so that a hang seen once in a
long run can be understood afterwards: the run state, where each vCPU stands over a few seconds, the indices of
every virtio queue, the host stack of every thread and, from a Linux guest, its own backtraces."""

import itertools
import json
import os
import re
import shutil
import time
from pathlib import Path

from . import replay_log, waiting

# How many times each vCPU's registers are read, and how far apart in seconds: a guest that loops shows the loop,
# one that is stuck shows one place.
SAMPLES = 5
INTERVAL = 0.5
# The longest that the monitor may take over one answer, and the debugger over all the stacks, in seconds. A monitor
# that does not answer in time is asked nothing more. The debugger's time is that of its progress (see Patience): on
# a busy host it waits for a CPU for most of its reading of zova's symbols.
ANSWER_TIMEOUT = 1
STACKS_TIMEOUT = 15
# A Linux guest is asked through its console for the backtraces of its CPUs and its blocked tasks, after a console
# log level that lets them through, and is listened to this long, in seconds.
SYSRQ_KEYS = "8lw"
SYSRQ_LISTEN = 3

_tags = itertools.count()


class _NoAnswer(Exception):
    pass


def _giving_up(who):
    """Fails a wait of the report's own, without failing the test."""
    def give_up(reason):
        raise _NoAnswer(f"{who}: {reason}")
    return give_up


def _ask(zmp, command, **arguments):
    """The answer to one request, told from the late answer of an earlier one that timed out by a tag of its own.
    Underscores in keyword names stand for dashes."""
    tag = f"stall-{next(_tags)}"
    arguments = {name.replace("_", "-"): value for name, value in arguments.items()}
    saved = zmp.fail, zmp.timed_out
    zmp.fail = zmp.timed_out = _giving_up("the monitor did not answer")
    try:
        zmp.send(json.dumps({"execute": command, "arguments": arguments, "id": tag}) + "\n", ANSWER_TIMEOUT)
        deadline = time.monotonic() + ANSWER_TIMEOUT
        while (message := zmp.message(deadline - time.monotonic())).get("id") != tag:
            pass
    finally:
        zmp.fail, zmp.timed_out = saved
    if "error" in message:
        raise _NoAnswer(f"{command} failed: {message['error'].get('desc')}")
    return message["return"]


def answer(zmp, command, **arguments):
    """What the monitor `zmp` answers to one request, given the time that a report gives it, or a line that says why
    it did not answer: for the text of a failure, which this never fails."""
    try:
        return _ask(zmp, command, **arguments)
    except (_NoAnswer, OSError, ValueError, KeyError) as error:
        return f"not known: {error}"


def _where(dump):
    """One line for each vCPU of an `info registers -a`: its PC, its link register and its state."""
    lines = []
    for number, state in re.findall(r"CPU#(\d+)\n(.*?)(?=\nCPU#|\Z)", dump, re.S):
        registers = dict(re.findall(r"\b(PC|X30|R14|R15)=([0-9a-f]+)", state))
        status = re.search(r"^(?:PSTATE|X?PSR)=.*$", state, re.M)
        status = re.split(r"\s{2,}", status[0])[0] if status else ""
        if "PC" in registers:
            lines.append(f"CPU#{number} PC={registers['PC']} LR={registers.get('X30')} {status}")
        elif "R15" in registers:
            lines.append(f"CPU#{number} PC={registers['R15']} LR={registers.get('R14')} {status}")
        else:
            lines.append(f"CPU#{number} {state.strip().splitlines()[0] if state.strip() else '(no registers)'}")
    return lines


def _monitor(zmp):
    """Lines that tell the run state and where the vCPUs stand, and whether the monitor answered all it was asked."""
    if not zmp:
        return ["--- run state ---", "not known: no monitor"], False
    lines = ["--- run state ---"]
    try:
        lines.append(json.dumps(_ask(zmp, "query-status")))
        lines.append(", ".join(f"CPU#{cpu['cpu-index']} on thread {cpu['thread-id']}"
                               for cpu in _ask(zmp, "query-cpus-fast")))
        lines.append(f"--- vCPUs, {SAMPLES} samples {INTERVAL} s apart ---")
        for sample in range(SAMPLES):
            if sample:
                time.sleep(INTERVAL)
            dump = _ask(zmp, "human-monitor-command", command_line="info registers -a").replace("\r\n", "\n")
            lines += [f"{sample}: {where}" for where in _where(dump)]
        lines += ["--- registers at the last sample ---", dump.strip()[-8000:]]
    except (_NoAnswer, OSError, ValueError, KeyError) as error:
        return [*lines, str(error)], False
    return lines, True


def virtio_queues(zmp):
    """Lines on each virtio device and each of its queues, from the monitor `zmp`: the device's status and interrupt
    status, and for a queue the device's indices beside the guest's. A request that the guest made available and the
    device never took shows as the guest's available index ahead of the device's; one that the device completed and
    never signalled, as its used index ahead of the one it last signalled."""
    devices = answer(zmp, "x-query-virtio")
    if isinstance(devices, str):
        return [devices]
    lines = []
    for device in devices:
        path = device["path"]
        status = answer(zmp, "x-query-virtio-status", path=path)
        if isinstance(status, str):
            lines.append(f"{path} [{device['name']}]: {status}")
            continue
        flags = [name for name in ("broken", "disabled", "started", "vm-running") if status.get(name)]
        # Each bit is named with its meaning after a colon.
        bits = [bit.split(":")[0].removeprefix("VIRTIO_CONFIG_S_") for bit in status["status"]["statuses"]]
        lines.append(f"{path} [{device['name']}]: status {'|'.join(bits) or 0}, "
                     f"isr {status['isr']:#x}, {', '.join(flags) or 'not started'}")
        for queue in range(status["num-vqs"]):
            state = answer(zmp, "x-query-virtio-queue-status", path=path, queue=queue)
            if isinstance(state, str):
                continue  # A queue that the device has but the guest did not set up.
            element = answer(zmp, "x-query-virtio-queue-element", path=path, queue=queue)
            guest = (f"guest's available {element['avail']['idx']}, guest's used {element['used']['idx']}"
                     if isinstance(element, dict) else f"guest's indices {element}")
            signalled = state["signalled-used"] if state["signalled-used-valid"] else "none"
            lines.append(f"  queue {queue}: {state['vring-num']} entries, {state['inuse']} in use, last available "
                         f"{state.get('last-avail-idx', '?')}, shadow available {state.get('shadow-avail-idx', '?')}, "
                         f"used {state['used-idx']}, last signalled {signalled}; {guest}")
    return lines or ["no virtio devices"]


def _sysrq(zmp, serial, label):
    """What a Linux guest prints when its console, the character device `label`, receives a break and a key, for
    each of SYSRQ_KEYS."""
    start, problem = len(serial.received), ""
    saved = serial.fail, serial.timed_out
    serial.fail = serial.timed_out = _giving_up("the console")
    # A closed socket has no descriptor to wait on: ValueError.
    try:
        for key in SYSRQ_KEYS:
            _ask(zmp, "chardev-send-break", id=label)
            serial.send(key, ANSWER_TIMEOUT)
    except (_NoAnswer, OSError, ValueError) as error:
        problem = f"\n{error}"
    else:
        try:
            serial.expect(r"(?!)", SYSRQ_LISTEN)  # Matches nothing: it only collects what comes.
        except (_NoAnswer, OSError, ValueError):
            pass
    finally:
        serial.fail, serial.timed_out = saved
    return serial.received[start:].decode(errors="replace")[-20000:] + problem


# The virt board's console, a PL011. Its flags and interrupt registers, read before anything else wakes zova's main
# loop, tell where output that no wait saw was held: in its transmit FIFO, which zova has not yet written to the
# socket, or in the guest, which waits for a transmit interrupt that is enabled and either raised but not taken or
# not raised at all.
VIRT_CONSOLE = 0x0900_0000
_FR, _IMSC, _RIS = 0x18, 0x38, 0x3C
_BUSY, _TXFF, _TXFE = 0x08, 0x20, 0x80
_TX_INTERRUPT = 0x20


def _machine(command):
    """The board that zova's command line names, or None."""
    words = [str(word) for word in command]
    for option, value in zip(words, words[1:]):
        if option in ("-M", "-machine"):
            first = value.split(",")[0]
            return first.removeprefix("type=")
    return None


def console_uart(vm):
    """One line on the transmit side of the virt board's console, from `vm`'s monitor; None for another board. Its
    registers are read in one request, so that the main loop has not run again between them."""
    if not vm.zmp or _machine(vm.command) != "virt":
        return None
    first, last = VIRT_CONSOLE + _FR, VIRT_CONSOLE + _RIS
    dump = answer(vm.zmp, "human-monitor-command", command_line=f"xp /{(last - first) // 4 + 1}wx {first:#x}")
    if not isinstance(dump, str) or dump.startswith("not known:"):
        return dump
    words = [int(word, 16) for line in dump.splitlines() if ":" in line for word in line.split(":", 1)[1].split()]
    if len(words) != (last - first) // 4 + 1:
        return f"not known: {dump.strip()!r}"
    flags, enabled, raised = (words[(offset - _FR) // 4] for offset in (_FR, _IMSC, _RIS))
    fifo = ("full" if flags & _TXFF else "holding bytes") if flags & _BUSY else "empty" if flags & _TXFE else "?"
    interrupt = (("enabled and raised" if raised & _TX_INTERRUPT else "enabled, not raised")
                 if enabled & _TX_INTERRUPT else "masked")
    return (f"FR={flags:#06x} IMSC={enabled:#06x} RIS={raised:#06x}: the transmit FIFO is {fifo}, "
            f"the transmit interrupt {interrupt}")


def _read(path):
    try:
        return Path(path).read_text(errors="replace")
    except OSError:
        return None


def threads(pid):
    """The host kernel's view of each thread of process `pid`, which is there at once however busy the host: its
    name, its state (R ready or running, S asleep, D waiting in the kernel, for a disk or for memory), where in the
    kernel it waits, the CPU time it has had and the time it has waited for a CPU, and its kernel stack where the
    host lets it be read. A thread that stays in D over a stall was held up by the host, not by zova."""
    try:
        tids = sorted(os.listdir(f"/proc/{pid}/task"), key=int)
    except OSError as error:
        return f"not known: {error}"
    ticks = os.sysconf("SC_CLK_TCK")
    lines = []
    for tid in tids:
        folder = f"/proc/{pid}/task/{tid}"
        stat = _read(f"{folder}/stat")
        if not stat or ")" not in stat:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        wait = ((_read(f"{folder}/schedstat") or "").split() + ["0", "0"])[1]
        where = _read(f"{folder}/wchan")
        lines.append(f"{tid} {name}: {fields[0]}{f' in {where}' if where and where != '0' else ''}, "
                     f"CPU {int(fields[11]) / ticks:.2f} s user {int(fields[12]) / ticks:.2f} s system, "
                     f"waited {int(wait) / 1e9:.2f} s for a CPU")
        if fields[0] == "D" and (stack := _read(f"{folder}/stack")):
            lines += [f"    {frame}" for frame in stack.splitlines()]
    return "\n".join(lines)


def stacks(pid):
    """Where each thread of process `pid` stands: the host kernel's view of it (see `threads`), then its stack from
    a debugger if there is one."""
    kernel = threads(pid)
    debugger = shutil.which("gdb") or shutil.which("gdb-multiarch")
    if not debugger:
        return f"{kernel}\nnot known: no debugger"
    try:
        return kernel + "\n" + waiting.run([debugger, "-p", pid, "-batch", "-nx", "-ex", "thread apply all bt"],
                                           "the debugger did not finish", timeout=STACKS_TIMEOUT,
                                           pids=[pid]).stdout[-20000:]
    except (OSError, AssertionError) as error:
        return f"{kernel}\nnot known: {str(error)[:2000]}"


def _replay_options(command):
    """The mode ("record" or "replay") and the log's path that zova's -icount option names, or None."""
    words = [str(word) for word in command]
    for option, value in zip(words, words[1:]):
        if option == "-icount":
            settings = dict(item.split("=", 1) for item in value.split(",") if "=" in item)
            if "rr" in settings and "rrfile" in settings:
                return settings["rr"], settings["rrfile"]
    return None


def _words(text, marker):
    """The hexadecimal words that a debugger's x command printed after the line `marker`."""
    part = text.split(marker, 1)[1] if marker in text else ""
    words = []
    for line in part.splitlines():
        if line.startswith("--"):
            break
        if ":" in line:
            words += [int(word, 16) for word in line.split(":", 1)[1].split()]
    return words


def replay_standing(pid, command, timeout=STACKS_TIMEOUT):
    """Lines on where a recording or a replay stands, or None when `command` neither records nor replays: the event
    that the replay holds and waits to use up, with the log's events around it. They come from the replay state in
    zova's memory, read by a debugger (the state's fields in the order that the system lays them out: two clock
    readings, the instruction count, then the instructions left, the held kind, whether one is held, the log
    offset of a snapshot, the next block request id and the id of a held bottom-half or block event), and from the
    position of zova's descriptor of the log, less what it has read ahead."""
    options = _replay_options(command)
    if not options:
        return None
    mode, log = options
    debugger = shutil.which("gdb") or shutil.which("gdb-multiarch")
    if not debugger:
        return ["not known: no debugger"]
    try:
        result = waiting.run([debugger, "-p", str(pid), "-batch", "-nx", "-ex", "echo --state--\\n",
                              "-ex", "x/8gx &'zova::replay_state'", "-ex", "echo --file--\\n",
                              "-ex", "x/3gx *(long *)&'zova::replay_file'", "-ex", "echo --end--\\n"],
                             "the debugger did not finish", timeout=timeout, pids=[pid])
    except (OSError, AssertionError) as error:
        return [f"not known: {str(error)[:2000]}"]
    text = result.stdout
    state, stream = _words(text, "--state--"), _words(text, "--file--")
    if len(state) != 8:
        # The debugger says on its error output why it could not read them, such as an executable replaced since.
        return [f"not known: the replay state was not read: {(text + result.stderr)[-2000:]!r}"]
    icount, left, kind = state[2], state[3] & 0xFFFFFFFF, state[3] >> 32
    left -= (left & 0x80000000) << 1
    kind_text = "none"
    if state[4] & 0xFFFFFFFF:
        kind_text = replay_log.kind_name(kind)
    read_id = "none" if state[7] == (1 << 64) - 1 else str(state[7])
    lines = [f"{mode}: count {icount}, held event {kind_text}, {left} instructions left of it, next block request "
             f"{state[6]}, held event id {read_id}"]
    if mode != "replay":
        return lines
    position = None
    try:
        target = os.path.realpath(log)
        for fd in os.listdir(f"/proc/{pid}/fd"):
            if os.path.realpath(f"/proc/{pid}/fd/{fd}") == target:
                fields = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/fdinfo/{fd}").read_text().splitlines())
                position = int(fields["pos"])
    except (OSError, ValueError, KeyError):
        pass
    if position is None or len(stream) != 3 or stream[2] < stream[1]:
        return [*lines, "not known: the log's position"]
    # What the C library has read ahead and not yet handed on is still to come.
    position -= stream[2] - stream[1]
    try:
        events = list(replay_log.events(Path(log).read_bytes()))
    except OSError as error:
        return [*lines, f"not known: {error}"]
    before = [index for index, event in enumerate(events) if event.offset < position]
    held = before[-1] if before else 0
    lines.append(f"--- the log around offset {position}, the held event marked ---")
    for index in range(max(held - 12, 0), min(held + 13, len(events))):
        lines.append(f"{'>' if index == held else ' '} {events[index]!r}")
    return lines


def report(vm):
    """What `vm`'s zova is doing: asked of its monitor, if it has one, and of a debugger. It takes a few seconds
    whatever state zova is in, and never fails: the failure that it goes with matters more."""
    try:
        return _report(vm)
    except Exception as error:
        return f"not known: the report failed: {error!r}"


def _report(vm):
    status = vm.process.poll()
    if status is not None:
        return f"zova had already ended, with status {status}"
    lines = []
    if vm.serial:
        # Taken first, before the questions below wake zova's main loop: output that comes only after them was held
        # in zova, not missed by the wait.
        waiting = vm.serial.take_waiting().decode(errors="replace")
        lines += ["--- the console's output not yet read when the wait gave up ---", waiting[-4000:] or "none"]
        if (uart := console_uart(vm)) is not None:
            lines += ["--- the console UART, asked first ---", uart]
    monitor, answered = _monitor(vm.zmp)
    lines += monitor
    if answered:
        lines += ["--- virtio queues ---", *virtio_queues(vm.zmp)]
    lines += ["--- threads ---", stacks(vm.process.pid)]
    if (standing := replay_standing(vm.process.pid, getattr(vm, "command", ()))) is not None:
        lines += ["--- record and replay ---", *standing]
    if vm.SYSRQ and vm.serial and answered:
        lines += [f"--- the guest, asked with sysrq {', '.join(SYSRQ_KEYS)} ---",
                  _sysrq(vm.zmp, vm.serial, vm.serial_label)]
    return "\n".join(lines)


def keep(text, folder, pid):
    """Writes a failure's text to a file in `folder` named after the running test and process `pid`, and returns
    its path, or None if it could not be written."""
    test = os.environ.get("PYTEST_CURRENT_TEST", "").rsplit(" (", 1)[0].rsplit("/", 1)[-1] or "zova"
    name = re.sub(r"[^\w.\[\]-]+", "_", test)[:160]
    path = Path(folder) / f"{name}-{pid}.txt"
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    except OSError:
        return None
    return path
