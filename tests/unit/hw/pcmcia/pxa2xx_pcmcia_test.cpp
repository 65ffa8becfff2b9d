// The PXA2xx PCMCIA socket: the layout of its window, accesses passed to the card's hooks and cut to the width of
// each space, an empty socket, attaching and detaching with the card-detect and card interrupt lines, and the
// link to the card.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/zom/property.h"
#include "hw/pcmcia/pxa2xx_pcmcia.h"
#include "tests/unit/hw/gpio/gpio_fixture.h"

namespace zova {
namespace {

/// Logs each hook call as text, and answers reads with the low bits of the offset plus a mark of the space.
struct LoggingCard : PCMCIACard {
    // Kept in call order. Comparing the whole vector also catches a hook that runs once too often.
    std::vector<std::string> calls;
};

// Offset and value are in hex without a prefix, as in "attr_write 200 34"; reads pass 0 as the
// value.
std::string call(const char* what, uint32_t offset, uint32_t value) {
    char text[64];
    snprintf(text, sizeof text, "%s %x %x", what, offset, value);
    return text;
}

LoggingCard* logging(PCMCIACard* card) { return static_cast<LoggingCard*>(card); }

void logging_card_class_init(PCMCIACardClass* pcc) {
    pcc->attach = [](PCMCIACard* card) {
        // The text records whether the slot pointer was set while the hook ran, which shows the
        // socket's order: set it before attach, clear it after detach.
        logging(card)->calls.push_back(card->slot ? "attach in slot" : "attach");
        return 0;
    };
    pcc->detach = [](PCMCIACard* card) {
        logging(card)->calls.push_back(card->slot ? "detach in slot" : "detach");
        return 0;
    };
    pcc->attr_read = [](PCMCIACard* card, uint32_t offset) {
        logging(card)->calls.push_back(call("attr_read", offset, 0));
        // Offset 0x205 gives 0xa5.
        return uint8_t(0xa0 | (offset & 0xf));
    };
    pcc->attr_write = [](PCMCIACard* card, uint32_t offset, uint8_t value) {
        logging(card)->calls.push_back(call("attr_write", offset, value));
    };
    pcc->common_read = [](PCMCIACard* card, uint32_t offset) {
        logging(card)->calls.push_back(call("common_read", offset, 0));
        // Twelve offset bits under the mark: 0x3ffffff gives 0xcfff, of which a byte access sees
        // 0xff.
        return uint16_t(0xc000 | (offset & 0xfff));
    };
    pcc->common_write = [](PCMCIACard* card, uint32_t offset, uint16_t value) {
        logging(card)->calls.push_back(call("common_write", offset, value));
    };
    pcc->io_read = [](PCMCIACard* card, uint32_t offset) {
        logging(card)->calls.push_back(call("io_read", offset, 0));
        return uint16_t(0x1000 | (offset & 0xfff));
    };
    pcc->io_write = [](PCMCIACard* card, uint32_t offset, uint16_t value) {
        logging(card)->calls.push_back(call("io_write", offset, value));
    };
}

const TypeRegistration<LoggingCard, PCMCIACardClass> logging_card_type{
    {.name = "test-pcmcia-logging-card", .parent = TYPE_PCMCIA_CARD, .class_init = hook<logging_card_class_init>}};

class Pxa2xxPcmciaTest : public GpioDeviceTest {
protected:
    // The socket comes first, then its two output lines, then two realized cards that stay
    // unattached until a test attaches one.
    void SetUp() override {
        create(TYPE_PXA2XX_PCMCIA, 0, 0);
        socket = PXA2XX_PCMCIA(dev);
        for (int i = 0; i < 2; i++) {
            // The index given to zova_allocate_irq returns as n, so line i stores its level in
            // lines[i]. Looking them up as irqs[0] and irqs[1] relies on irqs being empty before
            // this loop.
            irqs.push_back(zova_allocate_irq([this](int n, int l) { lines[n] = l; }, i));
        }
        pxa2xx_pcmcia_set_irq_cb(socket, irqs[0], irqs[1]);
        // A reference to the array element, so that the new card is stored in cards.
        for (auto*& card : cards) {
            card = static_cast<LoggingCard*>(zdev_new("test-pcmcia-logging-card"));
            ASSERT_TRUE(zdev_realize_and_unref(card, nullptr, &error_abort));
        }
    }
    ~Pxa2xxPcmciaTest() override {
        // The creator's reference went at realize, so unparenting is what lets a card go.
        for (auto* card : cards) {
            object_unparent(card);
        }
    }
    // The offset counts from the start of the space, not of the whole window. The access result is
    // dropped, so a failed read would also show as the initial 0.
    uint32_t space_read(MemoryRegion* space, hwaddr offset, unsigned size) {
        uint64_t value = 0;
        memory_region_io_read(space, offset, &value, size_memop(size), MEMTXATTRS_UNSPECIFIED);
        return uint32_t(value);
    }
    void space_write(MemoryRegion* space, hwaddr offset, uint32_t value, unsigned size) {
        memory_region_io_write(space, offset, value, size_memop(size), MEMTXATTRS_UNSPECIFIED);
    }

    PXA2xxSocket* socket = nullptr;
    LoggingCard* cards[2] = {};
    // A line that has not been driven stays at -1, distinct from both levels.
    int lines[2] = {-1, -1};  // card interrupt, card detect
};

TEST_F(Pxa2xxPcmciaTest, TheWindowHoldsThreeSpaces) {
    EXPECT_EQ(memory_region_size(mr), 0x10000000u);
    ASSERT_EQ(mr->subregions.size(), 3u);
    std::vector<std::pair<std::string, hwaddr>> layout;
    for (MemoryRegion* sub : mr->subregions) {
        EXPECT_EQ(memory_region_size(sub), 0x4000000u);
        layout.emplace_back(sub->name, sub->addr);
    }
    // Sorted by address, so the check does not depend on the order in which the regions were
    // added. Of the four 64 MiB quarters, the second, from 0x4000000, holds no space.
    std::sort(layout.begin(), layout.end(), [](auto& a, auto& b) { return a.second < b.second; });
    EXPECT_EQ(layout, (std::vector<std::pair<std::string, hwaddr>>{{"pxa2xx-pcmcia-io", 0x0000000},
                                                                   {"pxa2xx-pcmcia-attribute", 0x8000000},
                                                                   {"pxa2xx-pcmcia-common", 0xc000000}}));
}

TEST_F(Pxa2xxPcmciaTest, AnEmptySocketReadsZero) {
    EXPECT_EQ(space_read(&socket->common_iomem, 0x10, 2), 0u);
    EXPECT_EQ(space_read(&socket->attr_iomem, 0x10, 1), 0u);
    EXPECT_EQ(space_read(&socket->iomem, 0x10, 2), 0u);
    // With no card the write is dropped, and the failed detach below leaves the interrupt line
    // undriven.
    space_write(&socket->iomem, 0x10, 1, 2);
    EXPECT_TRUE(cards[0]->calls.empty());
    EXPECT_EQ(pcmcia_socket_detach(socket), -2);
    EXPECT_EQ(lines[0], -1);
}

TEST_F(Pxa2xxPcmciaTest, AccessesReachTheCardCutToTheirSpace) {
    ASSERT_EQ(pcmcia_socket_attach(socket, cards[0]), 0);
    // Attaching has logged its own call, which would otherwise lead the list compared at the end.
    cards[0]->calls.clear();
    EXPECT_EQ(space_read(&socket->attr_iomem, 0x205, 1), 0xa5u);
    space_write(&socket->attr_iomem, 0x200, 0x1234, 2);
    EXPECT_EQ(space_read(&socket->common_iomem, 0x3ffffff, 1), 0xffu);  // a byte of the card's half-word
    // The card sees one half-word call, 5678; the upper half is not passed on as a second call.
    space_write(&socket->common_iomem, 0x400, 0x12345678, 4);
    EXPECT_EQ(space_read(&socket->iomem, 0x1f4, 4), 0x11f4u);  // a half-word, however wide the access
    space_write(&socket->iomem, 0x1f0, 0xabcdef, 4);
    // Six accesses, six calls: a wide access is cut, not split.
    EXPECT_EQ(cards[0]->calls,
              (std::vector<std::string>{"attr_read 205 0", "attr_write 200 34", "common_read 3ffffff 0",
                                        "common_write 400 5678", "io_read 1f4 0", "io_write 1f0 cdef"}));
}

TEST_F(Pxa2xxPcmciaTest, AttachAndDetach) {
    ASSERT_EQ(pcmcia_socket_attach(socket, cards[0]), 0);
    EXPECT_EQ(lines[1], 1);  // card detect
    EXPECT_EQ(cards[0]->slot, &socket->slot);
    EXPECT_EQ(cards[0]->calls, (std::vector<std::string>{"attach in slot"}));
    EXPECT_EQ(object_property_get_link(socket, "card", &error_abort), cards[0]);

    // A second card is refused, and the first stays.
    EXPECT_EQ(pcmcia_socket_attach(socket, cards[1]), -17);
    EXPECT_TRUE(cards[1]->calls.empty());
    EXPECT_EQ(cards[1]->slot, nullptr);
    EXPECT_EQ(socket->card, cards[0]);

    // The card drives the board's interrupt through the socket.
    zova_set_irq(cards[0]->slot->irq, 1);
    EXPECT_EQ(lines[0], 1);

    // The card's interrupt is still raised here, so the 0 expected in lines[0] shows that
    // detaching lowers it.
    EXPECT_EQ(pcmcia_socket_detach(socket), 0);
    EXPECT_EQ(cards[0]->calls.back(), "detach in slot");
    EXPECT_EQ(cards[0]->slot, nullptr);
    EXPECT_EQ(lines[0], 0);
    EXPECT_EQ(lines[1], 0);
    EXPECT_EQ(object_property_get_link(socket, "card", &error_abort), nullptr);
    EXPECT_EQ(space_read(&socket->common_iomem, 0, 2), 0u);

    // The link cannot be set from outside.
    Error* err = nullptr;
    // error_free_or_abort needs an error to be set, so a silent failure would abort the test. The
    // socket stays empty and accepts the next attach.
    EXPECT_FALSE(object_property_set_link(socket, "card", cards[1], &err));
    error_free_or_abort(&err);
    EXPECT_EQ(socket->card, nullptr);
    EXPECT_EQ(pcmcia_socket_attach(socket, cards[1]), 0);
}

}  // namespace
}  // namespace zova
