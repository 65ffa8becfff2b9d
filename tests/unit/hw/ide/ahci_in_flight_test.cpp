// Commands of an "ich9-ahci" controller that are in flight when the controller goes away or a port is reset: the
// ports are freed only once the command has ended, so that its completion does not reach a drive that is gone; and
// under record and replay the reset's wait for the command runs the completion that the replay queue holds.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/async/rcu.h"
#include "base/options/opts.h"
#include "base/util/byte_order.h"
#include "host/block/core/drive.h"
#include "hw/ide/ahci.h"
#include "hw/pci/pci.h"
#include "hw/pci_host/gpex.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/mmio.h"
#include "machine/memory/target_page.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/control/replay/replay_fixture.h"
#include "tests/unit/host/block/test_nodes.h"
#include "tests/unit/support/host_ram.h"

namespace zova {
namespace {

constexpr uint64_t RAM = 0x40000000;
constexpr size_t RAM_SIZE = 0x10000;
// Where the command list, the received FISes, the command table and the data lie in RAM.
constexpr uint64_t CLB = 0x0, FB = 0x400, TABLE = 0x800, DATA = 0x1000;
// Port 0's registers in the "ahci" region.
constexpr hwaddr PORT0 = 0x100, PxCLB = 0x00, PxFB = 0x08, PxCMD = 0x18, PxTFD = 0x20, PxSCTL = 0x2c, PxCI = 0x38;
constexpr uint32_t ST = 0x1, FRE = 0x10;
constexpr int SECTORS = 64;

struct Command {
    const char* name;
    uint8_t command;
    uint8_t feature;
    bool write;
};

const Command commands[] = {
    {"TRIM", 0x06, 1, true},  // DATA SET MANAGEMENT, its ranges read from the data area
    {"READ DMA EXT", 0x25, 0, false},
    {"WRITE DMA EXT", 0x35, 0, true},
    {"WRITE SECTORS", 0x30, 0, true},  // PIO
    {"FLUSH CACHE EXT", 0xea, 0, false},
};

/// A controller on a PCI host bridge of its own, with a drive on port 0 and RAM for its command list.
struct Controller {
    Controller() {
        set_preferred_target_page_bits(12);
        memory_map_create();
        memory_region_init_ram_ptr(&ram_, nullptr, "ram", RAM_SIZE, host_.data());
        memory_region_attach_subregion(get_system_memory_root(), RAM, &ram_);
        host_bridge_ = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        sysbus_realize_and_unref(host_bridge_, &error_abort);
        dev_ = pci_new(PCI_DEVFN(4, 0), "ich9-ahci");
        pci_realize_and_unref(dev_, host_bridge_->bus, &error_abort);
        // As machine creation does at its end, for DMA.
        pci_init_bus_master(dev_);
        pci_default_write_config(dev_, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);

        static int count;
        const std::string text =
            "if=none,format=raw,discard=unmap,id=ahci-exit" + std::to_string(count++) + ",file=" + image_.path();
        DriveInfo* drives[6] = {
            drive_new(zova_opts_parse_text(&zova_drive_opts, text, false, &error_abort), IF_NONE, &error_abort)};
        ahci_add_drives(dev_, drives);
        regs_ = dev_->io_regions[5].memory;
    }
    ~Controller() {
        if (dev_) {
            object_unparent(dev_);
        }
        object_unparent(host_bridge_);
        memory_region_del_subregion(get_system_memory_root(), &ram_);
        rcu_drain_callbacks();
        memory_region_release(&ram_);
    }

    uint32_t port_read(hwaddr offset) {
        uint64_t value = 0;
        memory_region_io_read(regs_, PORT0 + offset, &value, MO_32, {});
        return uint32_t(value);
    }

    void port_write(hwaddr offset, uint32_t value) { memory_region_io_write(regs_, PORT0 + offset, value, MO_32, {}); }

    /// Issues `c` in slot 0 of port 0, for one sector at sector 8 (or one range of it).
    void issue(const Command& c) {
        port_write(PxCLB, uint32_t(RAM + CLB));
        port_write(PxFB, uint32_t(RAM + FB));
        port_write(PxCMD, FRE | ST);
        uint8_t* header = host_.data() + CLB;
        store_le<uint16_t>(header, uint16_t(5 | (c.write ? 0x40 : 0)));  // a five-dword FIS
        store_le<uint16_t>(header + 2, 1);                               // one PRD entry
        store_le<uint64_t>(header + 8, RAM + TABLE);
        uint8_t* fis = host_.data() + TABLE;
        const uint8_t h2d[20] = {0x27, 0x80, c.command, c.feature, 8, 0, 0, 0x40, 0, 0, 0, 0, 1};
        std::memcpy(fis, h2d, sizeof(h2d));
        uint8_t* prd = fis + 0x80;
        store_le<uint64_t>(prd, RAM + DATA);
        store_le<uint32_t>(prd + 12, 511);
        store_le<uint64_t>(host_.data() + DATA, 8 | uint64_t(1) << 48);  // the TRIM range: sector 8, one sector
        port_write(PxCI, 1);
    }

    TempImage image_{SECTORS * 512};
    HostRam host_{RAM_SIZE};
    MemoryRegion ram_;
    GPEXHost* host_bridge_ = nullptr;
    PCIDevice* dev_ = nullptr;
    MemoryRegion* regs_ = nullptr;
};

class AhciInFlightTest : public MainLoopTest {};

TEST_F(AhciInFlightTest, TheCommandsCompleteWhileTheControllerStays) {
    for (const Command& c : commands) {
        SCOPED_TRACE(c.name);
        Controller controller;
        controller.issue(c);
        run_until([&] { return controller.port_read(PxCI) == 0; });
        EXPECT_EQ(controller.port_read(PxTFD) & 0xff, 0x50u);  // ready, no error
    }
}

TEST_F(AhciInFlightTest, ACommandInFlightEndsBeforeThePortsGo) {
    for (const Command& c : commands) {
        SCOPED_TRACE(c.name);
        Controller controller;
        controller.issue(c);
        // The request has not completed: its completion comes from the main loop, which has not run.
        ASSERT_EQ(controller.port_read(PxCI), 1u);
        object_unparent(controller.dev_);
        controller.dev_ = nullptr;
        // What is still to come finds nothing of the controller's.
        while (aio_poll(zova_get_aio_context(), false)) {
        }
    }
}

/// A port reset (COMRESET) waits for the command in flight. Under record and replay its completion waits in the
/// replay queue, which the vCPU's turn runs, and the reset runs on the vCPU, or holds the replay lock: the wait runs
/// the queue itself. Recorded, then replayed from that log.
TEST_F(AhciInFlightTest, APortResetUnderRecordAndReplayEndsTheCommandInFlight) {
    char path[] = "/tmp/ahci-replay-test-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // A TRIM: its completion comes through the replay layer, from its bottom half.
    EXPECT_EXIT(
        {
            std::thread([] {
                std::this_thread::sleep_for(std::chrono::minutes(1));
                fprintf(stderr, "failed: the reset never ended\n");
                _exit(EXIT_FAILURE);
            }).detach();
            for (const char* mode : {"record", "replay"}) {
                test::enable_replay(mode, path);
                if (strcmp(mode, "replay") == 0) {
                    test::forget_log(path);
                }
                Controller controller;
                controller.issue(commands[0]);
                test::expect(controller.port_read(PxCI) == 1, "the command is in flight");
                controller.port_write(PxSCTL, 1);
                controller.port_write(PxSCTL, 0);
                test::expect(!replay_event_queue_pending(), "its completion has run");
                replay_close_log();
            }
            fprintf(stderr, "all held\n");
            exit(EXIT_SUCCESS);
        },
        testing::ExitedWithCode(0), "all held");
    unlink(path);
}

}  // namespace
}  // namespace zova
