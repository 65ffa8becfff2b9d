// The AXI DMA: a memory-to-stream chain pushed in bounce-buffer pieces with its application words, stream-to-memory
// pushes into descriptors, the idle and halted states, reset through DMACR, the completion interrupt, and a long chain
// pushed over several passes.

#include <string>
#include <vector>

#include "base/async/aio_context.h"
#include "machine/device/interfaces.h"
#include "tests/unit/hw/dma/dma_fixture.h"

namespace zova {
namespace {

struct AxiSink : Object {
    std::vector<size_t> chunks;
    std::vector<bool> eops;
};

size_t axi_sink_push(AxiSink* s, std::span<const uint8_t> data, bool eop) {
    s->chunks.push_back(data.size());
    s->eops.push_back(eop);
    return data.size();
}

void axi_sink_class_init(ObjectClass* klass) { STREAM_SINK_CLASS(klass)->push = hook<axi_sink_push>; }

const TypeRegistration<AxiSink> axi_sink_type{{
    .name = "axidma-test-sink",
    .parent = TYPE_OBJECT,
    .class_init = hook<axi_sink_class_init>,
    .interfaces = {TYPE_STREAM_SINK},
}};

constexpr hwaddr DMACR = 0x00, DMASR = 0x04, CURDESC = 0x08, TAILDESC = 0x10, S2MM = 0x30;
constexpr uint32_t SOF = 1u << 27, EOF_ = 1u << 26, COMPLETE = 1u << 31;

class AxiDmaTest : public SocDmaTest {
protected:
    void SetUp() override {
        for (AxiSink** sink : {&data, &control}) {
            *sink = object_new<AxiSink>("axidma-test-sink");
            object_property_add_child(object_get_objects_root(), sink == &data ? "axidma-data" : "axidma-control",
                                      *sink);
            object_unref(*sink);
        }
        create("xlnx.axi-dma", 2, [&](SysBusDevice* d) {
            object_property_set_link(d, "dma", &ram_region, &error_abort);
            object_property_set_link(d, "axistream-connected", data, &error_abort);
            object_property_set_link(d, "axistream-control-connected", control, &error_abort);
        });
    }
    void TearDown() override {
        object_unparent(dev);
        dev = nullptr;
        rcu_drain_callbacks();
        object_unparent(data);
        object_unparent(control);
    }
    void descr(uint32_t at, uint32_t next, uint32_t buffer, uint32_t control, uint32_t status = 0) {
        for (unsigned i = 0; i < 14; i++) {
            poke32(at + 4 * i, 0);
        }
        poke32(at, next);
        poke32(at + 8, buffer);
        poke32(at + 0x18, control);
        poke32(at + 0x1c, status);
    }
    AxiSink* data = nullptr;
    AxiSink* control = nullptr;
};

TEST_F(AxiDmaTest, MemoryToStreamInPieces) {
    EXPECT_EQ(read(DMACR), 0x10000u);
    EXPECT_EQ(read(DMASR), 0x1u);  // the count is loaded by the first DMACR write
    descr(0x100, 0x200, 0x10000, SOF | EOF_ | 40000);
    descr(0x200, 0x100, 0x10000, SOF | EOF_ | 8, COMPLETE);
    write(CURDESC, 0x100);
    write(TAILDESC, 0x100);  // not running: nothing moves
    EXPECT_TRUE(data->chunks.empty());
    write(DMACR, 1 | (1u << 12) | (1u << 16));  // run, completion interrupt after one packet
    write(TAILDESC, 0x100);
    EXPECT_EQ(data->chunks, (std::vector<size_t>{16384, 16384, 7232}));
    EXPECT_EQ(data->eops, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(control->chunks, std::vector<size_t>{20});
    EXPECT_EQ(peek32(0x100 + 0x1c), COMPLETE);
    EXPECT_EQ(read(CURDESC), 0x200u);
    EXPECT_EQ(read(DMASR) & 0x1003, 0x1002u);  // idle, completion interrupt
    EXPECT_EQ(levels[0], 1);
    write(DMASR, 0);
    EXPECT_EQ(levels[0], 0);
    // The next descriptor is already complete: the stream halts.
    write(TAILDESC, 0x200);
    EXPECT_EQ(read(DMASR) & 1, 1u);
    write(DMACR, 4);
    EXPECT_EQ(read(DMACR), 0x10000u);
    EXPECT_EQ(read(DMASR), 0x10001u);
}

/// Three descriptors of 1 MiB each: the write of the tail pushes the first, and the rest follow from the main loop.
TEST_F(AxiDmaTest, ALongChainIsPushedOverSeveralPasses) {
    descr(0x100, 0x140, 0, SOF | 0x100000);
    descr(0x140, 0x180, 0, 0x100000);
    descr(0x180, 0x1c0, 0, EOF_ | 0x100000);
    write(DMACR, 1 | (1u << 16));
    write(CURDESC, 0x100);
    write(TAILDESC, 0x180);
    EXPECT_EQ(data->chunks.size(), 64u);
    EXPECT_EQ(read(CURDESC), 0x140u);
    EXPECT_EQ(read(DMASR) & 3, 0u);  // neither idle nor halted
    for (int i = 0; i < 8 && !(read(DMASR) & 2); i++) {
        aio_poll(zova_get_aio_context(), false);
    }
    EXPECT_EQ(data->chunks.size(), 3 * 64u);
    EXPECT_EQ(data->eops.back(), true);
    EXPECT_EQ(read(CURDESC), 0x1c0u);
    EXPECT_EQ(read(DMASR) & 0x1003, 0x1002u);
}

// A descriptor ring where no memory answers halts the stream with its error interrupt at once.
TEST_F(AxiDmaTest, UnreadableDescriptorHaltsTheStream) {
    write(DMACR, 1 | (1u << 14) | (1u << 16));
    write(CURDESC, 0x7ff00000);
    write(TAILDESC, 0x7ff00100);
    EXPECT_TRUE(data->chunks.empty());
    EXPECT_EQ(read(CURDESC), 0x7ff00000u);
    EXPECT_EQ(read(DMASR) & 0x4001, 0x4001u);
    EXPECT_EQ(levels[0], 1);
}

TEST_F(AxiDmaTest, StreamToMemory) {
    Object* sink = object_resolve_path_component(dev, "axistream-connected-target");
    Object* csink = object_resolve_path_component(dev, "axistream-control-connected-target");
    const uint8_t bytes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    bool notified = false;
    EXPECT_FALSE(stream_can_push(sink, [&] { notified = true; }));
    EXPECT_EQ(stream_push(sink, bytes, true), 0u);
    descr(0x300, 0x340, 0x20000, 8);
    descr(0x340, 0x300, 0x20100, 8);
    write(S2MM + CURDESC, 0x300);
    EXPECT_TRUE(notified);  // a bank-1 write calls the waiting peer
    write(S2MM + DMACR, 1);
    write(S2MM + TAILDESC, 0x340);
    uint8_t app[20] = {0xaa};
    EXPECT_EQ(stream_push(csink, app, true), 20u);
    EXPECT_EQ(stream_push(sink, bytes, true), 12u);
    EXPECT_EQ(peek32(0x20000), 0x04030201u);
    EXPECT_EQ(peek32(0x20100), 0x0c0b0a09u);
    // The push's end of packet marks each descriptor it fills; a start follows each end.
    EXPECT_EQ(peek32(0x300 + 0x1c), COMPLETE | SOF | EOF_);
    EXPECT_EQ(peek32(0x340 + 0x1c), COMPLETE | SOF | EOF_);
    EXPECT_EQ(peek32(0x340 + 0x20) & 0xff, 0xaau);
    EXPECT_EQ(read(S2MM + DMASR) & 2, 2u);
}

}  // namespace
}  // namespace zova
