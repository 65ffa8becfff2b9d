// The virtio IOMMU behind the MMIO transport, translating for a PCI host bridge's bus: requests through the
// request queue, the DMA of a function through its address space, faults on the event queue, and the
// malformed requests that must be refused.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/async/main_loop.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci.h"
#include "hw/pci/pcie_port.h"
#include "hw/pci_host/gpex.h"
#include "hw/virtio/virtio_iommu.h"
#include "hw/virtio/virtio_mmio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"
#include "machine/memory/iommu.h"
#include "machine/memory/mmio.h"
#include "machine/memory/target_page.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/hw/virtio/mmio_driver.h"
#include "tests/unit/support/dma_threads.h"

namespace zova {
namespace {

constexpr uint32_t REQ = 0, EVENT = 1;
constexpr uint32_t QSIZE = 256;
constexpr uint64_t REQ_BUF = 0x40000, ANSWER = 0x41000, EVENT_BUF = 0x42000;
constexpr int DEVFN = 0x08;  // 00:01.0
constexpr uint32_t SID = DEVFN;

constexpr uint64_t bit(unsigned n) { return uint64_t(1) << n; }

enum : uint8_t { OK = 0, UNSUPP = 2, INVAL = 4, RANGE = 5, NOENT = 6, NOMEM = 8 };

std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string le64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string head(uint8_t type) { return std::string(1, char(type)) + std::string(3, '\0'); }

std::string attach(uint32_t domain, uint32_t ep, uint32_t flags = 0) {
    return head(1) + le32(domain) + le32(ep) + le32(flags) + std::string(4, '\0');
}
std::string detach(uint32_t domain, uint32_t ep) { return head(2) + le32(domain) + le32(ep) + std::string(8, '\0'); }
std::string map(uint32_t domain, uint64_t start, uint64_t end, uint64_t phys, uint32_t flags = 3) {
    return head(3) + le32(domain) + le64(start) + le64(end) + le64(phys) + le32(flags);
}
std::string unmap(uint32_t domain, uint64_t start, uint64_t end) {
    return head(4) + le32(domain) + le64(start) + le64(end) + std::string(4, '\0');
}
std::string probe(uint32_t ep) { return head(5) + le32(ep) + std::string(64, '\0'); }

class VirtioIommuTest : public test::MmioDriver {
protected:
    VirtioIommuTest() {
        host_ = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        sysbus_realize_and_unref(host_, &error_abort);
    }
    ~VirtioIommuTest() override {
        drop_transport();
        object_unparent(host_);
    }

    void make(bool boot_bypass, std::vector<ReservedRegion> reserved = {}, bool link = true,
              Error** errp = &error_abort) {
        VirtioBus* bus = make_transport();
        auto* dev = zdev_new(TYPE_VIRTIO_IOMMU);
        zdev_prop_set_bit(dev, "boot-bypass", boot_bypass);
        if (link) {
            object_property_set_link(dev, "primary-bus", host_->bus, &error_abort);
        }
        // The PCI proxy's "reserved-regions" fills this.
        VIRTIO_IOMMU(dev)->reserved_regions = std::move(reserved);
        if (!zdev_realize_and_unref(dev, bus, errp)) {
            return;
        }
        s_ = VIRTIO_IOMMU(dev);
        device_cold_reset(transport_);
        as_ = host_->bus->iommu_fn(host_->bus, host_->bus->iommu_opaque, DEVFN);
    }

    void setup(uint64_t features) { bring_up(features, {QSIZE, QSIZE}); }

    /// Sends a request and answers its status, or -1 when there was no answer.
    int request(const std::string& out, uint32_t in_len = 4) {
        ram_.put_bytes(REQ_BUF, out);
        std::memset(ram_.data() + ANSWER, 0xee, 1024);
        desc(REQ, 0, REQ_BUF, uint32_t(out.size()), VRING_DESC_F_NEXT, 1);
        desc(REQ, 1, ANSWER, in_len, VRING_DESC_F_WRITE);
        const uint16_t before = used_idx(REQ);
        offer(REQ, 0);
        if (used_idx(REQ) == before) {
            return -1;
        }
        return ram_.get<uint8_t>(ANSWER + last_used_len(REQ) - 4);
    }

    /// A DMA write of the function at DEVFN, and whether it arrived.
    bool dma_write(uint64_t iova, uint32_t value) {
        RcuReadGuard rcu;
        return address_space_write(as_, iova, MEMTXATTRS_UNSPECIFIED, bytes_of(value)) == MEMTX_OK;
    }

    GPEXHost* host_ = nullptr;
    VirtioIOMMU* s_ = nullptr;
    AddressSpace* as_ = nullptr;
};

constexpr uint64_t V1 = bit(VIRTIO_F_VERSION_1);

TEST_F(VirtioIommuTest, AttachedFunctionsTranslateThroughTheirMappings) {
    make(true);
    setup(V1 | bit(2) | bit(4) | bit(6));
    // Bypassed until attached.
    EXPECT_TRUE(dma_write(0x30000, 0x11111111));
    EXPECT_EQ(ram_.get<uint32_t>(0x30000), 0x11111111u);

    EXPECT_EQ(request(attach(1, SID)), OK);
    EXPECT_EQ(request(map(1, 0x100000, 0x100fff, 0x50000)), OK);
    EXPECT_TRUE(dma_write(0x100010, 0x22222222));
    EXPECT_EQ(ram_.get<uint32_t>(0x50010), 0x22222222u);
    // Outside every mapping: nothing is written, and the guest hears of the fault.
    desc(EVENT, 0, EVENT_BUF, 24, VRING_DESC_F_WRITE);
    offer(EVENT, 0);
    dma_write(0x30000, 0x33333333);
    EXPECT_EQ(ram_.get<uint32_t>(0x30000), 0x11111111u);
    ASSERT_EQ(used_idx(EVENT), 1u);
    EXPECT_EQ(ram_.get<uint8_t>(EVENT_BUF), 2);            // A mapping fault,
    EXPECT_EQ(ram_.get<uint32_t>(EVENT_BUF + 4), 0x100u);  // with the address,
    EXPECT_EQ(ram_.get<uint32_t>(EVENT_BUF + 8), SID);
    EXPECT_EQ(ram_.get<uint64_t>(EVENT_BUF + 16), 0x30000u);

    // Mappings: no overlap, no inverted range, removal only whole.
    EXPECT_EQ(request(map(1, 0x100800, 0x1017ff, 0x60000)), INVAL);
    EXPECT_EQ(request(map(1, 0x2fff, 0x2000, 0x60000)), INVAL);
    EXPECT_EQ(request(unmap(1, 0x2fff, 0x2000)), INVAL);
    EXPECT_EQ(request(map(1, 0x200000, 0x200fff, 0x60000, 8)), INVAL);
    EXPECT_EQ(request(map(9, 0x200000, 0x200fff, 0x60000)), NOENT);
    EXPECT_EQ(request(unmap(1, 0x100000, 0x1007ff)), RANGE);
    EXPECT_EQ(request(unmap(1, 0, 0x1fffff)), OK);
    EXPECT_TRUE(s_->domains.at(1)->mappings.empty());

    // A bypass domain of the same id cannot be joined; DETACH of the wrong domain is refused.
    EXPECT_EQ(request(attach(1, SID, 2)), INVAL);
    EXPECT_EQ(request(attach(1, 0x300)), NOENT);  // No function there.
    EXPECT_EQ(request(detach(2, SID)), INVAL);
    EXPECT_EQ(request(detach(1, SID)), OK);
    EXPECT_TRUE(s_->domains.empty());
    EXPECT_TRUE(dma_write(0x30000, 0x44444444));
    EXPECT_EQ(ram_.get<uint32_t>(0x30000), 0x44444444u);
    EXPECT_EQ(request(head(9)), UNSUPP);
    EXPECT_FALSE(s_->broken);
}

// Functions that appear while others do DMA, as a device is plugged while an IOThread's disk reads through its
// mappings: each translation finds its own function however many are added beside it.
TEST_F(VirtioIommuTest, FunctionsAddedDuringDmaLeaveTranslationsAlone) {
    make(true);
    setup(V1 | bit(2));
    ASSERT_EQ(request(attach(1, SID)), OK);
    ASSERT_EQ(request(map(1, 0x100000, 0x100fff, 0x50000)), OK);
    const int failed = dma_failures_while([&](int n) { return dma_write(0x100000 + 8 * uint64_t(n), 0x12345678); },
                                          [&] {
                                              for (int devfn = 0; devfn < PCI_DEVFN_MAX; devfn++) {
                                                  host_->bus->iommu_fn(host_->bus, host_->bus->iommu_opaque, devfn);
                                              }
                                          });
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(ram_.get<uint32_t>(0x50008), 0x12345678u);
}

TEST_F(VirtioIommuTest, MappingsHaveABoundThatTheGuestCannotPass) {
    make(true);
    setup(V1 | bit(2));
    ASSERT_EQ(request(attach(1, SID)), OK);
    // Without a machine the bound is its floor, 65536 mappings: one page each here.
    int status = OK;
    uint64_t taken = 0;
    for (; taken <= 65536 && status == OK; taken++) {
        status = request(map(1, taken << 12, (taken << 12) | 0xfff, 0x50000));
    }
    EXPECT_EQ(status, NOMEM);
    EXPECT_EQ(taken, 65537u);
    // What is unmapped may be mapped again, and the device goes on.
    EXPECT_EQ(request(unmap(1, 0, 0xfff)), OK);
    EXPECT_EQ(request(map(1, 0, 0xfff, 0x50000)), OK);
    EXPECT_EQ(request(map(1, uint64_t(65536) << 12, uint64_t(65536) << 12 | 0xfff, 0x50000)), NOMEM);
    EXPECT_FALSE(s_->broken);
}

// A domain lives while it has an endpoint: one endpoint moved through more domains than there may be mappings,
// with a mapping in each, leaves one domain, and the mappings of those it left count no more.
TEST_F(VirtioIommuTest, DomainsThatAnEndpointLeftGoWithTheirMappings) {
    make(true);
    setup(V1 | bit(2));
    for (uint32_t domain = 1; domain <= 65537 + 10; domain++) {
        ASSERT_EQ(request(attach(domain, SID)), OK) << "domain " << domain;
        ASSERT_EQ(request(map(domain, 0, 0xfff, 0x50000)), OK) << "domain " << domain;
        ASSERT_EQ(s_->domains.size(), 1u);
    }
    EXPECT_EQ(request(detach(65537 + 10, SID)), OK);
    EXPECT_TRUE(s_->domains.empty());
    EXPECT_FALSE(s_->broken);
}

TEST_F(VirtioIommuTest, AnEndpointIdBeyondTheRequesterIdsNamesNoFunction) {
    make(true);
    setup(V1 | bit(2) | bit(4));
    // The function at SID, seen through an id with bits above its 16.
    constexpr uint32_t ALIAS = 0x10000 | SID;
    EXPECT_EQ(request(attach(5, ALIAS)), NOENT);
    EXPECT_EQ(request(probe(ALIAS), 516), NOENT);
    EXPECT_TRUE(s_->endpoints.empty());
    EXPECT_TRUE(s_->domains.empty());
    // The function is still bypassed, as nothing attached it.
    EXPECT_TRUE(dma_write(0x30000, 0x11111111));
    EXPECT_EQ(ram_.get<uint32_t>(0x30000), 0x11111111u);
}

TEST_F(VirtioIommuTest, WithoutBypassUnattachedFunctionsFault) {
    make(false);
    setup(V1);
    desc(EVENT, 0, EVENT_BUF, 24, VRING_DESC_F_WRITE);
    offer(EVENT, 0);
    dma_write(0x30000, 0x55555555);
    EXPECT_EQ(ram_.get<uint32_t>(0x30000), 0u);
    ASSERT_EQ(used_idx(EVENT), 1u);
    EXPECT_EQ(ram_.get<uint8_t>(EVENT_BUF), 0);  // Unknown endpoint.
    // A bypass domain lets it through again.
    EXPECT_EQ(request(attach(3, SID, 1)), OK);
    EXPECT_TRUE(dma_write(0x30000, 0x66666666));
    EXPECT_EQ(ram_.get<uint32_t>(0x30000), 0x66666666u);
    EXPECT_EQ(request(map(3, 0, 0xfff, 0)), INVAL);
}

/// Whether the big lock was held at each raise of the transport's line.
std::vector<bool> raised_with_the_big_lock;

// An IOThread's DMA translates in that thread, which holds neither the big lock nor the event queue: the fault
// reaches the guest from the main loop.
TEST_F(VirtioIommuTest, AFaultInAThreadOfItsOwnReachesTheGuestFromTheMainLoop) {
    make(false);
    setup(V1);
    IRQ* line = zova_allocate_irq({[](int, int level) {
                                      if (level) {
                                          raised_with_the_big_lock.push_back(zova_mutex_iothread_locked());
                                      }
                                  }},
                                  0);
    sysbus_connect_irq(transport_, 0, line);
    raised_with_the_big_lock.clear();
    desc(EVENT, 0, EVENT_BUF, 24, VRING_DESC_F_WRITE);
    offer(EVENT, 0);
    {
        // The thread's access takes the big lock for what it reaches at the fault, as an IOThread's does.
        BigUnlockGuard unlocked;
        std::thread dma([&] {
            RcuThreadGuard registered;
            EXPECT_FALSE(dma_write(0x30000, 0x55555555));
        });
        dma.join();
    }
    while (aio_poll(zova_get_aio_context(), false)) {
    }
    EXPECT_EQ(ram_.get<uint32_t>(0x30000), 0u);
    ASSERT_EQ(used_idx(EVENT), 1u);
    EXPECT_EQ(ram_.get<uint8_t>(EVENT_BUF), 0);  // Unknown endpoint.
    EXPECT_EQ(ram_.get<uint32_t>(EVENT_BUF + 8), SID);
    EXPECT_EQ(raised_with_the_big_lock, std::vector<bool>{true});
    sysbus_connect_irq(transport_, 0, irq_);
    zova_free_irq(line);
}

// A cache of translations, as device assignment keeps one.
struct Recorder : IOMMUNotifier {
    std::vector<IOMMUTLBEntry> events;
};

TEST_F(VirtioIommuTest, MappingsReachNotifiersInAlignedBlocks) {
    make(true);
    setup(V1);
    IOMMUMemoryRegion* mr = nullptr;
    for (MemoryRegion* sub : as_->root->subregions) {
        mr = mr ? mr : memory_region_get_iommu(sub);
    }
    ASSERT_NE(mr, nullptr);
    Recorder rec;
    rec.notify = [](IOMMUNotifier* n, const IOMMUTLBEntry& e) { static_cast<Recorder*>(n)->events.push_back(e); };
    rec.notifier_flags = IOMMU_NOTIFIER_MAP | IOMMU_NOTIFIER_UNMAP;
    ASSERT_EQ(memory_region_register_iommu_notifier(mr, &rec, &error_abort), 0);
    EXPECT_EQ(request(attach(1, SID)), OK);
    // [0x1000, 0x3fff]: a 4 KiB block, then an 8 KiB one, each with its own physical address.
    EXPECT_EQ(request(map(1, 0x1000, 0x3fff, 0x70000, 1)), OK);
    ASSERT_EQ(rec.events.size(), 2u);
    EXPECT_EQ(rec.events[0].iova, 0x1000u);
    EXPECT_EQ(rec.events[0].addr_mask, 0xfffu);
    EXPECT_EQ(rec.events[0].translated_addr, 0x70000u);
    EXPECT_EQ(rec.events[0].perm, IOMMU_RO);
    EXPECT_EQ(rec.events[1].iova, 0x2000u);
    EXPECT_EQ(rec.events[1].addr_mask, 0x1fffu);
    EXPECT_EQ(rec.events[1].translated_addr, 0x71000u);
    // A mapping of device memory is not announced.
    EXPECT_EQ(request(map(1, 0x10000, 0x10fff, 0x9000000, 3 | 4)), OK);
    EXPECT_EQ(rec.events.size(), 2u);
    rec.events.clear();
    EXPECT_EQ(request(unmap(1, 0, 0xffff)), OK);
    ASSERT_EQ(rec.events.size(), 2u);
    EXPECT_EQ(rec.events[0].perm, IOMMU_NONE);
    EXPECT_EQ(rec.events[1].addr_mask, 0x1fffu);
    memory_region_remove_iommu_notifier(mr, &rec);
    // A notifier for device IOTLBs is refused.
    Recorder devtlb;
    devtlb.notify = rec.notify;
    devtlb.notifier_flags = IOMMU_NOTIFIER_DEVIOTLB_UNMAP;
    LocalError err;
    EXPECT_LT(memory_region_register_iommu_notifier(mr, &devtlb, err.out()), 0);
    EXPECT_STREQ(err.message(), "Virtio-iommu does not support dev-iotlb yet");
}

TEST_F(VirtioIommuTest, DomainsAndMappingsSurviveSaveAndLoad) {
    make(true);
    setup(V1);
    EXPECT_EQ(request(attach(4, SID)), OK);
    EXPECT_EQ(request(map(4, 0x100000, 0x101fff, 0x50000)), OK);
    const VMStateDescription* vmsd = VIRTIO_DEVICE_GET_CLASS(s_)->vmsd;
    auto saved = saved_bytes([&](ZOVAFile* f) { EXPECT_EQ(vmstate_save_state_current(f, vmsd, s_), 0); });
    saved.push_back(0);  // What follows in a whole stream.
    EXPECT_EQ(request(detach(4, SID)), OK);
    EXPECT_TRUE(s_->domains.empty());
    ASSERT_EQ(load_bytes(saved, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, s_, vmsd->version_id); }), 0);
    ASSERT_EQ(s_->domains.count(4), 1u);
    EXPECT_EQ(s_->domains.at(4)->mappings.size(), 1u);
    ASSERT_NE(virtio_iommu_find_endpoint(s_, SID), nullptr);
    EXPECT_EQ(virtio_iommu_find_endpoint(s_, SID)->domain, s_->domains.at(4).get());
    // The function translates through the restored mapping again.
    EXPECT_TRUE(dma_write(0x101008, 0x77777777));
    EXPECT_EQ(ram_.get<uint32_t>(0x51008), 0x77777777u);
}

// A load that fails after the domains leaves them naming endpoints that it never restored. The guest may then attach
// such an endpoint elsewhere: the domain left behind tells it of nothing more, and a reset still ends.
TEST_F(VirtioIommuTest, ADomainThatALoadLeftBehindNamesNoEndpointOfAnother) {
    make(true);
    setup(V1);
    IOMMUMemoryRegion* mr = nullptr;
    for (MemoryRegion* sub : as_->root->subregions) {
        mr = mr ? mr : memory_region_get_iommu(sub);
    }
    ASSERT_NE(mr, nullptr);
    ASSERT_EQ(request(attach(4, SID)), OK);
    ASSERT_EQ(request(map(4, 0x100000, 0x100fff, 0x50000)), OK);
    const VMStateDescription* vmsd = VIRTIO_DEVICE_GET_CLASS(s_)->vmsd;
    auto saved = saved_bytes([&](ZOVAFile* f) { EXPECT_EQ(vmstate_save_state_current(f, vmsd, s_), 0); });
    ASSERT_EQ(request(detach(4, SID)), OK);
    saved.pop_back();  // The bypass byte, which follows the domains.
    ASSERT_NE(load_bytes(saved, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, s_, vmsd->version_id); }), 0);
    ASSERT_EQ(s_->domains.count(4), 1u);

    Recorder rec;
    rec.notify = [](IOMMUNotifier* n, const IOMMUTLBEntry& e) { static_cast<Recorder*>(n)->events.push_back(e); };
    rec.notifier_flags = IOMMU_NOTIFIER_MAP | IOMMU_NOTIFIER_UNMAP;
    ASSERT_EQ(memory_region_register_iommu_notifier(mr, &rec, &error_abort), 0);
    ASSERT_EQ(request(attach(9, SID)), OK);
    EXPECT_EQ(request(map(4, 0x200000, 0x200fff, 0x60000)), OK);
    EXPECT_EQ(request(unmap(4, 0, ~uint64_t(0))), OK);
    EXPECT_TRUE(rec.events.empty()) << "the function heard of another domain's mappings";
    memory_region_remove_iommu_notifier(mr, &rec);
    // Nor does it travel: what is saved now loads again.
    auto again = saved_bytes([&](ZOVAFile* f) { EXPECT_EQ(vmstate_save_state_current(f, vmsd, s_), 0); });
    again.push_back(0);
    EXPECT_EQ(load_bytes(again, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, s_, vmsd->version_id); }), 0);

    // A reset that went round for ever would be ended here, as a failure.
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock guard(lock);
        if (!done.wait_for(guard, std::chrono::seconds(60), [&] { return finished; })) {
            fprintf(stderr, "the reset did not end\n");
            abort();
        }
    });
    device_cold_reset(transport_);
    {
        std::lock_guard guard(lock);
        finished = true;
    }
    done.notify_one();
    watchdog.join();
    EXPECT_TRUE(s_->domains.empty());
}

// On a destination the bridges' state, and with it their bus numbers, loads after this device's: a function behind
// a bridge cannot be found by its endpoint id until then, yet the devices' own loads already use its DMA.
TEST_F(VirtioIommuTest, AnEndpointBehindABridgeIsRestoredBeforeTheBridgeHasItsBusNumber) {
    msi_nonbroken = true;  // The port's interrupts need an interrupt controller that takes MSI.
    PCIDevice* port = pci_new(PCI_DEVFN(2, 0), "pcie-root-port");
    zdev_prop_set_uint8(port, "chassis", 1);
    zdev_prop_set_uint16(port, "slot", 1);
    pci_realize_and_unref(port, host_->bus, &error_abort);
    make(true);
    setup(V1);
    PCIBus* secondary = &static_cast<PCIESlot*>(port)->sec_bus;
    AddressSpace* behind = host_->bus->iommu_fn(secondary, host_->bus->iommu_opaque, 0);
    auto write_behind = [&](uint64_t iova, uint32_t value) {
        RcuReadGuard rcu;
        return address_space_write(behind, iova, MEMTXATTRS_UNSPECIFIED, bytes_of(value)) == MEMTX_OK;
    };
    constexpr uint32_t BEHIND = 0x100;  // 01:00.0
    port->config[PCI_SECONDARY_BUS] = 1;
    ASSERT_EQ(request(attach(5, BEHIND)), OK);
    ASSERT_EQ(request(map(5, 0x200000, 0x200fff, 0x54000)), OK);
    const VMStateDescription* vmsd = VIRTIO_DEVICE_GET_CLASS(s_)->vmsd;
    auto saved = saved_bytes([&](ZOVAFile* f) { EXPECT_EQ(vmstate_save_state_current(f, vmsd, s_), 0); });
    saved.push_back(0);
    ASSERT_EQ(request(detach(5, BEHIND)), OK);

    // The destination's bridge still has the number of a reset.
    port->config[PCI_SECONDARY_BUS] = 0;
    ASSERT_EQ(load_bytes(saved, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, s_, vmsd->version_id); }), 0);
    port->config[PCI_SECONDARY_BUS] = 1;  // The bridge's state is loaded.
    EXPECT_TRUE(write_behind(0x200010, 0x12345678));
    EXPECT_EQ(ram_.get<uint32_t>(0x54010), 0x12345678u);
    // An unattached function on the root bus is still let through.
    EXPECT_TRUE(dma_write(0x55000, 0x0badcafe));
    EXPECT_EQ(ram_.get<uint32_t>(0x55000), 0x0badcafeu);

    // Once the machine runs, the endpoint is its function's again, for translations and for requests.
    vm_state_notify(true, RUN_STATE_RUNNING);
    EXPECT_TRUE(write_behind(0x200020, 0x9abcdef0));
    EXPECT_EQ(ram_.get<uint32_t>(0x54020), 0x9abcdef0u);
    ASSERT_EQ(request(map(5, 0x300000, 0x300fff, 0x56000)), OK);
    EXPECT_TRUE(write_behind(0x300000, 0x11223344));
    EXPECT_EQ(ram_.get<uint32_t>(0x56000), 0x11223344u);
    EXPECT_EQ(request(detach(5, BEHIND)), OK);
    EXPECT_TRUE(s_->domains.empty());
}

TEST_F(VirtioIommuTest, TheFunctionsBehindABridgeThatWasUnpluggedAreNoLongerEndpoints) {
    msi_nonbroken = true;
    PCIDevice* port = pci_new(PCI_DEVFN(2, 0), "pcie-root-port");
    zdev_prop_set_uint8(port, "chassis", 1);
    zdev_prop_set_uint16(port, "slot", 1);
    pci_realize_and_unref(port, host_->bus, &error_abort);
    make(true);
    setup(V1 | bit(2) | bit(4));
    PCIBus* secondary = &static_cast<PCIESlot*>(port)->sec_bus;
    host_->bus->iommu_fn(secondary, host_->bus->iommu_opaque, 0);
    constexpr uint32_t BEHIND = 0x100;  // 01:00.0
    port->config[PCI_SECONDARY_BUS] = 1;
    ASSERT_EQ(request(attach(5, BEHIND)), OK);
    ASSERT_EQ(request(map(5, 0x200000, 0x200fff, 0x54000)), OK);
    ASSERT_EQ(request(attach(6, SID)), OK);
    ASSERT_EQ(request(map(6, 0x300000, 0x300fff, 0x56000)), OK);

    // The bridge goes, and its bus and the function behind it with it, once a grace period has passed.
    object_unparent(port);
    rcu_drain_callbacks();
    EXPECT_EQ(request(attach(5, BEHIND)), NOENT);
    EXPECT_EQ(request(probe(BEHIND), 516), NOENT);
    // The domain that only the function was in went with it, and its mappings.
    EXPECT_EQ(request(map(5, 0x200000, 0x200fff, 0x54000)), NOENT);
    // The function on the root bus keeps its domain; a reset of the device and a switch of every function's
    // address space pass over what is gone.
    EXPECT_TRUE(dma_write(0x300010, 0x12345678));
    EXPECT_EQ(ram_.get<uint32_t>(0x56010), 0x12345678u);
    setup(V1 | bit(2) | bit(4) | bit(6));
    wr(0x100 + 36, 0, MO_8);
    EXPECT_EQ(s_->config_bypass, 0);
    dma_write(0x30000, 0x55555555);
    EXPECT_EQ(ram_.get<uint32_t>(0x30000), 0u);
    EXPECT_EQ(request(attach(6, SID)), OK);
    EXPECT_EQ(request(attach(7, BEHIND)), NOENT);
}

TEST_F(VirtioIommuTest, ProbeListsTheReservedRegions) {
    make(true, {{0x8000000, 0x80fffff, 1}, {0x9000000, 0x9000fff, 0}});
    setup(V1 | bit(4));
    ASSERT_EQ(request(probe(SID), 516), OK);
    EXPECT_EQ(last_used_len(REQ), 516u);
    EXPECT_EQ(ram_.get<uint16_t>(ANSWER), 1);
    EXPECT_EQ(ram_.get<uint16_t>(ANSWER + 2), 20);
    EXPECT_EQ(ram_.get<uint8_t>(ANSWER + 4), 1);
    EXPECT_EQ(ram_.get<uint64_t>(ANSWER + 8), 0x8000000u);
    EXPECT_EQ(ram_.get<uint64_t>(ANSWER + 16), 0x80fffffu);
    EXPECT_EQ(ram_.get<uint8_t>(ANSWER + 28), 0);
    EXPECT_EQ(ram_.get<uint64_t>(ANSWER + 48), 0u);
    EXPECT_EQ(request(probe(0x300), 516), NOENT);
    // A request after a probe answers with its own length.
    EXPECT_EQ(request(attach(1, SID)), OK);
    EXPECT_EQ(last_used_len(REQ), 4u);
}

TEST_F(VirtioIommuTest, TooManyReservedRegionsMakeProbeInvalid) {
    std::vector<ReservedRegion> regions;
    for (uint64_t i = 0; i < 22; i++) {
        regions.push_back({0x1000 * i, 0x1000 * i + 0xfff, 0});
    }
    make(true, regions);
    setup(V1 | bit(4));
    EXPECT_EQ(request(probe(SID), 516), INVAL);
}

TEST_F(VirtioIommuTest, MalformedRequestsAndSettingsAreRefused) {
    // Without its bus the device cannot translate for anything.
    LocalError err;
    make(true, {}, false, err.out());
    EXPECT_STREQ(err.message(), "VIRTIO-IOMMU is not attached to any PCI bus!");
    drop_transport();

    make(true);
    setup(V1);
    // A short request answers INVAL; a request without room for its answer breaks the device.
    EXPECT_EQ(request(head(3) + le32(1)), INVAL);
    EXPECT_EQ(request(probe(SID), 4), -1);
    EXPECT_TRUE(s_->broken);
    // The bypass cannot be changed without its feature, nor set to anything but 0 or 1.
    EXPECT_EQ(s_->config_bypass, 1);
    setup(V1);
    wr(0x100 + 36, 0, MO_8);
    EXPECT_EQ(s_->config_bypass, 1);
    setup(V1 | bit(6));
    wr(0x100 + 36, 2, MO_8);
    EXPECT_EQ(s_->config_bypass, 1);
    wr(0x100 + 36, 0, MO_8);
    EXPECT_EQ(s_->config_bypass, 0);
}

}  // namespace
}  // namespace zova
