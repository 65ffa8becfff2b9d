// The machine of a fuzz target: its start, its PCI BARs, its folder and its clock.

#include "tests/fuzz/fuzz_machine.h"

#include <ftw.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/startup.h"
#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/zom/object.h"
#include "control/ztest/ztest.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_host.h"
#include "machine/memory/memory_region.h"

namespace zova::fuzz {
namespace {

std::string folder;  ///< The "@dir@" of the command line, or empty.

/// The changes of the memory map that the timers of an input's clock steps may set off in all. A device whose
/// transfer lands in a device that changes the map with each word (a flash switching its mode) gives up the CPU
/// after a bounded piece and goes on from a timer a moment later: a running machine does the guest's own work
/// between the pieces, but a step of the test clock runs every piece due within it, and a millisecond holds
/// thousands of them, each rendering the map hundreds of times. Once the changes are spent the clock stands still
/// for the rest of the input.
constexpr uint64_t MAX_CLOCK_MAP_CHANGES = 1024;
/// The timer deadlines that an input's clock steps may run in all: a timer a guest has made time out at every tick
/// of an 80 ns clock comes 12.5 million times in a second of steps. The clock then stands still as well.
constexpr uint64_t MAX_CLOCK_DEADLINES = 1 << 18;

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

void assign_pci_bars(Object* root, uint64_t pci_memory) {
    uint64_t memory = pci_memory, io = 0x1000;
    object_child_foreach_recursive(root, [&](Object* obj) {
        auto* dev = static_cast<PCIDevice*>(object_dynamic_cast(obj, TYPE_PCI_DEVICE));
        if (!dev) {
            return 0;
        }
        const uint32_t limit = pci_config_size(dev);
        for (int i = 0; i < PCI_NUM_REGIONS; i++) {
            const PCIIORegion& region = dev->io_regions[i];
            if (!region.size) {
                continue;
            }
            const bool is_io = region.type & PCI_BASE_ADDRESS_SPACE_IO;
            uint64_t& next = is_io ? io : memory;
            next = (next + region.size - 1) & ~(region.size - 1);
            const uint32_t offset = i == PCI_ROM_SLOT ? 0x30 : PCI_BASE_ADDRESS_0 + 4 * i;
            pci_host_config_write_common(dev, offset, limit, static_cast<uint32_t>(next) | (i == PCI_ROM_SLOT), 4);
            if (region.type & PCI_BASE_ADDRESS_MEM_TYPE_64) {
                pci_host_config_write_common(dev, offset + 4, limit, static_cast<uint32_t>(next >> 32), 4);
            }
            next += region.size;
        }
        pci_host_config_write_common(dev, PCI_COMMAND, limit, 0x7, 2);  // I/O, memory, bus master
        return 0;
    });
}

void step_clock(int64_t step) {
    const int64_t dest = zova_clock_now_ns(ZovaClockType::Virtual) + step;
    for (int64_t now = zova_clock_now_ns(ZovaClockType::Virtual);
         now < dest && clock_map_changes < MAX_CLOCK_MAP_CHANGES && clock_deadlines++ < MAX_CLOCK_DEADLINES;
         now = zova_clock_now_ns(ZovaClockType::Virtual)) {
        const uint64_t before = memory_map_generation();
        // A timer already due runs at once, and the clock moves a nanosecond past it.
        const int64_t until = zova_clock_deadline_all_ns(ZovaClockType::Virtual, TIMER_ATTR_ALL);
        ztest_clock_warp(until < 0 ? dest : std::min(dest, now + std::max<int64_t>(until, 1)));
        clock_map_changes += memory_map_generation() - before;
    }
}

}  // namespace zova::fuzz
