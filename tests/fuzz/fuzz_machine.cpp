// The machine of a fuzz target: its start, its PCI BARs, its folder and its clock.

#include "tests/fuzz/fuzz_machine.h"

#include <ftw.h>
#include <glib.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>

#include "app/startup.h"
#include "base/async/big_lock.h"
#include "base/async/bottom_half.h"
#include "base/async/clock.h"
#include "base/async/main_loop.h"
#include "base/async/timer.h"
#include "base/zom/object.h"
#include "control/ztest/ztest.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pci_host.h"
#include "machine/memory/memory_region.h"
#include "tests/fuzz/fuzz_disk.h"

namespace zova::fuzz {
namespace {

/// The "@dir@" of the command line, or empty. Never destroyed: the process can end from any thread while another still
/// uses it.
std::string& folder = *new std::string;

/// The changes of the memory map that the timers of an input's clock steps may set off in all. A device whose
/// transfer lands in a device that changes the map with each word (a flash switching its mode) gives up the CPU
/// after a bounded piece and goes on from a timer a moment later: a running machine does the guest's own work
/// between the pieces, but a step of the test clock runs every piece due within it, and a millisecond holds
/// thousands of them, each rendering the map hundreds of times. Once the changes are spent the clock stands still
/// for the rest of the input.
constexpr uint64_t MAX_CLOCK_MAP_CHANGES = 1024;
/// The timer deadlines that an input's clock steps may run in all: a timer a guest has made time out at every tick
/// of an 80 ns clock comes 12.5 million times in a second of steps, and a USB controller's frame timer, whose
/// every frame may walk its bounded hundreds of links in a list that loops, costs about 0.1 ms a frame in this
/// build. The clock then stands still as well.
constexpr uint64_t MAX_CLOCK_DEADLINES = 1 << 15;

/// The map changes that the input's clock steps have set off so far, and the deadlines they have run; each input's
/// child starts from none.
uint64_t clock_map_changes = 0;
uint64_t clock_deadlines = 0;

int remove_entry(const char* path, const struct stat*, int, FTW* ftw) {
    if (ftw->level > 0) {
        remove(path);
    }
    return 0;
}

void keep_exit_status(int status, void*) {
    if (!folder.empty()) {
        machine_empty_folder();
        rmdir(folder.c_str());
    }
    // The machine is not torn down: the leak check at exit would report all of it.
    _exit(status);
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find(' ', at), text.size());
        if (end > at) {
            words.emplace_back(text.substr(at, end - at));
        }
        at = end + 1;
    }
    return words;
}

bool machine_start(std::string_view args) {
    // A panic or a watchdog would stop the vCPUs, whose threads a child does not have.
    std::vector<std::string> words = {"zova",     "-accel",          "ztest",   "-display",
                                      "none",     "-nodefaults",     "-action", "panic=none,watchdog=none",
                                      "-chardev", "null,id=fuzz-chr"};
    if (args.find("fuzz-chr") == std::string_view::npos) {
        words.insert(words.end(), {"-serial", "chardev:fuzz-chr"});
    }
    for (std::string& word : split_words(args)) {
        if (const size_t at = word.find("@dir@"); at != std::string::npos) {
            if (folder.empty()) {
                gchar* made = g_dir_make_tmp("zova-fuzz-XXXXXX", nullptr);
                if (!made) {
                    perror("g_dir_make_tmp");
                    return false;
                }
                folder = made;
                g_free(made);
            }
            word.replace(at, 5, folder);
        }
        words.push_back(std::move(word));
    }
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    zova_init(static_cast<int>(words.size()), argv.data());
    on_exit(keep_exit_status, nullptr);
    return true;
}

void machine_empty_folder() {
    if (!folder.empty()) {
        nftw(folder.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

namespace {

/// Where the next BARs and the next bridge's secondary bus go.
struct PciPlacement {
    uint64_t memory;
    uint64_t io;
    int bus;
};

/// A bridge forwards memory in units of 1 MiB and I/O in units of 4 KiB.
constexpr uint64_t BRIDGE_MEMORY_UNIT = 1 << 20;
constexpr uint64_t BRIDGE_IO_UNIT = 1 << 12;

uint64_t align_up(uint64_t value, uint64_t unit) { return (value + unit - 1) & ~(unit - 1); }

void place_function(PCIDevice* dev, PciPlacement& at);

/// Numbers a bridge's secondary bus, places what is behind it and opens its windows over that: everything behind
/// goes in its memory window, which forwards prefetchable BARs as well, and its prefetchable window stays shut.
void place_bridge(PCIBridge* br, PciPlacement& at) {
    PCIDevice* dev = br;
    const uint32_t limit = pci_config_size(dev);
    const int secondary = ++at.bus;
    pci_host_config_write_common(dev, PCI_PRIMARY_BUS, limit, static_cast<uint32_t>(pci_dev_bus_num(dev)), 1);
    pci_host_config_write_common(dev, PCI_SECONDARY_BUS, limit, static_cast<uint32_t>(secondary), 1);
    // Until its own buses are numbered, every number above reaches through it.
    pci_host_config_write_common(dev, PCI_SUBORDINATE_BUS, limit, 0xff, 1);
    at.memory = align_up(at.memory, BRIDGE_MEMORY_UNIT);
    at.io = align_up(at.io, BRIDGE_IO_UNIT);
    const uint64_t memory = at.memory, io = at.io;
    for (PCIDevice* behind : pci_bridge_get_sec_bus(br)->devices) {
        if (behind) {
            place_function(behind, at);
        }
    }
    pci_host_config_write_common(dev, PCI_SUBORDINATE_BUS, limit, static_cast<uint32_t>(at.bus), 1);
    // A window with nothing behind it still opens a unit, for what a guest maps there.
    at.memory = align_up(std::max(at.memory, memory + 1), BRIDGE_MEMORY_UNIT);
    at.io = align_up(std::max(at.io, io + 1), BRIDGE_IO_UNIT);
    pci_host_config_write_common(dev, PCI_MEMORY_BASE, limit, static_cast<uint32_t>(memory >> 16) & 0xfff0, 2);
    pci_host_config_write_common(dev, PCI_MEMORY_LIMIT, limit, static_cast<uint32_t>((at.memory - 1) >> 16) & 0xfff0,
                                 2);
    pci_host_config_write_common(dev, PCI_IO_BASE, limit, static_cast<uint32_t>(io >> 8) & 0xf0, 1);
    pci_host_config_write_common(dev, PCI_IO_LIMIT, limit, static_cast<uint32_t>((at.io - 1) >> 8) & 0xf0, 1);
    pci_host_config_write_common(dev, PCI_IO_BASE_UPPER16, limit, static_cast<uint32_t>(io >> 16), 2);
    pci_host_config_write_common(dev, PCI_IO_LIMIT_UPPER16, limit, static_cast<uint32_t>((at.io - 1) >> 16), 2);
    pci_host_config_write_common(dev, PCI_PREF_MEMORY_BASE, limit, 0xfff0, 2);
    pci_host_config_write_common(dev, PCI_PREF_MEMORY_LIMIT, limit, 0, 2);
}

/// Places a function's BARs, and what is behind it when it is a bridge, and lets it decode and master the bus.
void place_function(PCIDevice* dev, PciPlacement& at) {
    const uint32_t limit = pci_config_size(dev);
    const bool is_bridge = (dev->config[PCI_HEADER_TYPE] & 0x7f) == PCI_HEADER_TYPE_BRIDGE;
    for (int i = 0; i < PCI_NUM_REGIONS; i++) {
        const PCIIORegion& region = dev->io_regions[i];
        if (!region.size) {
            continue;
        }
        const bool is_io = region.type & PCI_BASE_ADDRESS_SPACE_IO;
        uint64_t& next = is_io ? at.io : at.memory;
        next = align_up(next, region.size);
        const uint32_t offset = i != PCI_ROM_SLOT ? PCI_BASE_ADDRESS_0 + 4 * i
                                : is_bridge       ? PCI_ROM_ADDRESS1
                                                  : PCI_ROM_ADDRESS;
        pci_host_config_write_common(dev, offset, limit, static_cast<uint32_t>(next) | (i == PCI_ROM_SLOT), 4);
        if (region.type & PCI_BASE_ADDRESS_MEM_TYPE_64) {
            pci_host_config_write_common(dev, offset + 4, limit, static_cast<uint32_t>(next >> 32), 4);
        }
        next += region.size;
    }
    if (auto* br = static_cast<PCIBridge*>(object_dynamic_cast(dev, TYPE_PCI_BRIDGE))) {
        place_bridge(br, at);
    }
    pci_host_config_write_common(dev, PCI_COMMAND, limit, 0x7, 2);  // I/O, memory, bus master
}

}  // namespace

void assign_pci_bars(Object* root, uint64_t pci_memory) {
    PciPlacement at{pci_memory, 0x1000, 0};
    object_child_foreach_recursive(root, [&](Object* obj) {
        if (auto* bus = static_cast<PCIBus*>(object_dynamic_cast(obj, TYPE_PCI_BUS));
            bus && !object_dynamic_cast(bus->parent_dev, TYPE_PCI_BRIDGE)) {
            at.bus = std::max(at.bus, pci_bus_num(bus));
        }
        return 0;
    });
    // The functions on a host's bus in the order they were made, and on the root bus of an expander, which is no
    // bridge; those behind a bridge as the bridge places them.
    object_child_foreach_recursive(root, [&](Object* obj) {
        auto* dev = static_cast<PCIDevice*>(object_dynamic_cast(obj, TYPE_PCI_DEVICE));
        if (dev && !object_dynamic_cast(pci_get_bus(dev)->parent_dev, TYPE_PCI_BRIDGE)) {
            place_function(dev, at);
        }
        return 0;
    });
}

void step_clock(int64_t step) {
    const int64_t start = zova_clock_now_ns(ZovaClockType::Virtual);
    const int64_t dest = start + step;
    for (int64_t now = zova_clock_now_ns(ZovaClockType::Virtual);
         now < dest && clock_map_changes < MAX_CLOCK_MAP_CHANGES && clock_deadlines++ < MAX_CLOCK_DEADLINES;
         now = zova_clock_now_ns(ZovaClockType::Virtual)) {
        const uint64_t before = memory_map_generation();
        // A timer already due runs at once, and the clock moves a nanosecond past it.
        const int64_t until = zova_clock_deadline_all_ns(ZovaClockType::Virtual, TIMER_ATTR_ALL);
        ztest_clock_warp(until < 0 ? dest : std::min(dest, now + std::max<int64_t>(until, 1)));
        clock_map_changes += memory_map_generation() - before;
    }
    disk_clock_advance(zova_clock_now_ns(ZovaClockType::Virtual) - start);
}

void run_in_context(AioContext* ctx, Closure<void()> callback) {
    std::atomic<bool> done = false;
    aio_bh_schedule_once(
        ctx,
        [&callback, &done] {
            callback();
            done = true;
        },
        "fuzz_run_in_context");
    while (!done.load()) {
        // What the thread asks of the main loop meanwhile, and the big lock for it.
        main_loop_wait(true);
        BigUnlockGuard unlocked;
        sched_yield();
    }
}

}  // namespace zova::fuzz
