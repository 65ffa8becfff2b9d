// The machine protocol's command lines: each input is what a client sends after negotiation, which a protocol
// monitor parses and runs, command by command, on a small machine. Every input runs in a forked child of the
// machine, as the device target's do.
//
// The commands run for real, but the fuzzed machine's dispatcher refuses those that would reach beyond the
// process: that end it, write or read host files, open host devices, paths or sockets, or take descriptors.
// Some are refused whole (quit, migrate, screendump, getfd...); others by their arguments (a block node may
// only be of a driver that keeps to memory and to other nodes, a character device only of a kind that opens
// nothing of the host, a device or object only of a type that does not, and no argument may name a host file).
// A refused command answers with an error, as a disabled one does.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/startup.h"
#include "base/async/big_lock.h"
#include "base/async/clock.h"
#include "base/async/lock_guard.h"
#include "base/async/main_loop.h"
#include "base/util/error.h"
#include "base/zobject/zdict.h"
#include "base/zobject/zlist.h"
#include "control/monitor/monitor.h"
#include "control/monitor/zmp.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_list.h"
#include "tests/fuzz/forked_runs.h"
#include "tests/fuzz/fuzz_target.h"

namespace zova::fuzz {
namespace {

/// Bounds the work of one input.
constexpr size_t MAX_INPUT_BYTES = 64 * 1024;
constexpr size_t FEED_PIECE = 256;
constexpr int64_t MAX_RUN_NS = int64_t{2} * 1000 * 1000 * 1000;
/// The most memory that one object or character device of the input may ask for.
constexpr uint64_t MAX_MEMORY = uint64_t{64} << 20;

// ---- What the dispatcher refuses ----

/// Commands refused whole, and why.
constexpr std::pair<const char*, const char*> refused_commands[] = {
    {"quit", "it ends the process"},
    {"human-monitor-command", "its command lines are the human monitor's, which the hmp target fuzzes"},
    {"migrate", "it sends the machine to a file, a socket or a program"},
    {"migrate-incoming", "it listens on a socket or reads a file"},
    {"migrate-recover", "it listens on a socket"},
    {"dump-guest-memory", "it writes a host file"},
    {"dumpdtb", "it writes a host file"},
    {"screendump", "it writes a host file"},
    {"memsave", "it writes a host file"},
    {"pmemsave", "it writes a host file"},
    {"xen-save-devices-state", "it writes a host file"},
    {"xen-load-devices-state", "it reads a host file"},
    {"getfd", "it takes a descriptor"},
    {"closefd", "it closes a descriptor"},
    {"add-fd", "it takes a descriptor"},
    {"add_client", "it takes a descriptor"},
    {"nbd-server-start", "it listens on a socket"},
    {"drive-mirror", "it creates a host file"},
    {"drive-backup", "it creates a host file"},
    {"blockdev-snapshot-sync", "it creates a host file"},
    {"blockdev-change-medium", "it opens a host file"},
    {"display-reload", "it reads host files"},
    {"trace-event-set-state", "it would write every event of the input to the fuzzer's log"},
};

/// Block drivers whose nodes keep to memory and to other nodes.
constexpr std::string_view block_drivers[] = {
    "null-co",      "null-aio",    "raw",          "zcow2",    "zcow",
    "zed",          "vmdk",        "vdi",          "vpc",      "vhdx",
    "parallels",    "bochs",       "cloop",        "dmg",      "luks",
    "blkdebug",     "blkverify",   "blklogwrites", "compress", "copy-before-write",
    "copy-on-read", "preallocate", "quorum",       "throttle", "snapshot-access",
};

/// Character devices that open nothing of the host.
constexpr std::string_view chardev_kinds[] = {"null",    "mux", "msmouse", "wctablet",
                                              "testdev", "vc",  "ringbuf", "memory"};

constexpr std::string_view netdev_types[] = {"hubport"};

constexpr std::string_view object_types[] = {
    "authz-list",
    "authz-simple",
    "can-bus",
    "colo-compare",
    "cryptodev-backend-builtin",
    "filter-buffer",
    "filter-mirror",
    "filter-redirector",
    "filter-replay",
    "filter-rewriter",
    "iothread",
    "main-loop",
    "memory-backend-memfd",
    "memory-backend-ram",
    "rng-builtin",
    "rng-egd",
    "secret",
    "thread-context",
    "throttle-group",
};

/// Devices that reach the host: its PCI and USB devices, its vhost back ends, its files and folders.
constexpr std::string_view device_type_prefixes[] = {
    "vfio",    "vhost",       "usb-host", "u2f-passthru", "loader", "guest-loader", "ccid-card-emulated",
    "usb-mtp", "usb-braille", "xen",
};

/// Properties and members that name a host file, folder or device, or a descriptor.
constexpr std::string_view host_names[] = {
    "romfile",  "filename", "file",     "path",     "rootdir", "sysfsdev", "host",    "hostdevice",
    "fd",       "fds",      "vhostfd",  "vhostfds", "dumpdtb", "dtb",      "kernel",  "initrd",
    "firmware", "bios",     "mem-path", "evdev",    "dir",     "config",   "logfile",
};

bool is_one_of(std::string_view name, std::span<const std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool refuse(Error** errp, const char* what, std::string_view name) {
    error_set_msg(errp, "The fuzzed machine refuses %s '%.*s'", what, static_cast<int>(name.size()), name.data());
    return false;
}

/// Whether the member `key` of `dict` is absent or a string among `allowed`.
bool kind_allowed(const ZDict* dict, std::string_view key, std::span<const std::string_view> allowed, const char* what,
                  Error** errp) {
    const ZObject* value = dict ? zdict_lookup(dict, key) : nullptr;
    const ZString* kind = zobject_to<ZString>(value);
    if (value && !kind) {
        return true;  // the command refuses it itself
    }
    return !kind || is_one_of(kind->text, allowed) || refuse(errp, what, kind->text);
}

bool no_host_names(const ZDict* args, Error** errp) {
    for (const auto& [key, value, position] : *args) {
        if (is_one_of(key, host_names)) {
            return refuse(errp, "the argument", key);
        }
    }
    return true;
}

/// A member "size" that is more memory than an input may take.
bool size_allowed(const ZDict* dict, Error** errp) {
    const ZNum* size = zobject_to<ZNum>(dict ? zdict_lookup(dict, "size") : nullptr);
    const std::optional<uint64_t> bytes = size ? znum_get_try_uint(size) : std::nullopt;
    if (size && (!bytes || *bytes > MAX_MEMORY)) {
        error_set_msg(errp, "The fuzzed machine refuses sizes above %llu bytes",
                      static_cast<unsigned long long>(MAX_MEMORY));
        return false;
    }
    return true;
}

/// Block options, at any depth: every driver named is one of `block_drivers`, and nothing names a file.
bool block_options_allowed(const ZObject* value, Error** errp) {
    if (const ZList* list = zobject_to<ZList>(value)) {
        for (const Ref<ZObject>& element : *list) {
            if (!block_options_allowed(element.get(), errp)) {
                return false;
            }
        }
        return true;
    }
    const ZDict* dict = zobject_to<ZDict>(value);
    if (!dict) {
        return true;
    }
    if (!kind_allowed(dict, "driver", block_drivers, "the block driver", errp)) {
        return false;
    }
    for (const auto& [key, member, position] : *dict) {
        if (key == "filename" || key == "config") {
            return refuse(errp, "the block option", key);
        }
        if (!block_options_allowed(member.get(), errp)) {
            return false;
        }
    }
    return true;
}

bool check_block_options(const ZDict* args, Error** errp) { return block_options_allowed(args, errp); }

bool check_chardev(const ZDict* args, Error** errp) {
    const ZDict* backend = zdict_get_dict(args, "backend");
    const ZDict* data = backend ? zdict_get_dict(backend, "data") : nullptr;
    return kind_allowed(backend, "type", chardev_kinds, "the character device kind", errp) && size_allowed(data, errp);
}

bool check_netdev(const ZDict* args, Error** errp) {
    return kind_allowed(args, "type", netdev_types, "the network back end", errp);
}

bool check_object(const ZDict* args, Error** errp) {
    return kind_allowed(args, "zom-type", object_types, "the object type", errp) && no_host_names(args, errp) &&
           size_allowed(args, errp);
}

bool check_device(const ZDict* args, Error** errp) {
    if (const char* driver = zdict_get_string_opt(args, "driver")) {
        for (const std::string_view prefix : device_type_prefixes) {
            if (std::string_view(driver).starts_with(prefix)) {
                return refuse(errp, "the device type", driver);
            }
        }
    }
    return no_host_names(args, errp);
}

bool check_property(const ZDict* args, Error** errp) {
    const char* property = zdict_get_string_opt(args, "property");
    return !property || !is_one_of(property, host_names) || refuse(errp, "the property", property);
}

bool check_transaction(const ZDict* args, Error** errp) {
    const ZList* actions = zobject_to<ZList>(zdict_lookup(args, "actions"));
    if (!actions) {
        return true;
    }
    for (const Ref<ZObject>& action : *actions) {
        const ZDict* dict = zobject_to<ZDict>(action.get());
        const char* type = dict ? zdict_get_string_opt(dict, "type") : nullptr;
        if (type && (std::string_view(type) == "blockdev-snapshot-sync" || std::string_view(type) == "drive-backup")) {
            return refuse(errp, "the action", type);
        }
    }
    return true;
}

bool check_export(const ZDict* args, Error** errp) {
    static constexpr std::string_view nbd[] = {"nbd"};
    return kind_allowed(args, "type", nbd, "the export type", errp);
}

struct Guard {
    const char* command;
    bool (*check)(const ZDict* args, Error** errp);
    ZmpCommandFn original = nullptr;
};

constinit Guard guards[] = {
    {"blockdev-add", check_block_options},
    {"blockdev-reopen", check_block_options},
    {"blockdev-create", check_block_options},
    {"x-blockdev-amend", check_block_options},
    {"chardev-add", check_chardev},
    {"chardev-change", check_chardev},
    {"netdev_add", check_netdev},
    {"object-add", check_object},
    {"device_add", check_device},
    {"zom-set", check_property},
    {"transaction", check_transaction},
    {"block-export-add", check_export},
};

template <size_t N>
void guarded(ZDict* args, Ref<ZObject>* ret, Error** errp) {
    if (guards[N].check(args, errp)) {
        guards[N].original(args, ret, errp);
    }
}

template <size_t... N>
constexpr std::array<ZmpCommandFn, sizeof...(N)> guarded_handlers(std::index_sequence<N...>) {
    return {guarded<N>...};
}

/// Makes the dispatcher's list refuse what the fuzzed machine must not run.
bool guard_commands() {
    for (const auto& [name, reason] : refused_commands) {
        if (!zmp_find_command(&*zmp_commands, name)) {
            fprintf(stderr, "zmp: the refused command '%s' is not in the list\n", name);
            return false;
        }
        zmp_disable_command(&*zmp_commands, name, reason);
    }
    static constexpr auto handlers = guarded_handlers(std::make_index_sequence<std::size(guards)>());
    for (size_t i = 0; i < std::size(guards); i++) {
        const auto command = std::find_if(zmp_commands->begin(), zmp_commands->end(), [&](const ZmpCommand& c) {
            return c.name == std::string_view(guards[i].command);
        });
        if (command == zmp_commands->end()) {
            fprintf(stderr, "zmp: the guarded command '%s' is not in the list\n", guards[i].command);
            return false;
        }
        guards[i].original = command->handler;
        command->handler = handlers[i];
    }
    return true;
}

// ---- The monitor ----

/// Drops what the monitor sends, and counts it: output is what shows that a request is still being answered.
class CountedOutput : public MonitorIo {
public:
    int write(std::span<const uint8_t> bytes) override {
        written += bytes.size();
        return static_cast<int>(bytes.size());
    }
    unsigned add_out_watch(Callback<bool()>) override { return 0; }
    void accept_input() override {}
    int get_msgfd() override { return -1; }

    size_t written = 0;
};

MonitorZmp* monitor;
CountedOutput* output;

bool zmp_init(std::string_view) {
    // No I/O thread: each thread of the parent is one that a child lacks, and that may have held a lock as it forked.
    static const char* const args[] = {
        "zova",      "-accel",
        "ztest",     "-display",
        "none",      "-nodefaults",
        "-M",        "virt,highmem=off",
        "-m",        "128M",
        "-smp",      "2",
        "-action",   "panic=none,watchdog=none",
        "-audiodev", "none,id=audio",
        "-blockdev", "driver=null-co,node-name=disk0,size=67108864,read-zeroes=on",
        "-device",   "virtio-blk-pci,drive=disk0,id=vblk0",
        "-blockdev", "driver=null-co,node-name=disk1,size=67108864,read-zeroes=on",
        "-device",   "virtio-scsi-pci,id=scsi0",
        "-device",   "scsi-hd,drive=disk1,bus=scsi0.0,id=sd0",
        "-device",   "scsi-cd,bus=scsi0.0,id=cd0",
        "-chardev",  "ringbuf,id=ring0",
        "-serial",   "chardev:ring0",
        "-netdev",   "hubport,id=net0,hubid=0",
        "-device",   "e1000,netdev=net0,id=nic0",
        "-device",   "zova-xhci,id=usb",
        "-device",   "usb-tablet,id=tablet",
    };
    std::vector<std::string> words(std::begin(args), std::end(args));
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    zova_init(static_cast<int>(words.size()), argv.data());
    if (!guard_commands()) {
        return false;
    }

    monitor_zmp_dispatcher_start();
    auto io = std::make_unique<CountedOutput>();
    output = io.get();
    monitor = monitor_zmp_create_on(std::move(io), false, false);
    monitor_zmp_chr_event(monitor, MonitorChrEvent::Opened);
    constexpr std::string_view negotiation = R"({"execute": "zmp_capabilities"})";
    monitor_zmp_feed_input(monitor, {reinterpret_cast<const uint8_t*>(negotiation.data()), negotiation.size()});
    for (int round = 0; round < 1000 && monitor->commands.load() != &*zmp_commands; round++) {
        main_loop_wait(true);
    }
    if (monitor->commands.load() != &*zmp_commands) {
        fprintf(stderr, "zmp: the monitor did not take the negotiation\n");
        return false;
    }
    forked_runs_prepare();
    return true;
}

/// Feeds the input as the monitor's character device would, no faster than the monitor takes it, and serves the
/// main loop until the requests are answered and the output has stopped, or the time is up.
void run_commands(std::span<const uint8_t> input) {
    forked_child_start_vcpus();
    input = input.first(std::min(input.size(), MAX_INPUT_BYTES));
    const int64_t end = zova_clock_now_ns(ZovaClockType::Realtime) + MAX_RUN_NS;
    size_t fed = 0, written = output->written;
    int quiet = 0;
    while (quiet < 100 && zova_clock_now_ns(ZovaClockType::Realtime) < end) {
        if (fed < input.size() && monitor->suspend_count.load() == 0) {
            const size_t n = std::min(FEED_PIECE, input.size() - fed);
            monitor_zmp_feed_input(monitor, input.subspan(fed, n));
            fed += n;
        }
        main_loop_wait(true);
        bool waiting;
        {
            LockGuard guard(monitor->queue_lock);
            waiting = !monitor->zmp_requests.empty();
        }
        const bool moved = output->written != written || waiting || fed < input.size();
        written = output->written;
        quiet = moved ? 0 : quiet + 1;
        if (!moved) {
            usleep(200);  // a worker thread or a timer may yet answer
        }
    }
}

void zmp_run(std::span<const uint8_t> input) { run_forked(run_commands, input); }

const FuzzTargetRegistration zmp_target{{.name = "zmp", .init = zmp_init, .run = zmp_run, .forks = true}};

}  // namespace
}  // namespace zova::fuzz
