// The transmit runs of the e1000 and e1000e cards on a PCI host: a long run of the ring whose first pass ended in
// the tail's write is saved while the rest waits, and the card that loads the state sends the rest.

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/main_loop.h"
#include "hw/pci/pci.h"
#include "hw/pci_host/gpex.h"
#include "tests/unit/hw/net/nic_fixture.h"
#include "tests/unit/support/machine_phase.h"

namespace zova {
namespace {

enum : hwaddr {
    ICR = 0xc0,
    ICS = 0xc8,
    TCTL = 0x400,
    TDBAL = 0x3800,
    TDBAH = 0x3804,
    TDLEN = 0x3808,
    TDH = 0x3810,
    TDT = 0x3818
};
constexpr uint32_t TXDW = 0x01, TXQE = 0x02, TCTL_EN = 1 << 1;
constexpr hwaddr RAM_BASE = 0x40000000;
constexpr uint32_t RING = 0, BUFFERS = 0x20000;
constexpr uint32_t FRAMES = 6000, RING_DESCS = 8192, FIRST_PASS = 4096, FRAME_LEN = 60;

class E1000TxPassTest : public NicTest, public testing::WithParamInterface<const char*> {
protected:
    E1000TxPassTest() : NicTest(0x40000, RAM_BASE) {
        if (!zova_get_aio_context()) {
            main_loop_setup(&error_abort);
        }
        host_ = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        sysbus_realize_and_unref(host_, &error_abort);
    }
    ~E1000TxPassTest() override {
        drop_card();
        object_unparent(host_);
        rcu_drain_callbacks();
    }

    /// A card of the test's model in slot 1, reset, with DMA on and its link on a new wire.
    void plug() {
        card_dev_ = pci_new(PCI_DEVFN(1, 0), GetParam());
        ASSERT_TRUE(pci_realize_and_unref(card_dev_, host_->bus, &error_abort));
        device_cold_reset(card_dev_);
        pci_default_write_config(card_dev_, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
        mr_ = card_dev_->io_regions[0].memory;
        for (NetClientState* nc : net_clients()) {
            if (nc->model == GetParam() && !nc->peer) {
                card_ = nc;
            }
        }
        wire_ = zova_new_net_client<Wire>(&wire_info, card_, "wire", "e1000-test-wire");
    }
    void drop_card() {
        if (wire_) {
            zova_del_net_client(wire_);
            wire_ = nullptr;
        }
        if (card_dev_) {
            object_unparent(card_dev_);
            rcu_drain_callbacks();
            card_dev_ = nullptr;
        }
    }
    const VMStateDescription* vmsd() { return DEVICE_GET_CLASS(card_dev_)->vmsd; }

    MachinePhaseScope ready_{PHASE_MACHINE_READY};
    GPEXHost* host_ = nullptr;
    PCIDevice* card_dev_ = nullptr;
};

/// Frame i of the run: its length's worth of bytes that name it.
std::string frame(uint32_t i) { return std::string(FRAME_LEN, char(i % 251)); }

TEST_P(E1000TxPassTest, ARunSavedBetweenPassesEndsInTheCardThatLoadsIt) {
    plug();
    for (uint32_t i = 0; i < 251; i++) {
        std::memset(ram_.data() + BUFFERS + 64 * i, int(i), 64);
    }
    for (uint32_t i = 0; i < FRAMES; i++) {
        // Buffer, end of packet and report status in the command.
        const uint64_t buffer = RAM_BASE + BUFFERS + 64 * (i % 251);
        const uint32_t lower = FRAME_LEN | 1u << 24 | 1u << 27;
        std::memcpy(ram_.data() + RING + 16 * i, &buffer, 8);
        std::memcpy(ram_.data() + RING + 16 * i + 8, &lower, 4);
        std::memset(ram_.data() + RING + 16 * i + 12, 0, 4);
    }
    write(TDBAL, RAM_BASE + RING);
    write(TDBAH, 0);
    write(TDLEN, RING_DESCS * 16);
    write(TDH, 0);
    write(TDT, 0);
    write(TCTL, TCTL_EN);
    read(ICR);
    write(TDT, FRAMES);
    // The first pass sent its share and signalled what it wrote back; the queue is not empty yet.
    EXPECT_EQ(read(TDH), FIRST_PASS);
    EXPECT_EQ(read(ICS) & (TXDW | TXQE), TXDW);
    ASSERT_EQ(wire_->frames.size(), FIRST_PASS);

    std::vector<uint8_t> stream =
        saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd(), card_dev_, nullptr); });
    stream.push_back(0);  // the end of the subsections
    drop_card();
    plug();
    ASSERT_EQ(
        load_bytes(stream, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd(), card_dev_, vmsd()->version_id); }),
        0);
    EXPECT_EQ(read(TDH), FIRST_PASS);
    for (int i = 0; i < 8 && read(TDH) != FRAMES; i++) {
        aio_poll(zova_get_aio_context(), false);
    }
    EXPECT_EQ(read(TDH), FRAMES);
    // The causes: descriptors written back, and the queue empty at last.
    EXPECT_EQ(read(ICR) & (TXDW | TXQE), TXDW | TXQE);
    ASSERT_EQ(wire_->frames.size(), FRAMES - FIRST_PASS);
    // The e1000e card, made before its peer, puts a virtio header of 10 bytes before each frame.
    const size_t header = std::string_view(GetParam()) == "e1000e" ? 10 : 0;
    for (uint32_t i = FIRST_PASS; i < FRAMES; i++) {
        ASSERT_EQ(wire_->frames[i - FIRST_PASS].substr(header), frame(i)) << i;
    }
    // Every descriptor is written back with its done bit.
    EXPECT_EQ(ram_.data()[RING + 16 * (FRAMES - 1) + 12] & 1, 1);
}

INSTANTIATE_TEST_SUITE_P(Models, E1000TxPassTest, testing::Values("e1000", "e1000e"));

}  // namespace
}  // namespace zova
