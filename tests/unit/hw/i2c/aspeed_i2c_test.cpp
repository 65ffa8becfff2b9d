// The Aspeed I2C controller with an SMBus EEPROM on its buses: byte and pool transfers in the old layout, the
// acknowledge and stop rules, the shared interrupt, the checks and messages, a DMA receive in the new layout,
// the target side, and saved state.

#include "hw/i2c/aspeed_i2c.h"

#include <utility>

#include "base/util/units.h"
#include "base/vmstate/registry.h"
#include "base/zom/property.h"
#include "hw/i2c/smbus_eeprom.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/memory/address_space.h"
#include "machine/memory/target_page.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

// Old layout, offsets in a bus block.
constexpr hwaddr FUN_CTRL = 0x00, INTR_CTRL = 0x0c, INTR_STS = 0x10, CMD = 0x14, DEV_ADDR = 0x18, POOL_CTRL = 0x1c,
                 BYTE_BUF = 0x20;
constexpr uint32_t M_START = 1, TX = 2, RX = 8, LAST = 0x10, STOP = 0x20, TXBUF = 0x40, RXBUF = 0x80;
constexpr uint32_t TX_ACK = 1, TX_NAK = 2, RX_DONE = 4, NORMAL_STOP = 0x10, ABNORMAL = 0x20, ADDR_MATCH = 0x80;

class AspeedI2CTest : public SocTimerTest {
protected:
    ~AspeedI2CTest() override {
        drop();
        memory_region_release(&ram);  // the DMA target, once no device links to it
    }
    void make(const char* model) {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        ASSERT_TRUE(memory_region_init_ram_nomigrate(&ram, nullptr, "aspeed-i2c-test-dram", 0x1000, &error_abort));
        dram = &ram;
        create(model, 1, [&](SysBusDevice* d) { object_property_set_link(d, "dram", dram, &error_abort); });
        // The bus blocks and the pool are subregions: reach them as the CPU does.
        address_space_setup(&as, mr, "aspeed-i2c-test");
        as_ready = true;
        smbus_eeprom_init_one(aspeed_i2c_get_bus(dev, 0), 0x50, eeprom);
    }
    /// Takes the controller away; the space's view and the controller go after a grace period.
    void drop() {
        if (std::exchange(as_ready, false)) {
            address_space_teardown(&as);
        }
        drop_device();
    }
    uint32_t read(hwaddr offset) { return address_space_load_u32_le(&as, offset); }
    void write(hwaddr offset, uint32_t value) { address_space_store_u32_le(&as, offset, value); }
    /// Bus 0's registers.
    uint32_t rd(hwaddr offset) { return read(block + offset); }
    void wr(hwaddr offset, uint32_t value) { write(block + offset, value); }
    uint32_t state() { return (rd(CMD) >> 19) & 0xf; }
    /// The byte at `offset`, read in byte mode.
    uint8_t read_byte(uint8_t offset) {
        write_bytes(offset, {});
        wr(BYTE_BUF, 0xa1);
        wr(CMD, M_START | RX | LAST | STOP);
        const uint8_t byte = uint8_t(rd(BYTE_BUF) >> 8);
        wr(INTR_STS, 0x7fff);
        return byte;
    }
    /// Writes `data` from `offset` on in byte mode.
    void write_bytes(uint8_t offset, std::initializer_list<uint8_t> data) {
        wr(BYTE_BUF, 0xa0);
        wr(CMD, M_START | TX);
        wr(BYTE_BUF, offset);
        wr(CMD, TX);
        for (uint8_t byte : data) {
            wr(BYTE_BUF, byte);
            wr(CMD, TX);
        }
        wr(CMD, STOP);
        wr(INTR_STS, 0x7fff);
    }

    hwaddr block = 0x40;
    MemoryRegion ram;
    MemoryRegion* dram = nullptr;
    AddressSpace as;
    bool as_ready = false;
    uint8_t eeprom[SMBUS_EEPROM_SIZE] = {};
};

TEST_F(AspeedI2CTest, ByteModeTransfersAndInterrupts) {
    make("aspeed.i2c-ast2500");
    EXPECT_EQ(aspeed_i2c_get_bus(dev, 14), nullptr);
    wr(FUN_CTRL, 1);
    wr(INTR_CTRL, 0x7fff);

    // The start sends the address; the transmit bit of the same command is dropped.
    wr(BYTE_BUF, 0xa0);
    wr(CMD, M_START | TX);
    EXPECT_EQ(rd(INTR_STS), TX_ACK);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(0x00), 1u);
    EXPECT_EQ(state(), 8u);
    EXPECT_EQ(rd(CMD) & 0x10000, 0x10000u);  // the bus is busy
    wr(INTR_STS, TX_ACK);
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(read(0x00), 0u);
    wr(BYTE_BUF, 0x10);
    wr(CMD, TX);
    wr(BYTE_BUF, 0x5a);
    wr(CMD, TX | STOP);
    EXPECT_EQ(rd(INTR_STS), TX_ACK | NORMAL_STOP);
    EXPECT_EQ(state(), 0u);
    wr(INTR_STS, 0x7fff);

    // Read it back: the last byte is not acknowledged.
    write_bytes(0x10, {});
    wr(BYTE_BUF, 0xa1);
    wr(CMD, M_START | RX | LAST | STOP);
    EXPECT_EQ(rd(INTR_STS), TX_ACK | RX_DONE | NORMAL_STOP);
    EXPECT_EQ((rd(BYTE_BUF) >> 8) & 0xff, 0x5au);
    wr(INTR_STS, 0x7fff);

    // No target: the stop of the same command is not carried out.
    wr(BYTE_BUF, 0xb0);
    wr(CMD, M_START | STOP);
    EXPECT_EQ(rd(INTR_STS), TX_NAK);
    EXPECT_EQ(rd(CMD) & STOP, STOP);
    wr(INTR_STS, 0x7fff);

    // Status bits that the interrupt control does not enable are dropped at the next raise.
    wr(INTR_CTRL, TX_NAK);
    write_bytes(0x11, {0x01});
    EXPECT_EQ(rd(INTR_STS), 0u);

    log.start(LOGMASK_GUEST_ERRORS);
    wr(CMD, STOP);                           // no master phase
    EXPECT_EQ(rd(INTR_STS) & ABNORMAL, 0u);  // set, and dropped by the interrupt control
    wr(FUN_CTRL, 2);
    wr(CMD, M_START);
    EXPECT_EQ(rd(CMD) & M_START, 0u);
    EXPECT_EQ(read(0x10), 0xffffffffu);
    const std::string text = log.take();
    EXPECT_NE(text.find("aspeed_i2c_bus_handle_cmd: abnormal stop\n"), std::string::npos);
    EXPECT_NE(text.find("aspeed_i2c_bus_old_write: Master mode is not enabled\n"), std::string::npos);
    EXPECT_NE(text.find("aspeed_i2c_ctrl_read: Bad offset 0x10"), std::string::npos);
}

TEST_F(AspeedI2CTest, PoolModeNeedsTheSramAndBusesShareTheLine) {
    make("aspeed.i2c-ast2500");
    smbus_eeprom_init_one(aspeed_i2c_get_bus(dev, 7), 0x50, eeprom);
    wr(FUN_CTRL, 1);
    wr(INTR_CTRL, 0x7fff);
    // Bus 0's part of the pool is its first 16 bytes, at 0x200.
    write(0x200, 0x221120a0);
    wr(POOL_CTRL, 3 << 8);  // four bytes to send
    log.start(LOGMASK_GUEST_ERRORS);
    wr(CMD, M_START | TX | TXBUF | STOP);
    EXPECT_EQ(rd(INTR_STS), 0u);
    EXPECT_NE(log.take().find("aspeed_i2c_check_sram: SRAM is not enabled\n"), std::string::npos);
    write(0x0c, 1);
    wr(CMD, M_START | TX | TXBUF | STOP);
    EXPECT_EQ(rd(INTR_STS), TX_ACK | NORMAL_STOP);
    EXPECT_EQ(rd(CMD) & TXBUF, 0u);
    wr(INTR_STS, 0x7fff);
    EXPECT_EQ(read_byte(0x20), 0x11);
    EXPECT_EQ(read_byte(0x21), 0x22);

    // Bus 7 is at 0x300; while it is pending the shared line stays up when bus 0 is cleared.
    wr(BYTE_BUF, 0xa0);
    wr(CMD, M_START | STOP);
    block = 0x300;
    wr(FUN_CTRL, 1);
    wr(INTR_CTRL, 0x7fff);
    wr(BYTE_BUF, 0xa0);
    wr(CMD, M_START);
    EXPECT_EQ(read(0x00), 0x81u);
    block = 0x40;
    wr(INTR_STS, 0x7fff);
    EXPECT_EQ(read(0x00), 0x80u);
    EXPECT_EQ(levels[0], 1);
    block = 0x300;
    wr(INTR_STS, 0x7fff);
    EXPECT_EQ(levels[0], 0);

    save_reset_load();
    EXPECT_EQ(read(0x200), 0x221120a0u);
    block = 0x40;
    EXPECT_EQ(rd(POOL_CTRL), 3u << 8);
}

// The AST2400 places a bus's pool by the page in its function control and the byte offset in its pool control.
TEST_F(AspeedI2CTest, Ast2400PoolAtItsPageAndOffset) {
    make("aspeed.i2c-ast2400");
    wr(FUN_CTRL, 1 | 1u << 20);
    wr(INTR_CTRL, 0x7fff);
    write(0x800 + 0x100 + 4, 0x7740a0ffu);
    write(0x800 + 0x100 + 8, 0x00000088u);
    wr(POOL_CTRL, 3u << 8 | 5u << 2);
    wr(CMD, M_START | TX | TXBUF | STOP);
    EXPECT_EQ(rd(INTR_STS), TX_ACK | NORMAL_STOP);
    wr(INTR_STS, 0x7fff);
    EXPECT_EQ(read_byte(0x40), 0x77);
    EXPECT_EQ(read_byte(0x41), 0x88);
}

// A pool receive takes as many bytes as the size the driver programs (the size less one, from bit 16), and the
// device reports what it received from bit 24, a field that the guest's writes leave alone.
TEST_F(AspeedI2CTest, PoolReceiveOfTheSizeTheDriverAsksFor) {
    for (int i = 0; i < 16; i++) {
        eeprom[0x30 + i] = uint8_t(0xd0 + i);
    }
    make("aspeed.i2c-ast2500");
    write(0x0c, 1);  // the pool memory
    wr(FUN_CTRL, 1);
    wr(INTR_CTRL, 0x7fff);
    for (uint32_t n : {1u, 5u, 16u}) {
        SCOPED_TRACE(n);
        write(0x200, 0);
        write(0x204, 0);
        write(0x208, 0);
        write(0x20c, 0);
        write_bytes(0x30, {});
        wr(POOL_CTRL, (n - 1) << 16 | 0xff000000u);
        wr(BYTE_BUF, 0xa1);
        wr(CMD, M_START | RX | LAST | STOP | RXBUF);
        EXPECT_EQ(rd(INTR_STS), TX_ACK | RX_DONE | NORMAL_STOP);
        EXPECT_EQ(rd(CMD) & RXBUF, 0u);
        EXPECT_EQ(rd(POOL_CTRL), n << 24 | (n - 1) << 16);
        for (uint32_t i = 0; i < 16; i++) {
            const uint8_t want = i < n ? uint8_t(0xd0 + i) : 0;
            EXPECT_EQ(read(0x200 + (i & ~3u)) >> (8 * (i & 3)) & 0xff, want) << i;
        }
        wr(INTR_STS, 0x7fff);
    }
}

// A pool transmit sends as many bytes as the count the driver programs (the count less one, from bit 8), the
// address being the first of them.
TEST_F(AspeedI2CTest, PoolTransmitOfTheCountTheDriverAsksFor) {
    for (uint8_t& byte : eeprom) {
        byte = 0xee;
    }
    make("aspeed.i2c-ast2600");  // the old layout, with 32 bytes of the pool for each bus, at 0xc00
    block = 0x80;
    wr(FUN_CTRL, 1);
    wr(INTR_CTRL, 0x7fff);
    for (uint32_t n : {1u, 4u, 32u}) {
        SCOPED_TRACE(n);
        const uint8_t offset = n == 32 ? 0x80 : uint8_t(0x10 * n);
        uint8_t bytes[32] = {0xa0, offset};
        for (uint32_t i = 2; i < 32; i++) {
            bytes[i] = uint8_t(n + i);
        }
        for (uint32_t i = 0; i < 32; i += 4) {
            write(0xc00 + i, uint32_t(bytes[i]) | uint32_t(bytes[i + 1]) << 8 | uint32_t(bytes[i + 2]) << 16 |
                                 uint32_t(bytes[i + 3]) << 24);
        }
        wr(POOL_CTRL, (n - 1) << 8);
        wr(CMD, M_START | TX | TXBUF | STOP);
        EXPECT_EQ(rd(INTR_STS), TX_ACK | NORMAL_STOP);
        EXPECT_EQ(rd(CMD) & TX, 0u);
        EXPECT_EQ(state(), 0u);
        wr(INTR_STS, 0x7fff);
        // The target took the bytes after its address and its offset, and nothing more.
        for (uint32_t i = 2; i < 34; i++) {
            EXPECT_EQ(read_byte(uint8_t(offset + i - 2)), i < n ? bytes[i] : 0xee) << i;
        }
    }
}

TEST_F(AspeedI2CTest, NewLayoutDmaReceive) {
    for (int i = 0; i < 4; i++) {
        eeprom[0x40 + i] = uint8_t(0xc0 + i);
    }
    make("aspeed.i2c-ast2600");
    block = 0x80;
    int bus_level = 0;
    IRQ* line = zova_allocate_irq([&](int, int l) { bus_level = l; }, 0);
    sysbus_connect_irq(aspeed_i2c_bus_device(dev, 0), 0, line);
    write(0x0c, 0x4);  // the new layout
    wr(0x00, 1);
    wr(0x10, 0x7f);
    wr(0x08, 0xa0);
    wr(0x18, M_START | TX);
    wr(0x08, 0x40);
    wr(0x18, TX);
    EXPECT_EQ(bus_level, 1);
    wr(0x14, 0x7f);
    EXPECT_EQ(bus_level, 0);

    wr(0x1c, 3u << 16);  // four bytes to receive
    wr(0x34, 0x100);
    EXPECT_EQ(rd(0x50), 0x100u);
    EXPECT_EQ(rd(0x54), 4u);
    wr(0x08, 0xa1);
    wr(0x18, M_START | RX | LAST | STOP | 0x200);
    EXPECT_EQ(rd(0x14) & (RX_DONE | NORMAL_STOP), RX_DONE | NORMAL_STOP);
    EXPECT_EQ(rd(0x48) >> 16, 4u);
    EXPECT_EQ(rd(0x54), 0u);
    EXPECT_EQ(rd(0x18) & 0x200, 0u);
    const uint8_t* got = memory_region_get_ram_ptr(dram) + 0x100;
    EXPECT_EQ(got[0], 0xc0);
    EXPECT_EQ(got[3], 0xc3);
    zova_free_irq(line);
}

TEST_F(AspeedI2CTest, OldLayoutTarget) {
    make("aspeed.i2c-ast2500");
    block = 0x80;  // bus 1 is the target, bus 0 the master
    wr(DEV_ADDR, 0x42);
    wr(FUN_CTRL, 2);
    wr(INTR_CTRL, 0x7fff);
    I2CBus* bus = aspeed_i2c_get_bus(dev, 1);
    ASSERT_EQ(i2c_start_send_async(bus, 0x42), 0);
    EXPECT_EQ(rd(INTR_STS), ADDR_MATCH | RX_DONE);
    EXPECT_EQ((rd(BYTE_BUF) >> 8) & 0xff, 0x84u);
    EXPECT_EQ(state(), 6u);
    i2c_send_async(bus, 0x99);
    EXPECT_EQ((rd(BYTE_BUF) >> 8) & 0xff, 0x99u);
    wr(INTR_STS, 0x7fff);  // read: the byte is acknowledged
    i2c_end_transfer(bus);
    EXPECT_EQ(rd(INTR_STS) & NORMAL_STOP, NORMAL_STOP);
    EXPECT_EQ(state(), 0u);
}

// The buses are the controller's own: when it goes, they go with it, with their saved state and the devices on
// them, and a later save no longer holds them.
TEST_F(AspeedI2CTest, TheControllerTakesItsBusesAndTheirDevicesWithIt) {
    make("aspeed.i2c-ast2500");
    ASSERT_NE(savevm_find_entry("i2c_bus", 0), nullptr);
    ASSERT_NE(savevm_find_entry("i2c_bus", 13), nullptr);
    ASSERT_NE(savevm_find_entry("smbus-eeprom", 0), nullptr);
    drop();
    EXPECT_EQ(savevm_find_entry("i2c_bus", 0), nullptr);
    EXPECT_EQ(savevm_find_entry("i2c_bus", 13), nullptr);
    EXPECT_EQ(savevm_find_entry("smbus-eeprom", 0), nullptr);
}

}  // namespace
}  // namespace zova
