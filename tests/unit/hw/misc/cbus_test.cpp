// CBUS driven bit by bit as the SoC's GPIO lines would: reads and writes of Retu and Tahvo registers, edges
// that shift nothing, a transfer cut short, the watchdog and the power key.

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hw/misc/cbus.h"
#include "machine/device/irq.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/util/log_capture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

class CbusTest : public MainLoopTest {
protected:
    CbusTest() {
        lines = zova_allocate_irqs([this](int n, int l) { level[n] = l; }, 3);
        bus = cbus_create(lines[0]);
        retu = retu_create(lines[1], 0);
        tahvo = tahvo_create(lines[2], 1);
        cbus_add_slave(bus, retu);
        cbus_add_slave(bus, tahvo);
    }
    ~CbusTest() override {
        tahvo_free(tahvo);
        retu_free(retu);
        cbus_free(bus);
        zova_free_irqs(&lines);
    }
    void clock_bit(int bit) {
        zova_set_irq(bus->dat, bit);
        zova_set_irq(bus->clk, 1);
        zova_set_irq(bus->clk, 0);
    }
    void address(int addr, int rw, int reg) {
        zova_set_irq(bus->sel, 0);
        const int word = (addr << 6) | (rw << 5) | reg;
        for (int i = 8; i >= 0; i--) {
            clock_bit((word >> i) & 1);
        }
    }
    uint16_t read(int addr, int reg) {
        address(addr, 1, reg);
        uint16_t value = 0;
        for (int i = 15; i >= 0; i--) {
            zova_set_irq(bus->clk, 1);
            value |= uint16_t(level[0] << i);
            zova_set_irq(bus->clk, 0);
        }
        zova_set_irq(bus->sel, 1);
        return value;
    }
    void write(int addr, int reg, uint16_t value) {
        address(addr, 0, reg);
        for (int i = 15; i >= 0; i--) {
            clock_bit((value >> i) & 1);
        }
        zova_set_irq(bus->sel, 1);
    }
    std::vector<IRQ*> lines;  // data back to the SoC, Retu's and Tahvo's interrupts
    int level[3] = {};
    CBus* bus = nullptr;
    CBusSlave* retu = nullptr;
    CBusSlave* tahvo = nullptr;
};

TEST_F(CbusTest, RetuAndTahvoRegisters) {
    EXPECT_EQ(read(1, 0x00), 0x0215u);
    EXPECT_EQ(read(2, 0x00), 0x0b21u);
    write(1, 0x08, 5 << 10);
    EXPECT_EQ(read(1, 0x08), 0x17ffu);
    EXPECT_EQ(read(1, 0x01) & 0x100, 0x100u);  // conversion done
    write(1, 0x02, uint16_t(~0x100));
    EXPECT_EQ(level[1], 0x100);
    write(1, 0x01, 0x100);  // acknowledged by writing it
    EXPECT_EQ(level[1], 0);

    // Edges with select high, and falling edges, shift nothing.
    zova_set_irq(bus->dat, 1);
    zova_set_irq(bus->clk, 1);
    zova_set_irq(bus->clk, 0);
    EXPECT_EQ(read(1, 0x06), 1u);

    LogCapture log(LOGMASK_UNIMP);
    write(2, 0x05, 0x40);
    write(2, 0x05, 0x40);
    EXPECT_EQ(log.take(), "tahvo_write: LCD backlight now at 64 / 127\n");

    // A transfer cut short after its address restarts the bit count in the value cycle.
    address(1, 0, 0x06);
    clock_bit(1);
    zova_set_irq(bus->sel, 1);
    zova_set_irq(bus->sel, 0);
    for (int i = 8; i >= 0; i--) {  // the nine bits the restart counts end the value cycle
        clock_bit(0);
    }
    zova_set_irq(bus->sel, 1);
    EXPECT_EQ(read(1, 0x06), 0u);  // and wrote them

    retu_power_key(retu, 1);
    EXPECT_EQ(read(1, 0x16) & 0x20, 0u);
    EXPECT_EQ(read(1, 0x01) & 1, 1u);

    write(1, 0x0d, 0);
    write(1, 0x17, 0);  // the watchdog off: nothing
    EXPECT_EQ(pending_shutdown_get(), SHUTDOWN_CAUSE_NONE);
    EXPECT_EXIT(
        {
            write(1, 0x0d, 2);
            write(1, 0x17, 0);
            exit(pending_shutdown_get() == SHUTDOWN_CAUSE_GUEST_SHUTDOWN ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// What a sweep of zeros and ones cannot tell apart: the interrupt status words toggle the bits written, and each
// of Retu's AFC, anti-flicker and calibration registers stores into the first common control register.
TEST_F(CbusTest, WritesThatToggleOrReachAnotherRegister) {
    for (int addr : {1, 2}) {
        SCOPED_TRACE(addr);
        write(addr, 0x01, 0x0005);
        write(addr, 0x01, 0x0003);
        EXPECT_EQ(read(addr, 0x01), 0x0006u);
    }
    for (int reg : {0x0a, 0x0b, 0x0c}) {
        SCOPED_TRACE(reg);
        write(1, 0x0d, 0);
        write(1, reg, uint16_t(0x1230 + reg));
        EXPECT_EQ(read(1, reg), 0u);
        EXPECT_EQ(read(1, 0x0d), uint16_t(0x1230 + reg));
    }
}

// Every register of both chips through the bus, as found, after zeros and after ones, each read with the
// chip's interrupt line; the chips have no reset, so the second pass reads them as the first left them. The
// watchdog's shutdown request ends the transcript, so the sweep runs in a process of its own.
TEST_F(CbusTest, EveryRegister) {
    struct Case {
        int addr;
        int line;
        uint64_t digest;
    };
    const Case cases[] = {{1, 1, 0x7bf4ff1254d3ea9dull}, {2, 2, 0x83981866c45ced50ull}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        EXPECT_EXIT(
            {
                std::string text = register_sweep_transcript({
                    .size = 32,
                    .step = 1,
                    .access = 2,
                    .read = [&](hwaddr reg,
                                unsigned) { return read(c.addr, int(reg)) | uint64_t(level[c.line] != 0) << 16; },
                    .write = [&](hwaddr reg, uint64_t value, unsigned) { write(c.addr, int(reg), uint16_t(value)); },
                    .reset = [] {},
                });
                text += "shutdown " + std::to_string(int(pending_shutdown_get())) + "\n";
                const uint64_t digest = register_sweep_digest(text);
                fprintf(stderr, "digest %#" PRIx64 "\n", digest);
                exit(digest == c.digest ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace zova
