// SPI NOR flash on an SSI bus, against a drive image or memory alone: identification, reads with each maker's
// dummy bytes, page programs, erases, status and block protection, 4-byte addressing, the extended address
// register, SFDP, the SST auto-increment sequence, Numonyx protocol modes, reset and saved state.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/property.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_prop.h"
#include "hw/block/m25p80.h"
#include "hw/ssi/ssi.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/util/log_capture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

class M25p80Test : public MainLoopTest {
protected:
    M25p80Test() {
        controller_ = zdev_new("pl022");
        sysbus_realize_and_unref(SYS_BUS_DEVICE(controller_), &error_abort);
        bus_ = SSI_BUS(zdev_get_child_bus(controller_, "ssi"));
    }
    ~M25p80Test() override {
        if (flash) {
            deselect();
            blk_drain_all();
        }
        object_unparent(controller_);
        // The chip goes with its bus after a grace period, and its drive with it, before the image is deleted.
        rcu_drain_callbacks();
    }

    /// A chip of `part`, backed by an image of `image_size` bytes (filled with `fill`) unless that is 0.
    void create(const char* part, size_t image_size = 0, uint8_t fill = 0x00) {
        flash = zdev_new(part);
        if (configure) {
            configure(flash);
        }
        if (image_size) {
            image_ = std::make_unique<TempImage>(image_size);
            {
                std::ofstream file(image_->path(), std::ios::binary);
                for (size_t i = 0; i < image_size; i++) {
                    file.put(char(fill ? fill : uint8_t(i * 7 + (i >> 8))));
                }
            }
            zdev_prop_set_drive(flash, "drive", raw_drive(image_->path()));
        }
        ASSERT_TRUE(ssi_realize_and_unref(flash, bus_, &error_abort));
        device_cold_reset(flash);
        cs_ = zdev_get_gpio_in_named(flash, SSI_GPIO_CS, 0);
        deselect();
    }

    void select() { zova_set_irq(cs_, 0); }
    void deselect() { zova_set_irq(cs_, 1); }
    uint8_t xfer(uint8_t byte) { return uint8_t(ssi_transfer(bus_, byte)); }

    /// One selection: the bytes out, and the answers to `reads` more bytes of 0.
    std::vector<uint8_t> run(std::initializer_list<uint8_t> out, size_t reads = 0, bool keep_selected = false) {
        select();
        for (uint8_t byte : out) {
            xfer(byte);
        }
        std::vector<uint8_t> in;
        for (size_t i = 0; i < reads; i++) {
            in.push_back(xfer(0));
        }
        if (!keep_selected) {
            deselect();
        }
        return in;
    }
    uint8_t status() { return run({0x05}, 1)[0]; }
    std::vector<uint8_t> read3(uint32_t addr, size_t n) {
        return run({0x03, uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)}, n);
    }
    void program3(uint32_t addr, std::initializer_list<uint8_t> bytes) {
        run({0x06});
        select();
        for (uint8_t b : {uint8_t(0x02), uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)}) {
            xfer(b);
        }
        for (uint8_t b : bytes) {
            xfer(b);
        }
        deselect();
    }
    /// The image's bytes, once the flash's writes have reached it.
    std::vector<uint8_t> image_bytes(size_t offset, size_t n) {
        blk_drain_all();
        return image_->bytes(offset, n);
    }
    static uint8_t fill_at(size_t i) { return uint8_t(i * 7 + (i >> 8)); }

    Device* flash = nullptr;
    std::function<void(Device*)> configure;
    LogCapture log;

private:
    Device* controller_ = nullptr;
    SSIBus* bus_ = nullptr;
    IRQ* cs_ = nullptr;
    std::unique_ptr<TempImage> image_;
};

TEST_F(M25p80Test, IdentificationAndRepliesThatLoopOrEnd) {
    struct Case {
        const char* part;
        std::vector<uint8_t> id;
    };
    const Case cases[] = {
        {"n25q512ax3", {0x20, 0xba, 0x20, 0x10, 0x00, 0x00}},
        {"at25128a-nonjedec", {0, 0, 0, 0, 0, 0}},
        {"mx25l25635e", {0xc2, 0x20, 0x19, 0xc2, 0x20, 0x19}},
        {"sst25vf016b", {0xbf, 0x25, 0x41, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        create(c.part);
        // Exactly six bytes; the next bytes are opcodes again: 0x00 does nothing, 0x05 reads the status.
        select();
        std::vector<uint8_t> id;
        xfer(0x9f);
        for (int i = 0; i < 6; i++) {
            id.push_back(xfer(0));
        }
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(xfer(0x00), 0u);
        xfer(0x06);
        xfer(0x05);
        EXPECT_EQ(xfer(0), 0x02u);
        EXPECT_EQ(xfer(0), 0x02u);  // the status repeats
        deselect();
        object_unparent(flash);
        flash = nullptr;
    }
    // An unknown opcode answers 0 until deselected.
    create("m25p80", 1 << 20, 0xaa);
    EXPECT_EQ(run({0xfe}, 3), std::vector<uint8_t>(3, 0));
    EXPECT_EQ(read3(0, 1)[0], 0xaau);
}

TEST_F(M25p80Test, ReadsProgramsAndErasesReachTheImage) {
    create("m25p80", 1 << 20);  // 1 MiB, 64 KiB sectors, no 4 KiB erase
    EXPECT_EQ(read3(0x1234, 4),
              (std::vector<uint8_t>{fill_at(0x1234), fill_at(0x1235), fill_at(0x1236), fill_at(0x1237)}));
    // A read past the end goes on at 0.
    EXPECT_EQ(read3(0xfffff, 2), (std::vector<uint8_t>{fill_at(0xfffff), fill_at(0)}));
    // Programming ANDs into the array and runs across the page boundary.
    program3(0x10fe, {0x0f, 0xf0, 0x00, 0xff});
    EXPECT_EQ(read3(0x10fe, 4), (std::vector<uint8_t>{uint8_t(fill_at(0x10fe) & 0x0f), uint8_t(fill_at(0x10ff) & 0xf0),
                                                      0x00, fill_at(0x1101)}));
    EXPECT_EQ(status(), 0x02u);  // the latch stays set
    run({0x04});
    EXPECT_EQ(status(), 0x00u);
    EXPECT_EQ(image_bytes(0x10fe, 3),
              (std::vector<uint8_t>{uint8_t(fill_at(0x10fe) & 0x0f), uint8_t(fill_at(0x10ff) & 0xf0), 0x00}));
    // Without the latch nothing is programmed or erased.
    run({0x02, 0x00, 0x20, 0x00, 0x00});
    run({0xd8, 0x00, 0x20, 0x00});
    EXPECT_EQ(read3(0x2000, 1)[0], fill_at(0x2000));
    // A sector erase, and a 4 KiB erase, which this part lacks but which goes ahead.
    log.start(LOGMASK_GUEST_ERRORS);
    run({0x06});
    run({0xd8, 0x01, 0x00, 0x00});
    run({0x20, 0x02, 0x00, 0x00});
    EXPECT_EQ(log.take(), "M25P80: 4096 erase size not supported by device\n");
    EXPECT_EQ(read3(0x10000, 2), (std::vector<uint8_t>{0xff, 0xff}));
    EXPECT_EQ(read3(0x1ffff, 2), (std::vector<uint8_t>{0xff, 0xff}));
    EXPECT_EQ(read3(0x20fff, 2), (std::vector<uint8_t>{0xff, fill_at(0x21000)}));
    EXPECT_EQ(image_bytes(0x10000, 1)[0], 0xffu);
    EXPECT_EQ(image_bytes(0x20fff, 2), (std::vector<uint8_t>{0xff, fill_at(0x21000)}));
    // Chip erase.
    run({0xc7});
    EXPECT_EQ(read3(0x1234, 1)[0], 0xffu);
    EXPECT_EQ(image_bytes(0xffff0, 1)[0], 0xffu);
}

TEST_F(M25p80Test, ErasesTakeTheWholeUnitThatHoldsTheAddress) {
    create("m25p80", 1 << 20);
    log.start(LOGMASK_GUEST_ERRORS);  // this part lacks the 4 and 32 KiB erases, which go ahead
    struct Case {
        uint8_t opcode;
        uint32_t addr;
        uint32_t start;
        uint32_t len;
    };
    const Case cases[] = {
        {0x20, 0x20123, 0x20000, 0x1000},
        {0x52, 0x4c123, 0x48000, 0x8000},
        {0xd8, 0x8f123, 0x80000, 0x10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opcode);
        run({0x06});
        run({c.opcode, uint8_t(c.addr >> 16), uint8_t(c.addr >> 8), uint8_t(c.addr)});
        const uint32_t end = c.start + c.len;
        EXPECT_EQ(read3(c.start - 1, 2), (std::vector<uint8_t>{fill_at(c.start - 1), 0xff}));
        EXPECT_EQ(read3(end - 1, 2), (std::vector<uint8_t>{0xff, fill_at(end)}));
        EXPECT_EQ(image_bytes(c.start - 1, 2), (std::vector<uint8_t>{fill_at(c.start - 1), 0xff}));
        EXPECT_EQ(image_bytes(end - 1, 2), (std::vector<uint8_t>{0xff, fill_at(end)}));
    }
    log.take();
}

TEST_F(M25p80Test, AFailedWriteBackIsReported) {
    MemDisk disk;
    disk.data.assign(1 << 20, 0xff);
    mem_disk_current = &disk;
    BlockNode* node = bdrv_new_open_driver(&mem_disk_driver, "m25p80-disk", BDRV_O_RDWR, &error_abort);
    configure = [](Device* d) { object_property_parse(d, "drive", "m25p80-disk", &error_abort); };
    create("m25p80");
    disk.fail_writes = true;
    testing::internal::CaptureStderr();
    program3(0x100, {0x12});
    run({0x06});
    run({0xd8, 0x01, 0x00, 0x00});
    blk_drain_all();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string message = "M25P80: write-back of the flash content failed: Input/output error\n";
    EXPECT_NE(err.find(message), std::string::npos) << err;
    EXPECT_NE(err.find(message, err.find(message) + 1), std::string::npos) << err;
    disk.fail_writes = false;
    testing::internal::CaptureStderr();
    program3(0x200, {0x34});
    blk_drain_all();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(disk.data[0x200], 0x34);
    deselect();
    object_unparent(flash);
    flash = nullptr;
    rcu_drain_callbacks();
    bdrv_unref(node);
}

TEST_F(M25p80Test, FastReadDummiesByMaker) {
    struct Case {
        const char* part;
        uint8_t opcode;
        unsigned dummies;
    };
    const Case cases[] = {
        {"n25q128", 0x0b, 8},     {"n25q128", 0xeb, 8},     {"mx25l12805d", 0x0b, 8}, {"mx25l12805d", 0xbb, 4},
        {"mx25l12805d", 0xeb, 6}, {"s25sl12801", 0x0b, 8},  {"s25sl12801", 0xbb, 9},  {"is25lp128", 0x0b, 1},
        {"is25lp128", 0xeb, 3},   {"sst25vf016b", 0x0b, 1}, {"sst25vf016b", 0xbb, 0}, {"w25q64", 0x0b, 8},
        {"w25q64", 0xbb, 1},      {"w25q64", 0xeb, 5},      {"gd25q64", 0x6b, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.part) + " " + std::to_string(c.opcode));
        create(c.part);
        program3(0x000100, {0x5a, 0xc3});
        select();
        for (uint8_t b : {c.opcode, uint8_t(0), uint8_t(1), uint8_t(0)}) {
            xfer(b);
        }
        for (unsigned i = 0; i < c.dummies; i++) {
            xfer(0xff);
        }
        EXPECT_EQ(xfer(0), 0x5au);
        EXPECT_EQ(xfer(0), 0xc3u);
        deselect();
        object_unparent(flash);
        flash = nullptr;
    }
}

// A Spansion I/O read's latency comes from CR2: the address and that many dummy bytes pass the 16-byte buffer from a
// latency of 12 with four address bytes. Such a read ends where the buffer does, and the chip takes the next
// opcode; a state saved while it collects loads, and goes on the same way.
TEST_F(M25p80Test, SpansionReadsWhoseLatencyPassesTheBuffer) {
    struct Case {
        uint8_t cr2nv;
        uint8_t opcode;
        unsigned dummies;
        bool reads;
    };
    const Case cases[] = {
        {0x0b, 0xec, 12, true},
        {0x0c, 0xec, 13, false},
        {0x0f, 0xeb, 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cr2nv);
        configure = [&](Device* d) { zdev_prop_set_uint8(d, "spansion-cr2nv", c.cr2nv); };
        create("s25fl512s");
        program3(0x000100, {0x5a});
        log.start(LOGMASK_GUEST_ERRORS);
        select();
        xfer(c.opcode);
        if (c.opcode == 0xec) {
            xfer(0x00);
        }
        for (uint8_t b : {0x00, 0x01, 0x00}) {
            xfer(b);
        }
        const VMStateDescription* vmsd = DEVICE_GET_CLASS(flash)->vmsd;
        std::vector<uint8_t> bytes =
            saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, flash, nullptr); });
        bytes.push_back(0);
        ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, flash, 0); }), 0);
        // Dummies of 0: where the read has ended they are no-operations.
        for (unsigned i = 0; i < c.dummies; i++) {
            xfer(0x00);
        }
        if (c.reads) {
            EXPECT_EQ(xfer(0), 0x5au);
            EXPECT_EQ(log.take(), "");
        } else {
            EXPECT_EQ(log.take(), "M25P80: Write overrun internal data buffer. SPI controller (ZOVA emulator or "
                                  "guest driver) is misbehaving\n");
            xfer(0x06);
            xfer(0x05);
            EXPECT_EQ(xfer(0), 0x02u);
        }
        deselect();
        object_unparent(flash);
        flash = nullptr;
    }
}

TEST_F(M25p80Test, FourByteAddressingAndTheExtendedAddressRegister) {
    create("n25q256a");  // 32 MiB
    run({0x06});
    run({0x12, 0x01, 0x00, 0x00, 0x10, 0x42});  // 4-byte page program at 0x1000010
    // In 3-byte mode the extended address register gives bits 31:24.
    EXPECT_EQ(read3(0x000010, 1)[0], 0xffu);
    run({0x06});
    run({0xc5, 0x01});
    EXPECT_EQ(run({0xc8}, 1)[0], 0x01u);
    EXPECT_EQ(read3(0x000010, 1)[0], 0x42u);
    // 4-byte mode, shown in the flag status register.
    run({0xb7});
    EXPECT_EQ(run({0x70}, 1)[0], 0x81u);
    EXPECT_EQ(run({0x03, 0x01, 0x00, 0x00, 0x10}, 1)[0], 0x42u);
    // Reset only directly after reset-enable.
    run({0x66});
    run({0x05}, 1);
    run({0x99});
    EXPECT_EQ(run({0x70}, 1)[0], 0x81u);
    run({0x66});
    run({0x99});
    EXPECT_EQ(run({0x70}, 1)[0], 0x80u);
    EXPECT_EQ(run({0xc8}, 1)[0], 0x00u);
}

TEST_F(M25p80Test, BlockProtectionFromTheTopOrTheBottom) {
    create("n25q256a");  // 512 sectors of 64 KiB, with the top/bottom bit
    auto program4 = [&](uint32_t addr) {
        run({0x06});
        run({0x12, uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr), 0x00});
    };
    auto read4 = [&](uint32_t addr) {
        return run({0x13, uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)}, 1)[0];
    };
    log.start(LOGMASK_GUEST_ERRORS);
    run({0x06});
    run({0x01, 0x04});           // BP0: the top sector
    EXPECT_EQ(status(), 0x04u);  // the status write clears the latch
    program4(511 * 0x10000);
    program4(510 * 0x10000);
    EXPECT_EQ(log.take(), "M25P80: write with write protect!\n");
    EXPECT_EQ(read4(511 * 0x10000), 0xffu);
    EXPECT_EQ(read4(510 * 0x10000), 0x00u);
    run({0x06});
    run({0x01, 0x24});  // BP0 from the bottom
    EXPECT_EQ(status(), 0x24u);
    program4(0);
    EXPECT_EQ(read4(0), 0xffu);
    program4(0x10000);
    EXPECT_EQ(read4(0x10000), 0x00u);
    // Erases ignore the protection.
    run({0x06});
    run({0x21, 0x00, 0x01, 0x00, 0x00});
    EXPECT_EQ(read4(0x10000), 0xffu);
}

TEST_F(M25p80Test, SfdpTables) {
    create("n25q256a");
    EXPECT_EQ(run({0x5a, 0x00, 0x00, 0x00, 0x00}, 4), (std::vector<uint8_t>{'S', 'F', 'D', 'P'}));
    object_unparent(flash);
    create("mx25l25635e");  // 128 bytes, so 0x100 reads the signature again
    EXPECT_EQ(run({0x5a, 0x00, 0x01, 0x00, 0x00}, 1)[0], 0x53u);
    object_unparent(flash);
    for (const auto& [part, top] : {std::pair{"w25q512jv", 0x1f}, std::pair{"w25q01jvq", 0x3f}}) {
        create(part);
        EXPECT_EQ(run({0x5a, 0x00, 0x00, 0x84, 0x00}, 4), (std::vector<uint8_t>{0xff, 0xff, 0xff, uint8_t(top)}));
        object_unparent(flash);
    }
    // Without a table the opcode is unknown.
    create("m25p80");
    EXPECT_EQ(run({0x5a, 0x00, 0x00, 0x00, 0x00}, 2), (std::vector<uint8_t>{0, 0}));
}

TEST_F(M25p80Test, SstAutoAddressIncrementProgramming) {
    create("sst25vf016b", 2 << 20, 0xff);
    run({0x06});
    run({0xad, 0x00, 0x10, 0x01, 0x11, 0x22});  // odd address: starts at the even one
    EXPECT_EQ(status() & 0x42, 0x42u);
    run({0xad, 0x33, 0x44});
    run({0x04});
    EXPECT_EQ(status() & 0x42, 0x00u);
    EXPECT_EQ(read3(0x1000, 5), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0xff}));
    // Read id at addresses 0 and 1.
    EXPECT_EQ(run({0x90, 0, 0, 0}, 3), (std::vector<uint8_t>{0xbf, 0x41, 0xbf}));
    EXPECT_EQ(run({0xab, 0, 0, 1}, 2), (std::vector<uint8_t>{0x41, 0xbf}));
    EXPECT_EQ(image_bytes(0x1000, 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
}

TEST_F(M25p80Test, EepromPartsOverwriteWithTwoAddressBytes) {
    create("at25128a-nonjedec", 131072, 0x0f);
    run({0x06});
    run({0x02, 0x12, 0x34, 0xf0, 0xa5});
    EXPECT_EQ(run({0x03, 0x12, 0x34}, 3), (std::vector<uint8_t>{0xf0, 0xa5, 0x0f}));
    // A one-byte "sector" erase writes back the sector around it.
    run({0xd8, 0x12, 0x35});
    EXPECT_EQ(run({0x03, 0x12, 0x34}, 2), (std::vector<uint8_t>{0xf0, 0xff}));
    EXPECT_EQ(image_bytes(0x1234, 3), (std::vector<uint8_t>{0xf0, 0xff, 0x0f}));
}

TEST_F(M25p80Test, NumonyxModesAndDieErase) {
    create("n25q00");  // 128 MiB in four dies
    run({0x06});
    run({0x02, 0x00, 0x00, 0x00, 0x00});
    run({0xb7});
    for (uint32_t addr : {0x03fffff0u, 0x04000000u, 0x05ffffffu, 0x06000000u}) {
        run({0x06});
        run({0x12, uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr), 0x00});
    }
    run({0x06});
    run({0xc4, 0x05, 0x00, 0x00, 0x00});
    auto at = [&](uint32_t addr) {
        return run({0x13, uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)}, 1)[0];
    };
    EXPECT_EQ(at(0x03fffff0), 0x00u);
    EXPECT_EQ(at(0x04000000), 0xffu);
    EXPECT_EQ(at(0x05ffffff), 0xffu);
    EXPECT_EQ(at(0x06000000), 0x00u);
    // Quad mode refuses the single-line commands.
    run({0x06});
    run({0x61, 0x5f});
    EXPECT_EQ(run({0x65}, 1)[0], 0x5fu);
    log.start(LOGMASK_GUEST_ERRORS);
    run({0x03});
    run({0x9f});
    run({0x3b});
    run({0xbb});
    EXPECT_EQ(log.take(), "M25P80: Cannot execute cmd 3 in DIO or QIO mode\n"
                          "M25P80: Cannot execute JEDEC read in DIO or QIO mode\n"
                          "M25P80: Cannot execute cmd 3b in QIO mode\n"
                          "M25P80: Cannot execute cmd bb in QIO mode\n");
    // The non-volatile configuration sets what a reset starts with: here 4-byte mode.
    configure = [](Device* d) { zdev_prop_set_uint32(d, "nonvolatile-cfg", 0x8ffe); };
    object_unparent(flash);
    create("n25q128");
    EXPECT_EQ(run({0x70}, 1)[0], 0x81u);
    EXPECT_EQ(run({0x85}, 1)[0], 0x8bu);
    EXPECT_EQ(run({0xb5}, 2), (std::vector<uint8_t>{0xfe, 0x8f}));
}

TEST_F(M25p80Test, MacronixStatusWriteTakesOneOrTwoBytes) {
    create("mx25l12805d");
    EXPECT_EQ(run({0x15}, 1)[0], 0x07u);
    run({0x06});
    run({0x01, 0x40});  // quad enable, configuration left alone
    EXPECT_EQ(status(), 0x40u);
    EXPECT_EQ(run({0x15}, 1)[0], 0x07u);
    run({0x06});
    run({0x01, 0x00, 0x60});  // 4-byte mode through the configuration register
    EXPECT_EQ(run({0x15}, 1)[0], 0x60u);
    EXPECT_EQ(run({0x70}, 1)[0], 0x81u);
    // A status write with no bytes before the deselect changes nothing.
    run({0x06});
    run({0x01});
    EXPECT_EQ(status(), 0x02u);
}

TEST_F(M25p80Test, SavedStateResumesARead) {
    create("m25p80", 1 << 20);
    run({0x06});
    run({0x01, 0x8c});  // SRWD, BP0 and BP1: a subsection carries them
    select();
    for (uint8_t b : {0x03, 0x00, 0x30, 0x00}) {
        xfer(b);
    }
    EXPECT_EQ(xfer(0), fill_at(0x3000));
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(flash)->vmsd;
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, flash, nullptr); });
    bytes.push_back(0);
    device_cold_reset(flash);
    ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, flash, 0); }), 0);
    EXPECT_EQ(xfer(0), fill_at(0x3001));
    deselect();
    EXPECT_EQ(status(), 0x8cu);
    // A count past the buffer, an address past the chip and a state without its reader are refused: after the
    // state byte and the 16 data bytes come len, pos, the needed count, the command and the address.
    constexpr size_t len_at = 17, cur_addr_at = 17 + 4 + 4 + 1 + 1;
    struct Case {
        const char* name;
        size_t at;
        std::vector<uint8_t> value;
        bool accepted;
    };
    const Case cases[] = {
        {"as saved", 0, {bytes[0]}, true},
        {"len past the buffer", len_at, {0xff}, false},
        {"the last byte of the chip", cur_addr_at, {0x00, 0x0f, 0xff, 0xff}, true},
        {"past the chip", cur_addr_at, {0x00, 0x10, 0x00, 0x00}, false},
        {"reading SFDP on a part without it", 0, {6}, false},
        {"no such state", 0, {7}, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> broken = bytes;
        std::copy(c.value.begin(), c.value.end(), broken.begin() + long(c.at));
        const int ret = load_bytes(broken, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, flash, 0); });
        EXPECT_EQ(ret == 0, c.accepted) << c.name;
    }
}

TEST_F(M25p80Test, HostileByteStreamsStayInsideTheChip) {
    // Random opcodes and data, with random deselects, on parts of each maker.
    std::mt19937 random(0x25580);
    for (const char* part : {"n25q256a", "mx25l25635f", "s25fl512s", "sst25vf016b", "w25q256", "at25128a-nonjedec"}) {
        SCOPED_TRACE(part);
        create(part);
        select();
        for (int i = 0; i < 20000; i++) {
            const unsigned roll = random() % 16;
            if (roll == 0) {
                deselect();
                select();
            } else if (roll == 1) {
                xfer(0x06);
            } else {
                xfer(uint8_t(random()));
            }
        }
        deselect();
        object_unparent(flash);
        flash = nullptr;
    }
}

TEST_F(M25p80Test, RealizeFailsWhenTheImageIsShort) {
    TempImage short_image(4096);
    Device* dev = zdev_new("m25p80");
    zdev_prop_set_drive(dev, "drive", raw_drive(short_image.path()));
    LocalError err;
    Device* controller = zdev_new("pl022");
    sysbus_realize_and_unref(SYS_BUS_DEVICE(controller), &error_abort);
    EXPECT_FALSE(ssi_realize_and_unref(dev, SSI_BUS(zdev_get_child_bus(controller, "ssi")), err.out()));
    EXPECT_STREQ(err.message(), "failed to read the initial flash content");
    object_unparent(controller);
    rcu_drain_callbacks();  // the refused chip lets go of its drive before the image goes
}

}  // namespace
}  // namespace zova
