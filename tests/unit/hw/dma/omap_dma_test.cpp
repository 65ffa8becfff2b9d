// The OMAP system DMA and the SoC DMA engine under it: a block copy through guest memory and through the RAM
// fast path, a long block moved over several turns, the OMAP 3.1 channel pairs, synchronised requests with event drops,
// auto-init waiting for the end of programming, the OMAP2 interrupt status, and the engine's port map and pacing.

#include <vector>

#include "hw/arm/omap.h"
#include "hw/dma/omap_dma.h"
#include "hw/dma/soc_dma.h"
#include "hw/misc/omap_clk.h"
#include "machine/device/irq.h"
#include "tests/unit/hw/dma/dma_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

constexpr hwaddr CSDP = 0x00, CCR = 0x02, CICR = 0x04, CSR = 0x06, CSSA_L = 0x08, CSSA_U = 0x0a, CDSA_L = 0x0c,
                 CDSA_U = 0x0e, CEN = 0x10, CFN = 0x12;
constexpr uint32_t BASE = 0x10000000;
hwaddr ch(int n, hwaddr reg) { return 0x40 * hwaddr(n) + reg; }

class OmapDmaTest : public SocDmaTest {
protected:
    OmapDmaTest() {
        memory_region_attach_subregion(get_system_memory_root(), BASE, &ram_region);
        mpu.mpu_model = omap310;
        omap_clk_tree_init(&mpu);
        // As many as the largest model has channel lines; the LCD channel takes line 6 of the smaller ones.
        lines = zova_allocate_irqs([this](int n, int l) { level[size_t(n)] = l; }, 16);
    }
    ~OmapDmaTest() override {
        dma.reset();
        memory_region_del_subregion(get_system_memory_root(), &ram_region);
        for (IRQ* irq : lines) {
            zova_free_irq(irq);
        }
    }
    MemoryRegion& container() {
        static MemoryRegion* c = [] {
            auto* m = new MemoryRegion;
            memory_region_init_container(m, nullptr, "omap-dma-test", UINT64_MAX);
            return m;
        }();
        return *c;
    }
    void program(int n, uint32_t src, uint32_t dst, int elements, int frames, uint16_t csdp = 2) {
        write(ch(n, CSDP), csdp, 2);
        write(ch(n, CSSA_L), src & 0xffff, 2);
        write(ch(n, CSSA_U), src >> 16, 2);
        write(ch(n, CDSA_L), dst & 0xffff, 2);
        write(ch(n, CDSA_U), dst >> 16, 2);
        write(ch(n, CEN), uint32_t(elements), 2);
        write(ch(n, CFN), uint32_t(frames), 2);
    }

    OmapMpuState mpu;
    std::vector<IRQ*> lines;
    std::array<int, 16> level{};
    OmapDmaPtr dma;
};

TEST_F(OmapDmaTest, BlockCopyAndChannelPairs) {
    dma = omap_dma_init(0xfffed800, lines.data(), &container(), lines[6], &mpu, omap_findclk(&mpu, "dma_ck"),
                        omap_dma_3_1);
    mr = omap_dma_region(dma.get());
    EXPECT_EQ(read(0x400, 2), 4u);  // GCR

    pattern(0x1000, 8);
    program(0, BASE + 0x1000, BASE + 0x2000, 8, 1);
    write(ch(0, CICR), 0x20, 2);
    write(ch(0, CCR), (1 << 14) | (1 << 12) | (1 << 7), 2);
    EXPECT_EQ(peek32(0x2000), 0xa5001000u);
    EXPECT_EQ(peek32(0x201c), 0xa500101cu);
    EXPECT_EQ(peek32(0x2020), 0u);
    EXPECT_EQ(level[0], 1);
    EXPECT_EQ(read(ch(0, CSR), 2), 0x20u);
    EXPECT_EQ(level[0], 0);
    EXPECT_EQ(read(ch(0, CCR), 2) & (1u << 7), 0u);  // disabled at the end of the block

    // Channel 7 reports through channel 1's line and status.
    program(7, BASE + 0x1000, BASE + 0x3000, 2, 1);
    write(ch(7, CICR), 0x20, 2);
    write(ch(7, CCR), (1 << 14) | (1 << 12) | (1 << 7), 2);
    EXPECT_EQ(level[1], 1);
    EXPECT_EQ(read(ch(1, CSR), 2), 0x20u << 6);

    // A request-synchronised channel, element by element; a second request while one is pending is dropped.
    program(2, BASE + 0x1000, BASE + 0x4000, 4, 1);
    write(ch(2, CICR), 0x02, 2);
    write(ch(2, CCR), (1 << 14) | (1 << 12) | (1 << 7) | 12, 2);  // request line 12
    EXPECT_EQ(peek32(0x4000), 0u);
    IRQ* drq = omap_dma_request_line(dma.get(), 12);
    EXPECT_EQ(mpu.drq[12], drq);
    zova_set_irq(drq, 1);
    EXPECT_EQ(peek32(0x4000), 0xa5001000u);
    EXPECT_EQ(peek32(0x4004), 0u);
    zova_set_irq(drq, 0);
    // The line stays active while high; requests while one is pending are dropped and say so.
    zova_set_irq(drq, 1);
    zova_set_irq(drq, 0);
    zova_set_irq(drq, 1);
    zova_set_irq(drq, 0);
    zova_set_irq(drq, 1);
    EXPECT_EQ(read(ch(2, CSR), 2) & 0x02, 0x02u);
    EXPECT_EQ(level[2], 0);  // channel 2's line, lowered by the status read
    zova_set_irq(drq, 0);

    log.start(LOGMASK_GUEST_ERRORS);
    write(ch(3, CSDP), 3, 2);  // a reserved element size
    program(4, BASE, BASE, 0, 1);
    write(ch(4, CCR), 1 << 7, 2);
    read(0x500, 2);
    const std::string text = log.take();
    EXPECT_NE(text.find("omap_dma_ch_reg_write: bad data_type for DMA channel\n"), std::string::npos);
    EXPECT_NE(text.find("omap_dma_channel_load: bad DMA request\n"), std::string::npos);
    EXPECT_NE(text.find("omap_dma_read: Bad register 0x000500\n"), std::string::npos);
}

TEST_F(OmapDmaTest, FastPathAndAutoInit) {
    dma = omap_dma_init(0xfffed800, lines.data(), &container(), lines[6], &mpu, omap_findclk(&mpu, "dma_ck"),
                        omap_dma_3_1);
    soc_dma_port_add_mem(omap_dma_engine(dma.get()), ram, BASE, RAM_SIZE);
    mr = omap_dma_region(dma.get());
    pattern(0x1000, 4);
    program(0, BASE + 0x1000, BASE + 0x5000, 4, 1);
    write(ch(0, CCR), (1 << 14) | (1 << 12) | (1 << 8) | (1 << 7), 2);  // auto-init
    SocDma* engine = omap_dma_engine(dma.get());
    EXPECT_EQ(engine->ch[0].transfer_fn != engine->transfer_fn, true);  // the RAM fast path
    EXPECT_EQ(peek32(0x500c), 0xa500100cu);
    // Auto-init without repeat or end of programming waits for it.
    poke32(0x500c, 0);
    advance(1'000'000);
    EXPECT_EQ(peek32(0x500c), 0u);
    write(ch(0, CCR), (1 << 14) | (1 << 12) | (1 << 11) | (1 << 8) | (1 << 7), 2);
    advance(1'000'000);  // the ended block is reloaded, then copied again
    EXPECT_EQ(peek32(0x500c), 0xa500100cu);
    write(ch(0, CCR), 0, 2);
}

// The RAM fast path moves only what lies inside the RAM it was given; a transfer that runs past it goes through
// guest memory instead. The engine's RAM here is a second copy, so the two roads are told apart.
TEST_F(OmapDmaTest, FastPathStaysInsideItsRam) {
    dma = omap_dma_init(0xfffed800, lines.data(), &container(), lines[6], &mpu, omap_findclk(&mpu, "dma_ck"),
                        omap_dma_3_1);
    uint8_t* const shadow = ram + 0x80000;
    soc_dma_port_add_mem(omap_dma_engine(dma.get()), shadow, BASE, 0x8000);
    mr = omap_dma_region(dma.get());
    struct Case {
        uint32_t src, dst;
        int elements;
        bool fast;
    };
    for (const Case& c :
         {Case{0x1000, 0x2000, 16, true}, Case{0x1000, 0x7ff0, 16, false}, Case{0x7ff0, 0x2000, 16, false}}) {
        SCOPED_TRACE(c.dst);
        std::memset(ram, 0, 0x10000);
        std::memset(shadow, 0, 0x10000);
        for (uint32_t i = 0; i < 16; i++) {
            poke32(c.src + 4 * i, 0xa5000000u | i);
            poke32(0x80000 + c.src + 4 * i, 0x5a000000u | i);
        }
        program(0, BASE + c.src, BASE + c.dst, c.elements, 1);
        write(ch(0, CCR), (1 << 14) | (1 << 12) | (1 << 7), 2);
        for (uint32_t i = 0; i < 16; i++) {
            if (c.fast) {
                EXPECT_EQ(peek32(0x80000 + c.dst + 4 * i), 0x5a000000u | i);
            } else {
                EXPECT_EQ(peek32(c.dst + 4 * i), 0xa5000000u | i);
                EXPECT_EQ(peek32(0x80000 + c.dst + 4 * i), 0u);
            }
        }
        EXPECT_EQ(read(ch(0, CCR), 2) & (1u << 7), 0u);
    }
}

// Ten frames of 100 elements through guest memory (the engine was given no RAM): the enable moves 256 of them, each
// turn of the channel's timer 256 more, and the end of the block comes with the last; the largest block too goes by
// turns.
TEST_F(OmapDmaTest, ALongBlockThroughMemoryMovesOverSeveralTurns) {
    dma = omap_dma_init(0xfffed800, lines.data(), &container(), lines[6], &mpu, omap_findclk(&mpu, "dma_ck"),
                        omap_dma_3_1);
    mr = omap_dma_region(dma.get());
    pattern(0x1000, 1000);
    program(0, BASE + 0x1000, BASE + 0x3000, 100, 10);
    write(ch(0, CICR), 0x20, 2);
    write(ch(0, CCR), (1 << 14) | (1 << 12) | (1 << 7), 2);
    const auto copied = [&] {
        unsigned n = 0;
        while (n < 1000 && peek32(0x3000 + 4 * n) == 0xa5001000u + 4 * n) {
            n++;
        }
        return n;
    };
    EXPECT_EQ(copied(), 256u);
    EXPECT_NE(read(ch(0, CCR), 2) & (1u << 7), 0u);
    EXPECT_EQ(level[0], 0);
    advance(1'000'000);
    EXPECT_EQ(copied(), 1000u);
    EXPECT_EQ(peek32(0x3000 + 4 * 1000), 0u);
    EXPECT_EQ(level[0], 1);
    EXPECT_EQ(read(ch(0, CSR), 2), 0x20u);
    EXPECT_EQ(read(ch(0, CCR), 2) & (1u << 7), 0u);

    // The largest block, 65535 frames of 65535 elements, more than an int counts: it starts like any other.
    std::memset(ram + 0x3000, 0, 0x1000);
    program(0, BASE + 0x1000, BASE + 0x3000, 65535, 65535);
    write(ch(0, CCR), (1 << 14) | (1 << 12) | (1 << 7), 2);
    EXPECT_EQ(copied(), 256u);
    EXPECT_NE(read(ch(0, CCR), 2) & (1u << 7), 0u);
    write(ch(0, CCR), 0, 2);
}

// A channel enabled before its element size was ever set moves nothing and says so.
TEST_F(OmapDmaTest, ChannelWithoutAnElementSize) {
    dma = omap_dma_init(0xfffed800, lines.data(), &container(), lines[6], &mpu, omap_findclk(&mpu, "dma_ck"),
                        omap_dma_3_1);
    mr = omap_dma_region(dma.get());
    pattern(0x1000, 4);
    write(ch(5, CSSA_L), 0x1000, 2);
    write(ch(5, CSSA_U), BASE >> 16, 2);
    write(ch(5, CDSA_L), 0x2000, 2);
    write(ch(5, CDSA_U), BASE >> 16, 2);
    write(ch(5, CEN), 4, 2);
    write(ch(5, CFN), 1, 2);
    log.start(LOGMASK_GUEST_ERRORS);
    write(ch(5, CCR), (1 << 14) | (1 << 12) | (1 << 7), 2);
    EXPECT_NE(log.take().find("omap_dma_transfer_setup: DMA5 enabled with 4 elements of 0 bytes in 1 frames\n"),
              std::string::npos);
    EXPECT_EQ(peek32(0x2000), 0u);
    EXPECT_EQ(read(ch(5, CCR), 2) & (1u << 7), 0u);
}

// A chained channel that does not exist on the model is not started: only channels with an engine channel run.
TEST_F(OmapDmaTest, LinkToAChannelBeyondTheModelsStartsNothing) {
    dma = omap_dma_init(0xfffed800, lines.data(), &container(), lines[6], &mpu, omap_findclk(&mpu, "dma_ck"),
                        omap_dma_3_2);
    mr = omap_dma_region(dma.get());
    pattern(0x1000, 4);
    for (const int next : {20, 31}) {
        SCOPED_TRACE(next);
        program(0, BASE + 0x1000, BASE + 0x2000, 4, 1);
        write(ch(0, 0x28), 0x8000 | next, 2);                                // CLNK_CTRL: link enabled
        write(ch(0, CCR), (1 << 14) | (1 << 12) | (1 << 10) | (1 << 7), 2);  // 3.1 compatibility off
        EXPECT_EQ(peek32(0x200c), 0xa500100cu);
        EXPECT_EQ(read(ch(0, CCR), 2) & (1u << 7), 0u);
    }
}

TEST_F(OmapDmaTest, Omap2InterruptStatus) {
    mpu.mpu_model = omap2420;
    omap_clk_tree_init(&mpu);
    dma =
        omap_dma4_init(0x48056000, lines.data(), &container(), &mpu, 256, 32, nullptr, omap_findclk(&mpu, "sdma_fclk"));
    mr = omap_dma_region(dma.get());
    EXPECT_EQ(read(0x00), 0x40u);
    EXPECT_EQ(read(0x78), 0x00010010u);
    pattern(0x1000, 4);
    const hwaddr c0 = 0x80;
    write(c0 + 0x10, 2);  // 32-bit elements
    write(c0 + 0x14, 4);
    write(c0 + 0x18, 1);
    write(c0 + 0x1c, BASE + 0x1000);
    write(c0 + 0x20, BASE + 0x6000);
    write(c0 + 0x08, 0x20);
    write(0x18, 1);  // line 0 takes channel 0
    write(c0 + 0x00, (1 << 14) | (1 << 12) | (1 << 7));
    EXPECT_EQ(peek32(0x600c), 0xa500100cu);
    EXPECT_EQ(level[0], 1);
    EXPECT_EQ(read(c0 + 0x0c), 0x20u);
    write(0x08, 0);  // no bits written: stays
    EXPECT_EQ(level[0], 1);
    write(0x08, 1);
    EXPECT_EQ(level[0], 0);
    log.start(LOGMASK_GUEST_ERRORS);
    write(0x78, 0);
    const std::string text = log.take();
    EXPECT_NE(text.find("omap_dma4_write: wrong FIFO depth in GCR\n"), std::string::npos);
}

TEST_F(OmapDmaTest, Omap2ChannelOnALineBeyondTheControllers) {
    mpu.mpu_model = omap2420;
    omap_clk_tree_init(&mpu);
    dma =
        omap_dma4_init(0x48056000, lines.data(), &container(), &mpu, 256, 32, nullptr, omap_findclk(&mpu, "sdma_fclk"));
    mr = omap_dma_region(dma.get());
    pattern(0x1000, 4);
    const hwaddr c0 = 0x80;
    write(c0 + 0x10, 2);
    write(c0 + 0x14, 4);
    write(c0 + 0x18, 1);
    write(c0 + 0x1c, BASE + 0x1000);
    write(c0 + 0x20, BASE + 0x6000);
    // The request field names line 98 of the 64 there are: the channel is enabled and waits for ever.
    write(c0 + 0x00, (1 << 14) | (1 << 12) | (1 << 7) | (0x60 << 14) | 2);
    EXPECT_EQ(read(c0 + 0x00) & 0x18009f, 0x180082u);
    EXPECT_EQ(peek32(0x600c), 0u);
    write(c0 + 0x00, 0);
    EXPECT_EQ(read(c0 + 0x00) & (1u << 7), 0u);
}

void fifo_io(uint8_t*, int) {}

TEST_F(OmapDmaTest, EnginePortsAndPacing) {
    const std::unique_ptr<SocDma> e = soc_dma_new(2);
    soc_dma_port_add_fifo(e.get(), 0x1800, fifo_io, 0);
    soc_dma_port_add_fifo(e.get(), 0x1800, fifo_io, 1);  // the other side: accepted
    EXPECT_EQ(e->memmap.size(), 2u);
    EXPECT_EXIT(soc_dma_port_add_fifo(e.get(), 0x1800, fifo_io, 1), testing::ExitedWithCode(255),
                "soc_dma_port_add_fifo: FIFO at 1800 collides FIFO at 1800");
    const std::unique_ptr<SocDma> m = soc_dma_new(2);
    soc_dma_port_add_mem(m.get(), ram, 0x1000, 0x1000);
    EXPECT_EXIT(soc_dma_port_add_fifo(m.get(), 0x1800, fifo_io, 0), testing::ExitedWithCode(255),
                "soc_dma_port_add_fifo: FIFO at 1800 collides with RAM region at 1000-1fff");
    EXPECT_EXIT(soc_dma_port_add_mem(e.get(), ram, 0x1000, 0x1000), testing::ExitedWithCode(255),
                "soc_dma_port_add_mem: RAM at 1000-1fff collides with FIFO at 1800");

    // The clock is shared by the requesting channels.
    m->freq = 100000000;
    m->setup_fn = [](SocDmaChannel* c) { c->bytes = 0; };
    m->transfer_fn = [](SocDmaChannel*) {};
    for (int i = 0; i < 2; i++) {
        m->ch[size_t(i)].transfer_fn = m->transfer_fn;
    }
    soc_dma_request(&m->ch[0], 1);
    soc_dma_request(&m->ch[1], 1);
    EXPECT_EQ(m->channel_freq, 50000000);
    soc_dma_request(&m->ch[1], 0);
    EXPECT_EQ(m->channel_freq, 100000000);
    soc_dma_request(&m->ch[0], 0);

    // A linear RAM source takes the fast path; a constant one the controller's routine.
    m->ch[0].vaddr[0] = 0x1000;
    m->ch[0].vaddr[1] = 0x1100;
    m->ch[0].type[0] = soc_dma_access_linear;
    m->ch[0].type[1] = soc_dma_access_linear;
    soc_dma_channel_refresh(&m->ch[0]);
    EXPECT_NE(m->ch[0].transfer_fn, m->transfer_fn);
    m->ch[0].type[0] = soc_dma_access_const;
    soc_dma_channel_refresh(&m->ch[0]);
    EXPECT_EQ(m->ch[0].transfer_fn, m->transfer_fn);
}

// Every half-word of the OMAP1 controllers, and every word, which is of the wrong width: the 3.0, 3.1 and 3.2
// models, the last also with the 3.1 mapping off, and the lines after each sweep; the digests were taken from the
// controllers before their registers became maps.
TEST_F(OmapDmaTest, EveryRegister) {
    struct Case {
        OmapDmaModel model;
        bool mapping_off;
        unsigned access;
        uint64_t expected;
    };
    for (const Case& c :
         {Case{omap_dma_3_0, false, 2, 0xa65c8157bfda0971u}, Case{omap_dma_3_1, false, 2, 0xa65c8157bfda0971u},
          Case{omap_dma_3_1, false, 4, 0x32dbea705be29f85u}, Case{omap_dma_3_2, false, 2, 0x3f7132191f4a14b1u},
          Case{omap_dma_3_2, true, 2, 0xb8d9c1d1d31da998u}}) {
        dma.reset();
        dma = omap_dma_init(0xfffed800, lines.data(), &container(), lines[6], &mpu, omap_findclk(&mpu, "dma_ck"),
                            c.model);
        mr = omap_dma_region(dma.get());
        const auto setup = [&] {
            if (c.mapping_off) {
                write(0x404, 0x8, 2);
            }
        };
        setup();
        std::string text = register_sweep_transcript({
            .size = 0xc00,
            .step = c.access,
            .access = c.access,
            .region = mr,
            .reset =
                [&] {
                    omap_dma_reset_state(dma.get());
                    setup();
                },
        });
        for (int l : level) {
            text += std::to_string(l);
        }
        EXPECT_EQ(register_sweep_digest(text), c.expected) << c.model << " " << c.mapping_off << " " << c.access;
    }
}

// Every word, half-word and byte of the OMAP2 controller with 32 channels, and the lines after each sweep; the
// digests were taken from the controller before its registers became a map.
TEST_F(OmapDmaTest, Omap2EveryRegister) {
    mpu.mpu_model = omap2420;
    omap_clk_tree_init(&mpu);
    dma =
        omap_dma4_init(0x48056000, lines.data(), &container(), &mpu, 256, 32, nullptr, omap_findclk(&mpu, "sdma_fclk"));
    mr = omap_dma_region(dma.get());
    for (const auto& [access, expected] :
         {std::pair{4u, 0x163e973142a81472u}, std::pair{2u, 0x632a4d267405eac8u}, std::pair{1u, 0x42e6fe13abca1d25u}}) {
        std::string text = register_sweep_transcript({
            .size = 0x1000,
            .step = access,
            .access = access,
            .region = mr,
            .reset = [this] { omap_dma_reset_state(dma.get()); },
        });
        for (int l : level) {
            text += std::to_string(l);
        }
        EXPECT_EQ(register_sweep_digest(text), expected) << access;
    }
}

}  // namespace
}  // namespace zova
