// The small OMAP blocks that are plain records: the wrong-width accessors, the L4 target agents, the SDRAM
// controller, the die identification, the UART's extension window, and the trace port against a character
// device that takes nothing.

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "host/audio/audio.h"
#include "host/chardev/char.h"
#include "host/chardev/char_prop.h"
#include "hw/arm/omap.h"
#include "hw/audio/omap_eac.h"
#include "hw/char/omap_sti.h"
#include "hw/char/omap_uart.h"
#include "hw/misc/omap_clk.h"
#include "hw/misc/omap_l4.h"
#include "machine/device/irq.h"
#include "schema/char.h"
#include "tests/unit/hw/dma/dma_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

constexpr hwaddr L4_BASE = 0x48000000;

constexpr OmapL4Region regions[] = {
    {0x6a000, 0x1000, 32}, {0x6b000, 0x1000, 32},  // a UART and its agent
    {0x0a000, 0x1000, 32}, {0x0b000, 0x1000, 32},  // the TAP and its agent
    {0x90000, 0x1000, 8},  {0x91000, 0x1000, 32},  // the EAC and its agent
    {0x68000, 0x1000, 32}, {0x69000, 0x1000, 32},  // the STI and its agent
};
constexpr OmapL4Agent agents[] = {{5, 0, 2, 1}, {9, 2, 2, 1}, {32, 4, 2, 1}, {18, 6, 2, 1}};

class OmapBlocksTest : public SocDmaTest {
protected:
    OmapBlocksTest() {
        memory_region_attach_subregion(get_system_memory_root(), 0, &ram_region);
        mpu.mpu_model = omap2420;
        omap_clk_tree_init(&mpu);
        l4 = omap_l4_create(get_system_memory_root(), L4_BASE, 4);
    }
    ~OmapBlocksTest() override {
        for (MemoryRegion* mr : mapped) {
            memory_region_del_subregion(get_system_memory_root(), mr);
        }
        l4.reset();
        memory_region_del_subregion(get_system_memory_root(), &ram_region);
        // The audio state that an audio controller made outlives it, with its saved state.
        audio_cleanup_all();
    }
    /// A UART's core is a device of the machine's own, which outlives the block with the null chardev made for it:
    /// both go, and with them the core's saved state and the chardev's name, which a later case takes again. The
    /// core mapped itself in system memory, whose views hold it until a grace period has passed.
    static void release_uart_core(OmapUartState* uart, const char* label) {
        memory_region_del_subregion(get_system_memory_root(), sysbus_mmio_get_region(uart->serial, 0));
        object_unparent(uart->serial);
        rcu_drain_callbacks();
        zmp_chardev_remove(label, &error_abort);
    }
    uint32_t io_read(MemoryRegion* m, hwaddr offset, unsigned size) {
        uint64_t value = 0;
        memory_region_io_read(m, offset, &value, size_memop(size), MEMTXATTRS_UNSPECIFIED);
        return uint32_t(value);
    }
    void io_write(MemoryRegion* m, hwaddr offset, uint32_t value, unsigned size) {
        memory_region_io_write(m, offset, value, size_memop(size), MEMTXATTRS_UNSPECIFIED);
    }
    OmapTargetAgent* agent(int id) {
        OmapTargetAgent* ta = omap_l4ta_get(l4.get(), regions, agents, id);
        mapped.push_back(&ta->iomem);
        return ta;
    }

    OmapMpuState mpu;
    OmapL4Ptr l4;
    std::vector<MemoryRegion*> mapped;
};

// A wrong-width access is the guest's mistake: it is logged, reads 0 and writes nothing, and never reaches the
// memory that lies at the register's offset from address 0.
TEST_F(OmapBlocksTest, WrongWidthAccessesAreLoggedAndGoNowhere) {
    poke32(0x10, 0xddccbbaa);
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(omap_badwidth_read16(nullptr, 0x10), 0u);
    EXPECT_EQ(omap_badwidth_read8(nullptr, 0x13), 0u);
    EXPECT_EQ(omap_badwidth_read32(nullptr, 0x10), 0u);
    poke32(0x8, 0xffffffff);
    omap_badwidth_write32(nullptr, 0x8, 0x34);
    omap_badwidth_write8(nullptr, 0x8, 0x1ff);
    omap_badwidth_write16(nullptr, 0xa, 0xbeef);
    EXPECT_EQ(peek32(0x8), 0xffffffffu);
    EXPECT_EQ(peek32(0x10), 0xddccbbaau);
    const std::string text = log.take();
    EXPECT_NE(text.find("omap_badwidth_read16: 16-bit register 0x000010\n"), std::string::npos);
    EXPECT_NE(text.find("omap_badwidth_write32: 32-bit register 0x000008\n"), std::string::npos);

    // With guest errors off nothing is logged, and still nothing is written.
    log.start(0);
    omap_badwidth_write16(nullptr, 0x8, 0x1234);
    EXPECT_EQ(log.take(), "");
    EXPECT_EQ(peek32(0x8), 0xffffffffu);
}

TEST_F(OmapBlocksTest, TargetAgentSdrcAndTap) {
    OmapTargetAgent* ta = agent(9);
    EXPECT_EQ(omap_l4_attach(ta, 0, nullptr), L4_BASE + 0xa000);
    EXPECT_EQ(omap_l4ta_region_size(ta, 1), 0x1000u);
    EXPECT_EQ(io_read(&ta->iomem, 0x00, 2), 0x5641u);
    EXPECT_EQ(io_read(&ta->iomem, 0x20, 2), 0x200u);
    ta->status = 1;
    io_write(&ta->iomem, 0x20, 0x01000701, 4);
    EXPECT_EQ(ta->control, 0x01000700u);
    EXPECT_EQ(ta->status, 0u);
    poke32(0x20, 0x5555aaaa);
    EXPECT_EQ(io_read(&ta->iomem, 0x20, 4), 0u);  // a 32-bit read is of the wrong width, and reads nothing
    io_write(&ta->iomem, 0x20, 0, 2);
    EXPECT_EQ(ta->control, 0x01000700u);

    omap_tap_create(ta, &mpu);
    mapped.push_back(&mpu.tap);
    EXPECT_EQ(io_read(&mpu.tap, 0x204, 4), 0x5b5d902fu);
    EXPECT_EQ(io_read(&mpu.tap, 0x208, 4), 0x000254f0u);
    EXPECT_EQ(io_read(&mpu.tap, 0x218, 4), 0x5a4f5641u);
    mpu.mpu_model = omap310;
    EXPECT_DEATH(io_read(&mpu.tap, 0x204, 4), "omap_tap_read: Bad mpu model");
    mpu.mpu_model = omap2420;

    OmapSdrcPtr sdrc_owner = omap_sdrc_create(get_system_memory_root(), 0x68009000);
    OmapSdrc* sdrc = sdrc_owner.get();
    log.start(LOGMASK_GUEST_ERRORS);
    io_write(&sdrc->iomem, 0x10, 0x10, 4);
    EXPECT_EQ(io_read(&sdrc->iomem, 0x10, 4), 0x10u);
    io_write(&sdrc->iomem, 0x10, 0, 4);
    EXPECT_EQ(log.take(), "omap_sdrc_write: bad SDRAM idle mode 0\n");
    EXPECT_EQ(io_read(&sdrc->iomem, 0x10, 4), 0u);
    omap_sdrc_regs_reset(sdrc);
    EXPECT_EQ(io_read(&sdrc->iomem, 0x10, 4), 0x10u);

    log.start(LOGMASK_GUEST_ERRORS);
    io_write(&ta->iomem, 0x28, 0, 4);
    io_read(&sdrc->iomem, 0x3c, 4);
    io_write(&mpu.tap, 0x204, 0, 4);
    const std::string text = log.take();
    EXPECT_NE(text.find("omap_l4ta_write: Read-only register 0x000028\n"), std::string::npos);
    EXPECT_NE(text.find("omap_sdrc_read: Bad register 0x00003c\n"), std::string::npos);
    EXPECT_NE(text.find("omap_tap_write: Bad register 0x000204\n"), std::string::npos);

    EXPECT_EXIT(omap_l4ta_get(l4.get(), regions, agents, 7), testing::ExitedWithCode(255),
                "omap_l4ta_get: bad target agent \\(7\\)");
    EXPECT_EXIT(omap_l4_attach(ta, 2, nullptr), testing::ExitedWithCode(255), "omap_l4_attach: bad io region \\(2\\)");
}

// Every word of the SDRAM controller and of a target agent: as found, after writing zeros, after writing ones;
// the words that read other than 0 are listed, and what it all logged, which tells the good offsets from the bad,
// is a digest taken from the blocks before their registers became maps.
TEST_F(OmapBlocksTest, SdrcAndTargetAgentEveryRegister) {
    OmapTargetAgent* ta = agent(9);
    OmapSdrcPtr sdrc_owner = omap_sdrc_create(get_system_memory_root(), 0x68009000);
    OmapSdrc* sdrc = sdrc_owner.get();
    log.start(LOGMASK_GUEST_ERRORS);
    std::string values;
    char line[64];
    for (hwaddr offset = 0; offset < 0xe0; offset += 4) {
        const uint32_t found = io_read(&sdrc->iomem, offset, 4);
        io_write(&sdrc->iomem, offset, 0, 4);
        const uint32_t zeros = io_read(&sdrc->iomem, offset, 4);
        io_write(&sdrc->iomem, offset, 0xffffffff, 4);
        const uint32_t ones = io_read(&sdrc->iomem, offset, 4);
        if (found | zeros | ones) {
            snprintf(line, sizeof(line), "%02lx %x %x %x\n", uint64_t(offset), found, zeros, ones);
            values += line;
        }
    }
    for (hwaddr offset = 0; offset < 0x30; offset += 4) {
        const uint32_t found = io_read(&ta->iomem, offset, 2);
        io_write(&ta->iomem, offset, 0, 4);
        const uint32_t zeros = io_read(&ta->iomem, offset, 2);
        io_write(&ta->iomem, offset, 0xfffffffe, 4);
        const uint32_t ones = io_read(&ta->iomem, offset, 2);
        if (found | zeros | ones) {
            snprintf(line, sizeof(line), "%02lx %x %x %x\n", uint64_t(offset), found, zeros, ones);
            values += line;
        }
    }
    const std::string text = log.take();
    uint64_t digest = 0xcbf29ce484222325;
    for (unsigned char c : text) {
        digest = (digest ^ c) * 0x100000001b3;
    }
    EXPECT_EQ(values, "00 20 20 20\n10 10 0 18\n14 1 1 1\n00 5641 5641 5641\n20 200 0 700\n");
    EXPECT_EQ(digest, 0x8ac61efc54dd331au);
}

// Every word of the start of the TAP's region on each chip that has one, and every half-word, which is of the
// wrong width; the digests were taken from the block before its registers became a map.
TEST_F(OmapBlocksTest, TapEveryRegister) {
    omap_tap_create(agent(9), &mpu);
    mapped.push_back(&mpu.tap);
    const auto sweep = [this](unsigned access) {
        return register_sweep_digest(register_sweep_transcript({
            .size = 0x400,
            .step = access,
            .access = access,
            .read = [this](hwaddr offset, unsigned size) { return io_read(&mpu.tap, offset, size); },
            .write = [this](hwaddr offset, uint32_t value, unsigned size) { io_write(&mpu.tap, offset, value, size); },
            .reset = [] {},
        }));
    };
    struct Chip {
        OmapMpuModel model;
        uint64_t words;
    };
    for (const Chip& chip :
         {Chip{omap2420, 0xf802b61ddef06ebb}, Chip{omap2422, 0xd69ec0fdd36b202f}, Chip{omap2423, 0xdaf4cfdaedd68ec7},
          Chip{omap3430, 0x47e4898b0452c587}, Chip{omap3530, 0x35aefc84ef190daf}}) {
        mpu.mpu_model = chip.model;
        EXPECT_EQ(sweep(4), chip.words) << chip.model;
    }
    EXPECT_EQ(sweep(2), 0x485efa5b8a7ee7e5u);
}

// Every word of the trace port's registers: as found, after writing zeros, after writing ones, with the
// interrupt's level; the words that read other than 0 are listed, and what it all logged is a digest taken from
// the port before its registers became a map.
TEST_F(OmapBlocksTest, TracePortEveryRegister) {
    int level = 0;
    IRQ* irq = zova_allocate_irq([&level](int, int l) { level = l; }, 0);
    OmapTargetAgent* ta = agent(18);
    OmapStiPtr sti = omap_sti_init(ta, get_system_memory_root(), 0x54000000, irq, nullptr, nullptr);
    const hwaddr base = omap_l4ta_region_base(ta, 0);
    auto r32 = [&](hwaddr offset) {
        uint32_t v = 0;
        system_memory_read(base + offset, std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), 4));
        return v;
    };
    auto w32 = [&](hwaddr offset, uint32_t v) {
        system_memory_write(base + offset, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&v), 4));
    };
    log.start(LOGMASK_GUEST_ERRORS);
    std::string values;
    char line[64];
    for (hwaddr offset = 0; offset < 0x40; offset += 4) {
        const uint32_t found = r32(offset);
        w32(offset, 0);
        const uint32_t zeros = r32(offset);
        w32(offset, offset == 0x10 ? 0xfffffffd : 0xffffffff);  // all but the soft reset
        const uint32_t ones = r32(offset);
        if (found | zeros | ones | uint32_t(level)) {
            snprintf(line, sizeof(line), "%02lx %x %x %x %d\n", uint64_t(offset), found, zeros, ones, level);
            values += line;
        }
    }
    w32(0x10, 2);  // the soft reset
    snprintf(line, sizeof(line), "%x %x %x %d\n", r32(0x10), r32(0x1c), r32(0x2c), level);
    values += line;
    const std::string text = log.take();
    uint64_t digest = 0xcbf29ce484222325;
    for (unsigned char c : text) {
        digest = (digest ^ c) * 0x100000001b3;
    }
    EXPECT_EQ(values, "00 10 10 10 0\n10 0 0 fc 0\n1c 0 0 ffff 0\n2c 0 0 ff 0\n30 0 0 ff 0\n2 0 0 0\n");
    EXPECT_EQ(digest, 0x93c678137404bf93u);
    sti.reset();
    zova_free_irq(irq);
}

TEST_F(OmapBlocksTest, UartExtensionWindow) {
    OmapTargetAgent* ta = agent(5);
    OmapUartPtr uart_owner =
        omap2_uart_init(get_system_memory_root(), ta, nullptr, omap_findclk(&mpu, "uart1_fclk"),
                        omap_findclk(&mpu, "uart1_iclk"), nullptr, nullptr, "omap-test-uart", nullptr);
    OmapUartState* uart = uart_owner.get();
    EXPECT_EQ(uart->base, L4_BASE + 0x6a000);
    EXPECT_EQ(uart->serial->serial.baudbase, 3000000u);
    omap_uart_reset(uart);
    MemoryRegion* w = &uart->iomem;
    EXPECT_EQ(io_read(w, 0x5c, 1), 0x3fu);
    EXPECT_EQ(io_read(w, 0x50, 1), 0x30u);
    EXPECT_EQ(io_read(w, 0x58, 2), 1u);
    io_write(w, 0x20, 0xff, 1);
    io_write(w, 0x5c, 0x12, 1);
    io_write(w, 0x60, 0x7, 1);
    io_write(w, 0x4c, 0x3, 1);
    EXPECT_EQ(io_read(w, 0x20, 1), 0x7fu);
    EXPECT_EQ(io_read(w, 0x4c, 1), 1u);
    io_write(w, 0x54, 0xff, 1);  // soft reset
    EXPECT_EQ(io_read(w, 0x5c, 1), 0x3fu);
    EXPECT_EQ(io_read(w, 0x60, 1), 0x69u);
    EXPECT_EQ(io_read(w, 0x54, 1), 0u);
    EXPECT_EQ(io_read(w, 0x20, 1), 0x7fu);  // mode registers keep their values

    poke32(0x5c, 0xa5);
    EXPECT_EQ(io_read(w, 0x5c, 4), 0u);  // forwarded to the byte-wide bad-width reader, which reads nothing
    log.start(LOGMASK_GUEST_ERRORS);
    io_write(w, 0x50, 0, 1);
    io_read(w, 0x64, 1);
    io_read(w, 0x5c, 4);
    const std::string text = log.take();
    EXPECT_NE(text.find("omap_uart_write: Read-only register 0x000050\n"), std::string::npos);
    EXPECT_NE(text.find("omap_uart_read: Bad register 0x000064\n"), std::string::npos);
    EXPECT_NE(text.find("omap_badwidth_read8: 8-bit register 0x00005c\n"), std::string::npos);
    release_uart_core(uart, "omap-test-uart");
}

// Every byte, half-word and word of the UART's extension window; the digests were taken from the window before
// its registers became a map.
TEST_F(OmapBlocksTest, UartExtensionWindowEveryRegister) {
    OmapUartPtr uart = omap2_uart_init(get_system_memory_root(), agent(5), nullptr, omap_findclk(&mpu, "uart1_fclk"),
                                       omap_findclk(&mpu, "uart1_iclk"), nullptr, nullptr, "omap-test-uart", nullptr);
    omap_uart_reset(uart.get());
    for (const auto& [access, expected] :
         {std::pair{1u, 0x34b790b18a7f16f1u}, std::pair{2u, 0xe82a5bf49a4dabfcu}, std::pair{4u, 0xa6629e362ac9854du}}) {
        const std::string text = register_sweep_transcript({
            .size = 0x100,
            .step = access,
            .access = access,
            .region = &uart->iomem,
            .reset = [&] { omap_uart_reset(uart.get()); },
        });
        EXPECT_EQ(register_sweep_digest(text), expected) << access;
    }
    release_uart_core(uart.get(), "omap-test-uart");
}

TEST_F(OmapBlocksTest, AudioControllerAndTracePort) {
    IRQ* irq = zova_allocate_irq([](int, int) {}, 0);
    IRQ* drq[2] = {nullptr, nullptr};
    int eac_level = 0;
    IRQ* eac_irq = zova_allocate_irq([&eac_level](int, int l) { eac_level = l; }, 0);
    OmapEacPtr controller = omap_eac_init(agent(32), eac_irq, drq, nullptr, nullptr);
    const hwaddr eac = L4_BASE + 0x90000;
    auto r16 = [](hwaddr a) {
        uint16_t v = 0;
        system_memory_read(a, std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), 2));
        return v;
    };
    auto w16 = [](hwaddr a, uint16_t v) {
        system_memory_write(a, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&v), 2));
    };
    EXPECT_EQ(r16(eac + 0x100), 0x10u);
    EXPECT_EQ(r16(eac + 0x10) & 0xa0, 0u);
    EXPECT_EQ(r16(eac + 0x94), 0xceu);
    w16(eac + 0xc0, 0x4000);  // the interrupt follows bit 14 from the next update
    EXPECT_EQ(eac_level, 0);
    w16(eac + 0x10, 0);
    EXPECT_EQ(eac_level, 1);
    for (int i = 0; i < 1025; i++) {
        w16(eac + 0xb4, uint16_t(i));
    }
    w16(eac + 0x104, 2);  // soft reset
    EXPECT_EQ(eac_level, 0);
    EXPECT_EQ(r16(eac + 0xbc), 0x0649u);

    const std::string path = testing::TempDir() + "sti." + std::to_string(getpid());
    Chardev* chr = zova_chr_new("omap-test-sti", ("file:" + path).c_str(), nullptr);
    ASSERT_NE(chr, nullptr);
    OmapStiPtr sti = omap_sti_init(agent(18), get_system_memory_root(), 0x54000000, irq, nullptr, chr);
    ASSERT_NE(sti, nullptr);
    for (uint8_t b : {uint8_t(0xc0), uint8_t('h'), uint8_t('i'), uint8_t(0)}) {
        system_memory_write(0x54000000, std::span<const uint8_t>(&b, 1));
    }
    const uint8_t any = 'x';
    system_memory_write(0x54000000 + 253 * 64, std::span<const uint8_t>(&any, 1));
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "hi\n\r");
    unlink(path.c_str());

    // Released, the controllers leave the bus.
    sti.reset();
    zmp_chardev_remove("omap-test-sti", &error_abort);
    controller.reset();
    for (const MemoryRegion* mr : get_system_memory_root()->subregions) {
        EXPECT_NE(mr->name, "omap.eac");
        EXPECT_NE(mr->name, "omap.sti.fifo");
    }
    zova_free_irq(irq);
    zova_free_irq(eac_irq);
}

// Every half-word of the audio controller's registers, and every word, which is of the wrong width, with the
// interrupt's level after each sweep; the reset is the soft reset. The digests were taken from the controller
// before its registers became a map.
TEST_F(OmapBlocksTest, AudioControllerEveryRegister) {
    int level = 0;
    IRQ* irq = zova_allocate_irq([&level](int, int l) { level = l; }, 0);
    IRQ* drq[2] = {nullptr, nullptr};
    OmapEacPtr controller = omap_eac_init(agent(32), irq, drq, nullptr, nullptr);
    const hwaddr eac = L4_BASE + 0x90000;
    const auto read = [eac](hwaddr offset, unsigned size) {
        uint32_t v = 0;
        system_memory_read(eac + offset, std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), size));
        return v;
    };
    const auto write = [eac](hwaddr offset, uint32_t v, unsigned size) {
        system_memory_write(eac + offset, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&v), size));
    };
    for (const auto& [access, expected] : {std::pair{2u, 0xd6a57fac5a9c0c43u}, std::pair{4u, 0x055654673e35348fu}}) {
        std::string text = register_sweep_transcript({
            .size = 0x200,
            .step = access,
            .access = access,
            .read = read,
            .write = write,
            .reset = [&] { write(0x104, 2, 2); },
        });
        text += std::to_string(level);
        EXPECT_EQ(register_sweep_digest(text), expected) << access;
    }
    controller.reset();
    zova_free_irq(irq);
}

// The trace port has no status a driver could wait on: bytes that the character device cannot take wait in a
// buffer of the port's own and go out when it has room; once that is full, later bytes are lost and logged. The
// write never waits for the device.
TEST_F(OmapBlocksTest, TracePortThatCannotWriteHoldsWhatItCanAndDropsTheRest) {
    char dir[32] = "/tmp/omap-sti-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string base = std::string(dir) + "/p";
    ASSERT_EQ(mkfifo((base + ".in").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((base + ".out").c_str(), 0600), 0);
    const int out = open((base + ".out").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(out, 0);
    char block[4096] = {};
    while (::write(out, block, sizeof block) > 0) {
    }
    ChardevHostdev pipe;
    pipe.device = base;
    const char* id = "omap-test-sti-pipe";
    zmp_chardev_add(id, {.type = CHARDEV_BACKEND_KIND_PIPE, .u = pipe}, &error_abort);
    IRQ* irq = zova_allocate_irq([](int, int) {}, 0);
    OmapStiPtr sti = omap_sti_init(agent(18), get_system_memory_root(), 0x54000000, irq, nullptr, zova_chr_find(id));
    ASSERT_NE(sti, nullptr);
    log.start(LOGMASK_GUEST_ERRORS);
    std::string written;
    for (int i = 0; i < 300; i++) {
        const uint8_t b = uint8_t('a' + i % 26);
        system_memory_write(0x54000000, std::span<const uint8_t>(&b, 1));
        written += char(b);
    }
    const std::string text = log.take();
    EXPECT_NE(text.find("omap_sti_fifo_write: output buffer full, character 0x"), std::string::npos);
    EXPECT_NE(text.find("(44 in all)"), std::string::npos);
    // The device takes bytes again: what waited arrives, in order, and nothing of what was lost.
    while (::read(out, block, sizeof block) > 0) {
    }
    std::string received;
    for (int i = 0; i < 1000 && received.size() < 256; i++) {
        g_main_context_iteration(nullptr, false);
        const ssize_t n = ::read(out, block, sizeof block);
        if (n > 0) {
            received.append(block, size_t(n));
        }
    }
    EXPECT_EQ(received, written.substr(0, 256));
    sti.reset();
    zmp_chardev_remove(id, &error_abort);
    close(out);
    unlink((base + ".in").c_str());
    unlink((base + ".out").c_str());
    rmdir(dir);
    zova_free_irq(irq);
}

}  // namespace
}  // namespace zova
