// "virtio-iommu-device": translates the DMA of the PCI functions below one bus. The driver groups endpoints
// (requester ids) into domains and maps ranges of I/O addresses per domain through the request queue; faults
// go to the guest on the event queue. Every function that asks for its DMA address space gets a container
// holding either the translating region or an alias of system memory.

#include "hw/virtio/virtio_iommu.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/bottom_half.h"
#include "base/async/lock_guard.h"
#include "base/async/mutex.h"
#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/hook.h"
#include "base/util/iovec.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/pci/pci.h"
#include "machine/board/machine.h"
#include "machine/device/phase.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"
#include "machine/device/reset.h"
#include "machine/memory/address_space.h"
#include "machine/memory/iommu.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

// Guest requests change two trees, domains by id and endpoints by requester id; a DMA access is
// translated by finding the function's endpoint and then a mapping in its domain. A domain links
// to its members by id and an endpoint points back at its domain, and both sides have to change
// together. `mutex` guards the trees and is taken again by functions whose callers hold it. A
// change of domain or bypass ends in virtio_iommu_switch_address_space, which enables one of a
// function's two regions. Requests and resets first forget the buses that went, since switching
// reads bus numbers.
ZOVA_TRACE_EVENT(virtio_iommu_device_status, "driver status = %d");
ZOVA_TRACE_EVENT(
    virtio_iommu_get_config,
    "page_size_mask=0x%lx, start=0x%lx, end=0x%lx, domain_range.start=%d, domain_range.end=%d, probe_size=0x%x, bypass=0x%x");
ZOVA_TRACE_EVENT(virtio_iommu_set_config, "bypass=0x%x");
ZOVA_TRACE_EVENT(virtio_iommu_attach, "domain=%d endpoint=%d");
ZOVA_TRACE_EVENT(virtio_iommu_detach, "domain=%d endpoint=%d");
ZOVA_TRACE_EVENT(virtio_iommu_map, "domain=%d virt_start=0x%lx virt_end=0x%lx phys_start=0x%lx flags=%d");
ZOVA_TRACE_EVENT(virtio_iommu_unmap, "domain=%d virt_start=0x%lx virt_end=0x%lx");
ZOVA_TRACE_EVENT(virtio_iommu_unmap_done, "domain=%d virt_start=0x%lx virt_end=0x%lx");
ZOVA_TRACE_EVENT(virtio_iommu_translate, "mr=%s rid=%d addr=0x%lx flag=%d");
ZOVA_TRACE_EVENT(virtio_iommu_init_iommu_mr, "init %s");
ZOVA_TRACE_EVENT(virtio_iommu_get_endpoint, "Alloc endpoint=%d");
ZOVA_TRACE_EVENT(virtio_iommu_put_endpoint, "Free endpoint=%d");
ZOVA_TRACE_EVENT(virtio_iommu_get_domain, "Alloc domain=%d");
ZOVA_TRACE_EVENT(virtio_iommu_put_domain, "Free domain=%d");
ZOVA_TRACE_EVENT(virtio_iommu_translate_out, "0x%lx -> 0x%lx for sid=%d");
ZOVA_TRACE_EVENT(virtio_iommu_report_fault, "FAULT reason=%d flags=%d endpoint=%d address =0x%lx");
ZOVA_TRACE_EVENT(virtio_iommu_fill_resv_property, "devid=%d, start=0x%lx, end=0x%lx, subtype=%d");
ZOVA_TRACE_EVENT(virtio_iommu_notify_map, "mr=%s virt_start=0x%lx virt_end=0x%lx phys_start=0x%lx flags=%d");
ZOVA_TRACE_EVENT(virtio_iommu_notify_unmap, "mr=%s virt_start=0x%lx virt_end=0x%lx");
ZOVA_TRACE_EVENT(virtio_iommu_remap, "mr=%s virt_start=0x%lx virt_end=0x%lx phys_start=0x%lx");
ZOVA_TRACE_EVENT(virtio_iommu_set_page_size_mask, "mr=%s, old_mask=0x%lx, new_mask=0x%lx");
ZOVA_TRACE_EVENT(virtio_iommu_notify_flag_add, "add notifier to mr %s");
ZOVA_TRACE_EVENT(virtio_iommu_notify_flag_del, "del notifier from mr %s");
ZOVA_TRACE_EVENT(virtio_iommu_switch_address_space, "Device %02x:%02x.%x switching address space (iommu enabled=%d)");

constexpr uint16_t VIRTIO_ID_IOMMU = 23;
// The length of both queues, and also the limit on the faults that virtio_iommu_report_fault keeps
// for the main loop.
constexpr int VIOMMU_DEFAULT_QUEUE_SIZE = 256;
// Told to the guest as probe_size, and the length of the property area in a PROBE answer. At 24
// bytes for each reserved region, 21 of them fit (504 bytes); a 22nd would need 528.
constexpr uint32_t VIOMMU_PROBE_SIZE = 512;
constexpr const char* TYPE_VIRTIO_IOMMU_MEMORY_REGION = "virtio-iommu-memory-region";

// Features.
constexpr unsigned VIRTIO_IOMMU_F_INPUT_RANGE = 0;
// These are bit positions, not masks: virtio_iommu_device_realize shifts 1 by them to build the
// feature word.
constexpr unsigned VIRTIO_IOMMU_F_DOMAIN_RANGE = 1;
constexpr unsigned VIRTIO_IOMMU_F_MAP_UNMAP = 2;
constexpr unsigned VIRTIO_IOMMU_F_PROBE = 4;
constexpr unsigned VIRTIO_IOMMU_F_MMIO = 5;
constexpr unsigned VIRTIO_IOMMU_F_BYPASS_CONFIG = 6;

// Requests and their answers.
enum : uint8_t {
    VIRTIO_IOMMU_T_ATTACH = 1,
    VIRTIO_IOMMU_T_DETACH = 2,
    VIRTIO_IOMMU_T_MAP = 3,
    VIRTIO_IOMMU_T_UNMAP = 4,
    VIRTIO_IOMMU_T_PROBE = 5,
};
// One of these goes into the tail of each answer. The handlers give INVAL for short or malformed
// requests and for the wrong kind of domain, NOENT for an unknown endpoint or domain, RANGE when
// UNMAP would split a mapping and NOMEM at the mapping limit. UNSUPP is what a type outside the
// switch gets.
enum : uint8_t {
    VIRTIO_IOMMU_S_OK = 0,
    VIRTIO_IOMMU_S_IOERR = 1,
    VIRTIO_IOMMU_S_UNSUPP = 2,
    VIRTIO_IOMMU_S_DEVERR = 3,
    VIRTIO_IOMMU_S_INVAL = 4,
    VIRTIO_IOMMU_S_RANGE = 5,
    VIRTIO_IOMMU_S_NOENT = 6,
    VIRTIO_IOMMU_S_FAULT = 7,
    VIRTIO_IOMMU_S_NOMEM = 8,
};
constexpr uint32_t VIRTIO_IOMMU_ATTACH_F_BYPASS = 1;
constexpr uint32_t VIRTIO_IOMMU_MAP_F_READ = 1;
constexpr uint32_t VIRTIO_IOMMU_MAP_F_WRITE = 2;
constexpr uint32_t VIRTIO_IOMMU_MAP_F_MMIO = 4;
// The union of the three flags above, 1 | 2 | 4. A MAP with a bit outside it is refused.
constexpr uint32_t VIRTIO_IOMMU_MAP_F_MASK = 7;
constexpr uint16_t VIRTIO_IOMMU_PROBE_T_RESV_MEM = 1;
constexpr uint8_t VIRTIO_IOMMU_RESV_MEM_T_MSI = 1;
constexpr uint8_t VIRTIO_IOMMU_FAULT_R_UNKNOWN = 0;
constexpr uint8_t VIRTIO_IOMMU_FAULT_R_DOMAIN = 1;
// Covers more than a missing mapping: virtio_iommu_translate also gives it for a reserved region
// that is not MSI, and for an access that the mapping's flags forbid.
constexpr uint8_t VIRTIO_IOMMU_FAULT_R_MAPPING = 2;
constexpr uint32_t VIRTIO_IOMMU_FAULT_F_READ = 1;
constexpr uint32_t VIRTIO_IOMMU_FAULT_F_WRITE = 2;
// Set in each fault that virtio_iommu_translate reports, as they all carry the address of the
// access.
constexpr uint32_t VIRTIO_IOMMU_FAULT_F_ADDRESS = 0x100;

struct virtio_iommu_req_head {
    uint8_t type;
    uint8_t reserved[3];
};
struct virtio_iommu_req_tail {
    uint8_t status;
    uint8_t reserved[3];
};
struct virtio_iommu_req_attach {
    le32 domain;
    le32 endpoint;
    le32 flags;
    uint8_t reserved[4];
};
struct virtio_iommu_req_detach {
    le32 domain;
    le32 endpoint;
    uint8_t reserved[8];
};
// The 64-bit fields begin at offset 4, right behind domain. The 36 bytes asserted below (head 4,
// domain 4, three times 8, flags 4) hold only while le64 brings no padding.
struct virtio_iommu_req_map {
    le32 domain;
    le64 virt_start;
    le64 virt_end;
    le64 phys_start;
    le32 flags;
};
struct virtio_iommu_req_unmap {
    le32 domain;
    le64 virt_start;
    le64 virt_end;
    uint8_t reserved[4];
};
struct virtio_iommu_req_probe {
    le32 endpoint;
    uint8_t reserved[64];
};
// One property of a PROBE answer. `length` counts what follows the type and length fields, so it
// is 24 - 4 = 20.
struct virtio_iommu_probe_resv_mem {
    le16 type;
    le16 length;
    uint8_t subtype;
    uint8_t reserved[3];
    le64 start;
    le64 end;
};
struct virtio_iommu_fault {
    uint8_t reason;
    uint8_t reserved[3];
    le32 flags;
    le32 endpoint;
    uint8_t reserved2[4];
    le64 address;
};
// The layout of the config space, copied out and in as a whole. `bypass` is the one field that
// virtio_iommu_set_config looks at.
struct virtio_iommu_config {
    le64 page_size_mask;
    le64 input_start;
    le64 input_end;
    le32 domain_start;
    le32 domain_end;
    le32 probe_size;
    uint8_t bypass;
    uint8_t reserved[3];
};
// The sizes of the requests as the guest lays them out: head, fields, tail.
static_assert(sizeof(virtio_iommu_req_head) + sizeof(virtio_iommu_req_attach) == 20);
static_assert(sizeof(virtio_iommu_req_head) + sizeof(virtio_iommu_req_detach) == 20);
static_assert(sizeof(virtio_iommu_req_head) + sizeof(virtio_iommu_req_map) == 36);
static_assert(sizeof(virtio_iommu_req_head) + sizeof(virtio_iommu_req_unmap) == 28);
static_assert(sizeof(virtio_iommu_req_head) + sizeof(virtio_iommu_req_probe) == 72);
static_assert(sizeof(virtio_iommu_probe_resv_mem) == 24);
static_assert(sizeof(virtio_iommu_fault) == 24);
static_assert(sizeof(virtio_iommu_config) == 40);

}  // namespace

struct IOMMUDevice;

// The DMA view of one PCI function, made when the function first asks for its address space. `as`
// is built on the container `root`, where iommu_mr and bypass_mr lie over each other at the same
// offset and priority. The record must keep its address: `as` is handed out as a pointer, and
// sdev_of works its way back from iommu_mr.
struct IOMMUDevice {
    VirtioIOMMU* viommu = nullptr;
    // Null once the bus was unplugged and the record moved to gone_buses.
    PCIBus* bus = nullptr;
    int devfn = 0;
    IOMMUMemoryRegion iommu_mr;
    AddressSpace as;
    MemoryRegion root;
    MemoryRegion bypass_mr;
};

// The functions of one bus, indexed by their device and function number. A null slot is a function
// that has not asked for an address space yet, and virtio_iommu_mr finds no endpoint there.
struct IOMMUPciBus {
    PCIBus* bus = nullptr;
    std::array<std::unique_ptr<IOMMUDevice>, PCI_DEVFN_MAX> pbdev;
};

namespace {

// The bus number goes into the high byte and devfn into the low one: bus 1 with devfn 0x08 gives
// 0x0108. It is computed at each call and not stored, because the bus number changes when the
// guest numbers its bridges.
uint16_t iommu_sid(const IOMMUDevice* sdev) { return uint16_t(PCI_BUILD_BDF(pci_bus_num(sdev->bus), sdev->devfn)); }

/// The function whose region this is: every region of this type is a function's own member. Translations for an
/// IOThread's DMA find it so without a lock, while the main loop adds functions beside it.
IOMMUDevice* sdev_of(IOMMUMemoryRegion* mr) {
    // Subtracts the member's offset from its address, which holds only while iommu_mr is embedded
    // by value in IOMMUDevice.
    return reinterpret_cast<IOMMUDevice*>(reinterpret_cast<char*>(mr) - offsetof(IOMMUDevice, iommu_mr));
}

}  // namespace

void virtio_iommu_switch_address_space(IOMMUDevice* sdev);

// ---- The trees ----

VirtioIOMMUEndpoint* virtio_iommu_find_endpoint(VirtioIOMMU* s, uint32_t id) {
    auto it = s->endpoints.find(id);
    return it == s->endpoints.end() ? nullptr : it->second.get();
}

namespace {

VirtioIOMMU* VIRTIO_IOMMU_OF(VirtIODevice* vdev) { return VIRTIO_IOMMU(vdev); }

/// The IOMMU region of a requester id, through the cache by bus number.
IOMMUMemoryRegion* virtio_iommu_mr(VirtioIOMMU* s, uint32_t sid) {
    // A requester id has 16 bits, and the firmware names no endpoint beyond them. Such an id, taken as the
    // function of its low bits, would be an endpoint that no translation asks for: attached as the driver was
    // told, while the function went on as before, and one more endpoint and domain for each of 2^16 aliases.
    if (sid > 0xffff) {
        return nullptr;
    }
    // Takes apart what iommu_sid puts together: 0x0108 is devfn 0x08 on bus 1.
    const unsigned bus_n = (sid >> 8) & 0xff;
    const unsigned devfn = sid & 0xff;
    IOMMUPciBus* iommu_pci_bus = s->iommu_pcibus_by_bus_num[bus_n];
    // A miss in the cache walks the known buses and stores a match. A walk without a match stores
    // nothing, so a bus that is added or numbered later can still be found. The cached pointers
    // are borrowed from as_by_busptr, so the cache has to be emptied when a record leaves that
    // map.
    if (!iommu_pci_bus) {
        for (auto& [bus, entry] : s->as_by_busptr) {
            if (unsigned(pci_bus_num(entry->bus)) == bus_n) {
                iommu_pci_bus = entry.get();
                s->iommu_pcibus_by_bus_num[bus_n] = iommu_pci_bus;
                break;
            }
        }
    }
    if (!iommu_pci_bus || !iommu_pci_bus->pbdev[devfn]) {
        return nullptr;
    }
    return &iommu_pci_bus->pbdev[devfn]->iommu_mr;
}

// The MMIO flag plays no part here. Without read and write the result is no access, for which
// virtio_iommu_notify_map sends nothing.
IOMMUAccessFlags map_permission(uint32_t flags) {
    return iommu_access_flags(flags & VIRTIO_IOMMU_MAP_F_READ, flags & VIRTIO_IOMMU_MAP_F_WRITE);
}

// A notification covers one naturally aligned power-of-two block; a range is cut into such blocks.
template <class Send>
void for_each_block(hwaddr start, hwaddr end, Send send) {
    // The length of the whole space is 2^64, which does not fit in 64 bits, so it goes out as one
    // block with a mask of all ones.
    if (start == 0 && end == HWADDR_MAX) {
        send(start, HWADDR_MAX);
        return;
    }
    while (start <= end) {
        const uint64_t remaining = end - start + 1;  // Cannot wrap: the whole space is handled above.
        // The lowest set bit of start is the largest block that is aligned there; 0 is aligned to
        // any size and begins with 2^63. The halving below fits the block to what remains. The
        // range 0x3000 to 0x7fff is thus sent as 0x3000 with mask 0xfff, then 0x4000 with mask
        // 0x3fff.
        uint64_t size = start ? uint64_t(1) << std::countr_zero(start) : uint64_t(1) << 63;
        while (size > remaining) {
            size >>= 1;
        }
        send(start, size - 1);
        // Tested before the addition: for a range that ends at the top of the space, start would
        // wrap to 0 and the loop would begin again.
        if (start + size - 1 == end) {
            break;
        }
        start += size;
    }
}

// Announces one new mapping to the listeners of a region, with one event for each aligned block.
// The blocks are cut by I/O address alone, and paddr moves along beside them.
void virtio_iommu_notify_map(IOMMUMemoryRegion* mr, hwaddr virt_start, hwaddr virt_end, hwaddr paddr, uint32_t flags) {
    const IOMMUAccessFlags perm = map_permission(flags);
    // Nothing is sent if no listener wants maps, for an MMIO mapping, or for one that allows
    // neither reads nor writes. Such mappings are still in the domain, where
    // virtio_iommu_translate finds them.
    if (!(mr->iommu_notify_flags & IOMMU_NOTIFIER_MAP) || (flags & VIRTIO_IOMMU_MAP_F_MMIO) || !perm) {
        return;
    }
    trace_virtio_iommu_notify_map(mr->name, virt_start, virt_end, paddr, perm);
    for_each_block(virt_start, virt_end, [&](hwaddr start, hwaddr mask) {
        IOMMUEvent event{.type = IOMMU_NOTIFIER_MAP,
                         .entry = {.target_as = &system_address_space,
                                   .iova = start,
                                   .translated_addr = paddr,
                                   .addr_mask = mask,
                                   .perm = perm}};
        memory_region_notify_iommu(mr, 0, event);
        // mask + 1 is the length of the block just sent. For the block that covers the whole space
        // it wraps to 0, which has no effect as no block follows.
        paddr += mask + 1;
    });
}

// Unlike the announcement of a map, this does not look at the mapping's flags, so an unmap is also
// sent for mappings whose map was held back.
void virtio_iommu_notify_unmap(IOMMUMemoryRegion* mr, hwaddr virt_start, hwaddr virt_end) {
    if (!(mr->iommu_notify_flags & IOMMU_NOTIFIER_UNMAP)) {
        return;
    }
    trace_virtio_iommu_notify_unmap(mr->name, virt_start, virt_end);
    for_each_block(virt_start, virt_end, [&](hwaddr start, hwaddr mask) {
        IOMMUEvent event{.type = IOMMU_NOTIFIER_UNMAP,
                         .entry = {.target_as = &system_address_space,
                                   .iova = start,
                                   .translated_addr = 0,
                                   .addr_mask = mask,
                                   .perm = IOMMU_NONE}};
        memory_region_notify_iommu(mr, 0, event);
    });
}

// Ends the membership on both sides, but leaves the domain in place even if this was its last
// member. The callers look at endpoint_list afterwards and drop the domain themselves, and the
// loop in virtio_iommu_put_domain needs the domain to survive each call.
void virtio_iommu_detach_endpoint_from_domain(VirtioIOMMUEndpoint* ep) {
    VirtioIOMMUDomain* domain = ep->domain;
    if (!domain) {
        return;
    }
    // virtio_iommu_notify_unmap tests the same flag; testing it here too spares the walk over the
    // mappings when no listener wants unmaps.
    if (ep->iommu_mr && (ep->iommu_mr->iommu_notify_flags & IOMMU_NOTIFIER_UNMAP)) {
        for (auto& [interval, mapping] : domain->mappings) {
            virtio_iommu_notify_unmap(ep->iommu_mr, interval.low, interval.high);
        }
    }
    domain->endpoint_list.remove_if([&](const VirtioIOMMUEndpointLink& link) { return link.id == ep->id; });
    // Cleared before the switch, which looks the endpoint up again and chooses the region by its
    // domain. Without a domain, the bypass setting decides.
    ep->domain = nullptr;
    if (ep->iommu_mr) {
        virtio_iommu_switch_address_space(sdev_of(ep->iommu_mr));
    }
}

// Finds or makes the endpoint of a requester id, and returns null if no known function has that
// id. An endpoint can exist without a region, after a load or once its bus has gone; it is linked
// again here. If that fails it stays in the tree, and a later request tries anew.
VirtioIOMMUEndpoint* virtio_iommu_get_endpoint(VirtioIOMMU* s, uint32_t ep_id) {
    if (VirtioIOMMUEndpoint* ep = virtio_iommu_find_endpoint(s, ep_id)) {
        if (!ep->iommu_mr) {
            ep->iommu_mr = virtio_iommu_mr(s, ep_id);
        }
        return ep->iommu_mr ? ep : nullptr;
    }
    IOMMUMemoryRegion* mr = virtio_iommu_mr(s, ep_id);
    if (!mr) {
        return nullptr;
    }
    auto ep = std::make_unique<VirtioIOMMUEndpoint>();
    ep->id = ep_id;
    ep->iommu_mr = mr;
    trace_virtio_iommu_get_endpoint(ep_id);
    return s->endpoints.emplace(ep_id, std::move(ep)).first->second.get();
}

// Detaches the members and then erases the domain together with its mappings; an unknown id does
// nothing. The id is taken by value because callers pass domain->id or the map's own key, and the
// erase destroys both.
void virtio_iommu_put_domain(VirtioIOMMU* s, uint32_t id) {
    auto it = s->domains.find(id);
    if (it == s->domains.end()) {
        return;
    }
    VirtioIOMMUDomain* domain = it->second.get();
    // Each pass removes at least the front link, either right here or within the detach, so the
    // loop comes to an end.
    while (!domain->endpoint_list.empty()) {
        VirtioIOMMUEndpoint* ep = virtio_iommu_find_endpoint(s, domain->endpoint_list.front().id);
        if (!ep || ep->domain != domain) {
            // A link that names no member (see virtio_iommu_drop_stale_links) detaches nothing.
            domain->endpoint_list.pop_front();
            continue;
        }
        virtio_iommu_detach_endpoint_from_domain(ep);
    }
    trace_virtio_iommu_put_domain(id);
    s->domains.erase(it);
}

// Finds or makes a domain of the wanted kind. The kind is settled when the domain is made; null
// means that the id is in use with the other kind.
VirtioIOMMUDomain* virtio_iommu_get_domain(VirtioIOMMU* s, uint32_t domain_id, bool bypass) {
    auto it = s->domains.find(domain_id);
    if (it != s->domains.end()) {
        return it->second->bypass == bypass ? it->second.get() : nullptr;
    }
    auto domain = std::make_unique<VirtioIOMMUDomain>();
    domain->id = domain_id;
    domain->bypass = bypass;
    trace_virtio_iommu_get_domain(domain_id);
    return s->domains.emplace(domain_id, std::move(domain)).first->second.get();
}

/// A load that fails after the domains leaves them naming endpoints that it never restored, which the guest may
/// since have attached to other domains: a domain names its own members only, or its mappings would reach them
/// and its end detach them. Under `mutex`.
void virtio_iommu_drop_stale_links(VirtioIOMMU* s) {
    for (auto& [id, domain] : s->domains) {
        domain->endpoint_list.remove_if([&, d = domain.get()](const VirtioIOMMUEndpointLink& link) {
            // Both directions have to agree: the endpoint must exist and must point back at this
            // same domain.
            const VirtioIOMMUEndpoint* ep = virtio_iommu_find_endpoint(s, link.id);
            return !ep || ep->domain != d;
        });
    }
}

/// Unplugging a bridge takes its secondary bus, and the functions behind it, with it, and nothing tells the IOMMU:
/// a bus is gone once the primary bus's hierarchy no longer reaches it. The endpoints of its functions leave their
/// domains (a domain left empty goes), and the bus is no longer found by its number nor switched. Only pointers
/// are compared here, since a gone bus's memory is no longer its own. Under `mutex`.
void virtio_iommu_forget_gone_buses(VirtioIOMMU* s) {
    // Without a primary bus there is no hierarchy to compare with, and without records there is
    // nothing to forget.
    if (!s->primary_bus || s->as_by_busptr.empty()) {
        return;
    }
    std::vector<PCIBus*> live;
    pci_for_each_bus_depth_first(
        PCI_BUS(s->primary_bus),
        [](PCIBus* bus, void* state) -> void* {
            static_cast<std::vector<PCIBus*>*>(state)->push_back(bus);
            return state;
        },
        nullptr, &live);
    bool forgot = false;
    for (auto it = s->as_by_busptr.begin(); it != s->as_by_busptr.end();) {
        if (std::find(live.begin(), live.end(), it->first) != live.end()) {
            ++it;
            continue;
        }
        IOMMUPciBus* gone = it->second.get();
        for (auto& [id, ep] : s->endpoints) {
            // sdev_of leads to the IOMMU's own record, which is still there. Its `bus` is compared
            // as an address and not followed.
            if (!ep->iommu_mr || sdev_of(ep->iommu_mr)->bus != gone->bus) {
                continue;
            }
            ep->iommu_mr = nullptr;
            // Unlinked by hand and not through virtio_iommu_detach_endpoint_from_domain, which
            // would switch the function's address space and so read the number of a bus that is
            // gone. Clearing the region pointer first keeps later code from switching it or
            // notifying it as well.
            if (VirtioIOMMUDomain* domain = std::exchange(ep->domain, nullptr)) {
                const uint32_t ep_id = ep->id;
                domain->endpoint_list.remove_if([&](const VirtioIOMMUEndpointLink& link) { return link.id == ep_id; });
                // With the list empty, virtio_iommu_put_domain has nobody to detach and just
                // erases the domain. It leaves s->endpoints alone, which is being walked here.
                if (domain->endpoint_list.empty()) {
                    virtio_iommu_put_domain(s, domain->id);
                }
            }
        }
        for (auto& sdev : gone->pbdev) {
            if (sdev) {
                sdev->bus = nullptr;
            }
        }
        // Moved and not freed, because a reader may still hold the region or the address space
        // inside. virtio_iommu_device_unrealize tears these records down along with the live ones.
        s->gone_buses.push_back(std::move(it->second));
        it = s->as_by_busptr.erase(it);
        forgot = true;
    }
    if (forgot) {
        // The cache may point at a record that has just left the map. Later lookups fill it again
        // from the buses that remain.
        s->iommu_pcibus_by_bus_num.fill(nullptr);
    }
}

// Empties both trees for a reset, a load or the end of the device, with `mutex` held. Gone buses
// are forgotten first, because dropping a domain switches the address spaces of its members and
// reads their bus numbers. The domains go before the endpoints, since detaching needs the endpoint
// objects.
void virtio_iommu_put_all(VirtioIOMMU* s) {
    virtio_iommu_forget_gone_buses(s);
    while (!s->domains.empty()) {
        virtio_iommu_put_domain(s, s->domains.begin()->first);
    }
    for (auto& [id, ep] : s->endpoints) {
        trace_virtio_iommu_put_endpoint(id);
    }
    s->endpoints.clear();
}

// ---- Requests ----

uint8_t virtio_iommu_attach(VirtioIOMMU* s, const virtio_iommu_req_attach& req) {
    const uint32_t domain_id = req.domain;
    const uint32_t ep_id = req.endpoint;
    const uint32_t flags = req.flags;
    trace_virtio_iommu_attach(domain_id, ep_id);
    // Unknown flags are refused before anything has changed.
    if (flags & ~VIRTIO_IOMMU_ATTACH_F_BYPASS) {
        return VIRTIO_IOMMU_S_INVAL;
    }
    VirtioIOMMUEndpoint* ep = virtio_iommu_get_endpoint(s, ep_id);
    if (!ep) {
        return VIRTIO_IOMMU_S_NOENT;
    }
    // An attach includes leaving the old domain. If the endpoint was its last member, that domain
    // is destroyed with its mappings, also when the request names the same id again:
    // virtio_iommu_get_domain then makes it anew without mappings.
    if (VirtioIOMMUDomain* previous = ep->domain) {
        virtio_iommu_detach_endpoint_from_domain(ep);
        if (previous->endpoint_list.empty()) {
            virtio_iommu_put_domain(s, previous->id);
        }
    }
    VirtioIOMMUDomain* domain = virtio_iommu_get_domain(s, domain_id, flags & VIRTIO_IOMMU_ATTACH_F_BYPASS);
    if (!domain) {
        // The domain exists with the other kind of translation.
        return VIRTIO_IOMMU_S_INVAL;
    }
    // Both sides of the membership are in place before the switch, which reads ep->domain to
    // choose the region.
    ep->domain = domain;
    domain->endpoint_list.push_front({ep->id});
    virtio_iommu_switch_address_space(sdev_of(ep->iommu_mr));
    // The endpoint sees what its domain maps already.
    for (auto& [interval, mapping] : domain->mappings) {
        virtio_iommu_notify_map(ep->iommu_mr, interval.low, interval.high, mapping.phys_addr, mapping.flags);
    }
    return VIRTIO_IOMMU_S_OK;
}

// An endpoint that is not in the named domain is refused and keeps its attachment. The domain
// outlives the detach itself, so its list can be read afterwards and the domain dropped if nobody
// is left in it.
uint8_t virtio_iommu_detach(VirtioIOMMU* s, const virtio_iommu_req_detach& req) {
    const uint32_t domain_id = req.domain;
    const uint32_t ep_id = req.endpoint;
    trace_virtio_iommu_detach(domain_id, ep_id);
    VirtioIOMMUEndpoint* ep = virtio_iommu_find_endpoint(s, ep_id);
    if (!ep) {
        return VIRTIO_IOMMU_S_NOENT;
    }
    VirtioIOMMUDomain* domain = ep->domain;
    if (!domain || domain->id != domain_id) {
        return VIRTIO_IOMMU_S_INVAL;
    }
    virtio_iommu_detach_endpoint_from_domain(ep);
    if (domain->endpoint_list.empty()) {
        virtio_iommu_put_domain(s, domain->id);
    }
    return VIRTIO_IOMMU_S_OK;
}

// The fewest mappings that the device holds whatever the size of the guest's RAM.
constexpr uint64_t MIN_MAPPINGS = 65536;

/// A hardware IOMMU keeps its tables in the guest's RAM, this device its mappings in the host's memory. A driver
/// needs no more of them than one for each page of the smallest size of all the RAM that the machine can have; a
/// MAP beyond that finds the device out of resources.
uint64_t virtio_iommu_max_mappings(const VirtioIOMMU* s) {
    const uint64_t mask = s->config_page_size_mask;
    // mask & -mask keeps the lowest set bit, which is the smallest page. With a mask ending in
    // f000 that is 4 KiB: 1 GiB of RAM then allows 262144 mappings, while 128 MiB would give 32768
    // and is raised to 65536.
    const uint64_t granule = mask ? mask & -mask : TARGET_PAGE_SIZE;
    const uint64_t ram = current_machine ? std::max(current_machine->ram_size, current_machine->maxram_size) : 0;
    return std::max(ram / granule, MIN_MAPPINGS);
}

// Summed up anew for each MAP, so there is no counter to keep in step with unmaps, dropped domains
// and loads.
uint64_t virtio_iommu_mapping_count(const VirtioIOMMU* s) {
    uint64_t count = 0;
    for (const auto& [id, domain] : s->domains) {
        count += domain->mappings.size();
    }
    return count;
}

// Adds one mapping to a domain and announces it to the members. The checks all come before the
// insertion, so a refused request leaves the domain as it was.
uint8_t virtio_iommu_map(VirtioIOMMU* s, const virtio_iommu_req_map& req) {
    const uint32_t domain_id = req.domain;
    const uint64_t virt_start = req.virt_start;
    const uint64_t virt_end = req.virt_end;
    const uint64_t phys_start = req.phys_start;
    const uint32_t flags = req.flags;
    trace_virtio_iommu_map(domain_id, virt_start, virt_end, phys_start, flags);
    if (flags & ~VIRTIO_IOMMU_MAP_F_MASK) {
        return VIRTIO_IOMMU_S_INVAL;
    }
    // An inverted interval would break the order of the mapping tree.
    if (virt_start > virt_end) {
        return VIRTIO_IOMMU_S_INVAL;
    }
    auto it = s->domains.find(domain_id);
    if (it == s->domains.end()) {
        return VIRTIO_IOMMU_S_NOENT;
    }
    VirtioIOMMUDomain* domain = it->second.get();
    if (domain->bypass) {
        return VIRTIO_IOMMU_S_INVAL;
    }
    const VirtioIOMMUInterval interval{virt_start, virt_end};
    // Relies on interval lookups taking ranges that overlap as equal, as virtio_iommu_unmap and
    // the lookup of a single address in virtio_iommu_translate do. With 0x1000 to 0x1fff mapped, a
    // request for 0x1800 to 0x27ff is found here and refused.
    if (domain->mappings.count(interval)) {
        return VIRTIO_IOMMU_S_INVAL;
    }
    // The limit applies to the device as a whole, not to one domain. At a limit of 65536, the MAP
    // that finds 65535 mappings is accepted and the next one is refused.
    if (const uint64_t limit = virtio_iommu_max_mappings(s); virtio_iommu_mapping_count(s) >= limit) {
        log_guest_error("virtio-iommu: no more than %" PRIu64 " mappings\n", limit);
        return VIRTIO_IOMMU_S_NOMEM;
    }
    domain->mappings.emplace(interval, VirtioIOMMUMapping{phys_start, flags});
    for (const VirtioIOMMUEndpointLink& link : domain->endpoint_list) {
        VirtioIOMMUEndpoint* ep = virtio_iommu_find_endpoint(s, link.id);
        // The region is null for an endpoint that a load brought in and that is not linked to its
        // function yet.
        if (ep && ep->iommu_mr) {
            virtio_iommu_notify_map(ep->iommu_mr, virt_start, virt_end, phys_start, flags);
        }
    }
    return VIRTIO_IOMMU_S_OK;
}

// Removes the mappings that lie within a range. The range need not match a former MAP: it may span
// several mappings, and one that meets none succeeds as well.
uint8_t virtio_iommu_unmap(VirtioIOMMU* s, const virtio_iommu_req_unmap& req) {
    const uint32_t domain_id = req.domain;
    const uint64_t virt_start = req.virt_start;
    const uint64_t virt_end = req.virt_end;
    trace_virtio_iommu_unmap(domain_id, virt_start, virt_end);
    if (virt_start > virt_end) {
        return VIRTIO_IOMMU_S_INVAL;
    }
    auto it = s->domains.find(domain_id);
    if (it == s->domains.end()) {
        return VIRTIO_IOMMU_S_NOENT;
    }
    VirtioIOMMUDomain* domain = it->second.get();
    if (domain->bypass) {
        return VIRTIO_IOMMU_S_INVAL;
    }
    const VirtioIOMMUInterval interval{virt_start, virt_end};
    // Each pass takes one mapping that overlaps the range, erases it and searches again until none
    // is left. The bounds are copied out first, because the trace behind the erase still needs
    // them.
    for (;;) {
        auto found = domain->mappings.find(interval);
        if (found == domain->mappings.end()) {
            return VIRTIO_IOMMU_S_OK;
        }
        const uint64_t low = found->first.low;
        const uint64_t high = found->first.high;
        // With 0x1000 to 0x2fff mapped, an unmap of 0x1000 to 0x1fff ends here, since 0x2fff lies
        // beyond its end.
        if (low < virt_start || high > virt_end) {
            // A mapping can only be removed whole.
            return VIRTIO_IOMMU_S_RANGE;
        }
        for (const VirtioIOMMUEndpointLink& link : domain->endpoint_list) {
            VirtioIOMMUEndpoint* ep = virtio_iommu_find_endpoint(s, link.id);
            if (ep && ep->iommu_mr) {
                virtio_iommu_notify_unmap(ep->iommu_mr, low, high);
            }
        }
        domain->mappings.erase(found);
        trace_virtio_iommu_unmap_done(domain_id, low, high);
    }
}

// Writes one property for each reserved region into `buf`, which must have VIOMMU_PROBE_SIZE bytes
// and come in zeroed: what follows the last property then reads as type 0, which ends the list for
// the guest. No state changes here, so a probe can be repeated.
uint8_t virtio_iommu_probe(VirtioIOMMU* s, const virtio_iommu_req_probe& req, uint8_t* buf) {
    const uint32_t ep_id = req.endpoint;
    if (!virtio_iommu_mr(s, ep_id)) {
        return VIRTIO_IOMMU_S_NOENT;
    }
    size_t used = 0;
    for (const ReservedRegion& region : s->reserved_regions) {
        // Tested before each copy, so that the properties cannot run into the tail that lies
        // behind them in the answer.
        if (used + sizeof(virtio_iommu_probe_resv_mem) > VIOMMU_PROBE_SIZE) {
            return VIRTIO_IOMMU_S_INVAL;
        }
        virtio_iommu_probe_resv_mem prop{};
        prop.type = VIRTIO_IOMMU_PROBE_T_RESV_MEM;
        prop.length = uint16_t(sizeof(prop) - 4);
        prop.subtype = uint8_t(region.type);
        prop.start = region.low;
        prop.end = region.high;
        trace_virtio_iommu_fill_resv_property(ep_id, region.low, region.high, prop.subtype);
        std::memcpy(buf + used, &prop, sizeof prop);
        used += sizeof prop;
    }
    return VIRTIO_IOMMU_S_OK;
}

template <class Req>
bool get_request(std::span<const iovec> out, Req* req) {
    // Reads the fields that follow the head and fails if the guest's readable buffers hold fewer
    // bytes. The tail does not count towards that length, as it belongs to the writable buffers.
    return iov_to_buf_full(out, sizeof(virtio_iommu_req_head), req, sizeof(Req)) == sizeof(Req);
}

// Serves the request queue until it is empty. A request is copied out of the guest's buffers,
// handled under `mutex` and answered with a status in the tail. A refused request is an ordinary
// answer, whereas buffers too small for the head or for the answer raise a virtio_error and end
// the loop.
void virtio_iommu_handle_command(VirtIODevice* vdev, VirtQueue* vq) {
    VirtioIOMMU* s = VIRTIO_IOMMU_OF(vdev);
    VirtQueueRun run(vdev, vq);
    for (;;) {
        VirtQueueElement* elem = run.pop(sizeof(VirtQueueElement));
        if (!elem) {
            return;
        }
        const std::span<const iovec> in(elem->in_segments, elem->in_num);
        const std::span<const iovec> out(elem->out_segments, elem->out_num);
        if (iov_total_length(in) < sizeof(virtio_iommu_req_tail) ||
            iov_total_length(out) < sizeof(virtio_iommu_req_head)) {
            // There may be no room for even a status, so the element is taken off the queue
            // without an answer and freed here.
            virtio_error(vdev, "virtio-iommu bad head/tail size");
            virtqueue_detach_element(vq, elem, 0);
            virtqueue_element_free(elem);
            return;
        }
        virtio_iommu_req_head head;
        iov_to_buf_full(out, 0, &head, sizeof head);
        // The PROBE answer is its properties followed by the tail; every other answer is the tail alone.
        std::array<uint8_t, VIOMMU_PROBE_SIZE + sizeof(virtio_iommu_req_tail)> answer{};
        size_t answer_len = sizeof(virtio_iommu_req_tail);
        // Remains the answer for a request type that the switch does not know.
        uint8_t status = VIRTIO_IOMMU_S_UNSUPP;
        {
            // Held for the handling alone and released before the guest's buffers are written. The
            // two clean-ups come first, so that the handlers meet neither a region of a bus that
            // went nor a link to another domain's endpoint.
            LockGuard guard(s->mutex);
            virtio_iommu_forget_gone_buses(s);
            virtio_iommu_drop_stale_links(s);
            switch (head.type) {
            case VIRTIO_IOMMU_T_ATTACH: {
                virtio_iommu_req_attach req;
                status = get_request(out, &req) ? virtio_iommu_attach(s, req) : uint8_t(VIRTIO_IOMMU_S_INVAL);
                break;
            }
            case VIRTIO_IOMMU_T_DETACH: {
                virtio_iommu_req_detach req;
                status = get_request(out, &req) ? virtio_iommu_detach(s, req) : uint8_t(VIRTIO_IOMMU_S_INVAL);
                break;
            }
            case VIRTIO_IOMMU_T_MAP: {
                virtio_iommu_req_map req;
                status = get_request(out, &req) ? virtio_iommu_map(s, req) : uint8_t(VIRTIO_IOMMU_S_INVAL);
                break;
            }
            case VIRTIO_IOMMU_T_UNMAP: {
                virtio_iommu_req_unmap req;
                status = get_request(out, &req) ? virtio_iommu_unmap(s, req) : uint8_t(VIRTIO_IOMMU_S_INVAL);
                break;
            }
            case VIRTIO_IOMMU_T_PROBE: {
                // Set before the request is read, so that a PROBE that is refused also answers
                // with 512 + 4 bytes and has its status at the end, where the guest looks for it.
                answer_len = answer.size();
                virtio_iommu_req_probe req;
                status =
                    get_request(out, &req) ? virtio_iommu_probe(s, req, answer.data()) : uint8_t(VIRTIO_IOMMU_S_INVAL);
                break;
            }
            default: break;
            }
        }
        // This can be true for PROBE alone, as the room for a bare tail was tested above. A PROBE
        // alters neither domains nor endpoints, so giving up at this point leaves nothing to undo.
        if (iov_total_length(in) < answer_len) {
            // A probe buffer without room for the properties and the tail.
            virtio_error(vdev, "virtio-iommu response buffer of %zu bytes is too small", iov_total_length(in));
            virtqueue_detach_element(vq, elem, 0);
            virtqueue_element_free(elem);
            return;
        }
        // The index is 0 for a bare tail and 512 for PROBE.
        answer[answer_len - sizeof(virtio_iommu_req_tail)] = status;
        iov_from_buf_full(in, 0, answer.data(), answer_len);
        virtqueue_push(vq, elem, unsigned(answer_len));
        virtio_notify(vdev, vq);
        virtqueue_element_free(elem);
    }
}

void no_event_buffer() {
    static bool printed;
    error_report_once_cond(&printed, "no buffer available in event queue to report event");
}

// Puts one fault into a buffer that the driver has queued. If there is none the fault is dropped,
// with a message that is printed once. It must run under the big lock: virtio_iommu_report_fault
// tests for it, and the bottom half runs in the main loop.
void virtio_iommu_send_fault(VirtioIOMMU* s, uint8_t reason, uint32_t flags, uint32_t endpoint, uint64_t address) {
    VirtIODevice* vdev = s;
    VirtQueueElement* elem = virtqueue_pop(s->event_vq, sizeof(VirtQueueElement));
    if (!elem) {
        no_event_buffer();
        return;
    }
    const std::span<const iovec> in(elem->in_segments, elem->in_num);
    virtio_iommu_fault fault{};
    if (iov_total_length(in) < sizeof fault) {
        virtio_error(vdev, "error buffer of wrong size");
        virtqueue_detach_element(s->event_vq, elem, 0);
        virtqueue_element_free(elem);
        return;
    }
    fault.reason = reason;
    fault.flags = flags;
    fault.endpoint = endpoint;
    fault.address = address;
    iov_from_buf_full(in, 0, &fault, sizeof fault);
    virtqueue_push(s->event_vq, elem, sizeof fault);
    virtio_notify(vdev, s->event_vq);
    virtqueue_element_free(elem);
}

/// Under `mutex`. The event queue and the interrupt are the main loop's, under the big lock: a translation without
/// it, for an IOThread's DMA, leaves the fault to the main loop. It may not take the big lock here, which the main
/// loop takes before `mutex`. The faults waiting are at most what the event queue can hold.
void virtio_iommu_report_fault(VirtioIOMMU* s, uint8_t reason, uint32_t flags, uint32_t endpoint, uint64_t address) {
    trace_virtio_iommu_report_fault(reason, flags, endpoint, address);
    if (zova_mutex_iothread_locked()) {
        virtio_iommu_send_fault(s, reason, flags, endpoint, address);
        return;
    }
    // virtio_iommu_device_unrealize clears fault_bh under `mutex`, which is held here too, so it
    // cannot vanish between this test and the scheduling.
    if (!s->fault_bh) {
        return;  // The device is going.
    }
    // At the limit the newest fault is the one dropped; those already waiting keep their order.
    if (s->pending_faults.size() >= size_t(VIOMMU_DEFAULT_QUEUE_SIZE)) {
        no_event_buffer();
        return;
    }
    s->pending_faults.push_back({reason, flags, endpoint, address});
    bh_schedule(s->fault_bh);
}

// Runs as the bottom half in the main loop, where the event queue may be used. The batch is
// swapped out as a whole, which leaves pending_faults empty for what comes later.
void virtio_iommu_report_pending_faults(VirtioIOMMU* s) {
    LockGuard guard(s->mutex);
    for (const VirtioIOMMUPendingFault& f : std::exchange(s->pending_faults, {})) {
        virtio_iommu_send_fault(s, f.reason, f.flags, f.endpoint, f.address);
    }
}

// ---- Translation ----

IOMMUTLBEntry virtio_iommu_translate(IOMMUMemoryRegion* mr, hwaddr addr, IOMMUAccessFlags flag, int) {
    // Answers one access of a function. The entry starts as an identity translation without
    // permission, so a path that refuses the access returns it unchanged. The order of the tests
    // matters: the global bypass, an unknown endpoint, reserved regions, a missing domain, a
    // bypass domain, the mapping and last its permissions.
    IOMMUDevice* sdev = sdev_of(mr);
    VirtioIOMMU* s = sdev->viommu;
    const uint32_t sid = iommu_sid(sdev);
    const uint64_t mask = uint32_t(s->config_page_size_mask);
    // The lowest set bit gives the page shift: a mask ending in f000 yields 12 and so an addr_mask
    // of 0xfff. 64 stands for no bit at all and gets a branch of its own below, because shifting a
    // 64-bit value by 64 is undefined.
    const unsigned granule = mask ? unsigned(std::countr_zero(mask)) : 64;
    IOMMUTLBEntry entry{.target_as = &system_address_space,
                        .iova = addr,
                        .translated_addr = addr,
                        .addr_mask = granule >= 64 ? ~hwaddr(0) : (hwaddr(1) << granule) - 1,
                        .perm = IOMMU_NONE};
    const bool bypass_allowed = s->config_bypass;
    trace_virtio_iommu_translate(mr->name, sid, addr, flag);
    LockGuard guard(s->mutex);
    VirtioIOMMUEndpoint* ep = virtio_iommu_find_endpoint(s, sid);
    // The global bypass is for functions that no domain holds. An attached endpoint goes on to the
    // rules of its domain even while bypass is on.
    if (bypass_allowed && (!ep || !ep->domain)) {
        entry.perm = flag;
        return entry;
    }
    if (!ep) {
        static bool printed;
        error_report_once_cond(&printed, "%s sid=%d is not known!!", __func__, int(sid));
        virtio_iommu_report_fault(s, VIRTIO_IOMMU_FAULT_R_UNKNOWN, VIRTIO_IOMMU_FAULT_F_ADDRESS, sid, addr);
        return entry;
    }
    // Reserved regions come before the domain's mappings, so a MAP over one has no effect on
    // accesses there. The MSI kind passes with its address unchanged; any other kind faults.
    for (const ReservedRegion& region : s->reserved_regions) {
        if (addr >= region.low && addr <= region.high) {
            if (region.type == VIRTIO_IOMMU_RESV_MEM_T_MSI) {
                entry.perm = flag;
                return entry;
            }
            virtio_iommu_report_fault(s, VIRTIO_IOMMU_FAULT_R_MAPPING, VIRTIO_IOMMU_FAULT_F_ADDRESS, sid, addr);
            return entry;
        }
    }
    if (!ep->domain) {
        static bool printed;
        error_report_once_cond(&printed, "%s %02x:%02x.%01x not attached to any domain", __func__, (sid >> 8) & 0xff,
                               unsigned(PCI_SLOT(sid & 0xff)), unsigned(PCI_FUNC(sid & 0xff)));
        virtio_iommu_report_fault(s, VIRTIO_IOMMU_FAULT_R_DOMAIN, VIRTIO_IOMMU_FAULT_F_ADDRESS, sid, addr);
        return entry;
    }
    if (ep->domain->bypass) {
        entry.perm = flag;
        return entry;
    }
    auto found = ep->domain->mappings.find(VirtioIOMMUInterval{addr, addr});
    if (found == ep->domain->mappings.end()) {
        static bool printed;
        error_report_once_cond(&printed, "%s no mapping for 0x%lx for sid=%d", __func__, addr, int(sid));
        virtio_iommu_report_fault(s, VIRTIO_IOMMU_FAULT_R_MAPPING, VIRTIO_IOMMU_FAULT_F_ADDRESS, sid, addr);
        return entry;
    }
    // Each direction is tested by itself, so an access that asks for both reports both if the
    // mapping allows neither.
    const bool read_fault = (flag & IOMMU_RO) && !(found->second.flags & VIRTIO_IOMMU_MAP_F_READ);
    const bool write_fault = (flag & IOMMU_WO) && !(found->second.flags & VIRTIO_IOMMU_MAP_F_WRITE);
    if (read_fault || write_fault) {
        static bool printed;
        error_report_once_cond(&printed, "%s permission error on 0x%lx(%d): allowed=%d", __func__, addr, int(flag),
                               int(found->second.flags));
        const uint32_t flags = (read_fault ? VIRTIO_IOMMU_FAULT_F_READ : 0) |
                               (write_fault ? VIRTIO_IOMMU_FAULT_F_WRITE : 0) | VIRTIO_IOMMU_FAULT_F_ADDRESS;
        virtio_iommu_report_fault(s, VIRTIO_IOMMU_FAULT_R_MAPPING, flags, sid, addr);
        return entry;
    }
    // Carries the offset within the mapping over: with 0x1000 mapped to 0x80000000, address 0x1234
    // becomes 0x80000234. The permission granted is what the access asked for, which can be less
    // than the mapping allows.
    entry.translated_addr = addr - found->first.low + found->second.phys_addr;
    entry.perm = flag;
    trace_virtio_iommu_translate_out(addr, entry.translated_addr, int(sid));
    return entry;
}

// Announces the present mappings of the function's domain, for a listener that came after they
// were made. The notifier passed in is not singled out: the events go through the region, as for a
// new MAP. Without a domain there is nothing to send.
void virtio_iommu_replay(IOMMUMemoryRegion* mr, IOMMUNotifier*) {
    VirtioIOMMU* s = sdev_of(mr)->viommu;
    LockGuard guard(s->mutex);
    VirtioIOMMUEndpoint* ep = virtio_iommu_find_endpoint(s, iommu_sid(sdev_of(mr)));
    if (!ep || !ep->domain) {
        return;
    }
    for (auto& [interval, mapping] : ep->domain->mappings) {
        trace_virtio_iommu_remap(mr->name, interval.low, interval.high, mapping.phys_addr);
        virtio_iommu_notify_map(mr, interval.low, interval.high, mapping.phys_addr, mapping.flags);
    }
}

// Accepts or refuses a change in what the listeners of a region want. Nothing has to be recorded
// on success, because the notify functions read iommu_notify_flags at each call.
int virtio_iommu_notify_flag_changed(IOMMUMemoryRegion* mr, IOMMUNotifierFlag old, IOMMUNotifierFlag next,
                                     Error** errp) {
    if (next & IOMMU_NOTIFIER_DEVIOTLB_UNMAP) {
        error_set_msg(errp, "Virtio-iommu does not support dev-iotlb yet");
        return -EINVAL;
    }
    if (old == IOMMU_NOTIFIER_NONE) {
        trace_virtio_iommu_notify_flag_add(mr->name);
    } else if (next == IOMMU_NOTIFIER_NONE) {
        trace_virtio_iommu_notify_flag_del(mr->name);
    }
    return 0;
}

// Narrows the page sizes on offer to those that new_mask has as well. From 0xfffffffffffff000 and
// 0xffffffffffff0000 the latter remains, and the smallest page grows from 4 KiB to 64 KiB. Masks
// without a common size are refused at any time.
int virtio_iommu_set_page_size_mask(IOMMUMemoryRegion* mr, uint64_t new_mask, Error** errp) {
    VirtioIOMMU* s = sdev_of(mr)->viommu;
    const uint64_t cur_mask = s->config_page_size_mask;
    trace_virtio_iommu_set_page_size_mask(mr->name, cur_mask, new_mask);
    if ((cur_mask & new_mask) == 0) {
        error_set_msg(errp, "virtio-iommu page mask 0x%lx is incompatible with mask 0x%lx", cur_mask, new_mask);
        return -1;
    }
    if (phase_check(PHASE_MACHINE_READY)) {
        // The guest may have read the mask already: it can only be kept.
        if (std::countr_zero(cur_mask) != std::countr_zero(new_mask)) {
            error_set_msg(errp, "virtio-iommu page mask 0x%lx is incompatible with mask 0x%lx", cur_mask, new_mask);
            return -1;
        }
        // The smallest page is the same in both masks by now, so they can differ in larger sizes
        // alone. That earns a warning, and the old mask stays in force.
        if (cur_mask != new_mask) {
            warn_report_msg("virtio-iommu page mask 0x%lx does not match 0x%lx", cur_mask, new_mask);
        }
        return 0;
    }
    s->config_page_size_mask = cur_mask & new_mask;
    return 0;
}

// ---- Address spaces ----

AddressSpace* virtio_iommu_find_add_as(PCIBus* bus, VirtioIOMMU* s, int devfn) {
    {
        // A bus that went may have left its record under the address of this one.
        LockGuard guard(s->mutex);
        virtio_iommu_forget_gone_buses(s);
    }
    // The lookup makes a null entry for a bus seen for the first time, which is filled right
    // below. A function's space is made once and found again by later calls, so they return the
    // same pointer for as long as the bus is known.
    auto& sbus = s->as_by_busptr[bus];
    if (!sbus) {
        sbus = std::make_unique<IOMMUPciBus>();
        sbus->bus = bus;
    }
    auto& sdev = sbus->pbdev[size_t(devfn)];
    if (!sdev) {
        static unsigned mr_index;
        // The counter is shared by all devices of this type, so functions with the same devfn on
        // different buses get different names. The first region made, at devfn 8, is
        // virtio-iommu-memory-region-0-8.
        const std::string name = string_printf("%s-%d-%d", TYPE_VIRTIO_IOMMU_MEMORY_REGION, mr_index++, devfn);
        trace_virtio_iommu_init_iommu_mr(name.c_str());
        sdev = std::make_unique<IOMMUDevice>();
        sdev->viommu = s;
        sdev->bus = bus;
        sdev->devfn = devfn;
        memory_region_init_container(&sdev->root, s, name, UINT64_MAX);
        address_space_setup(&sdev->as, &sdev->root, TYPE_VIRTIO_IOMMU);
        // UINT64_MAX is the whole of the 2^64 bytes.
        memory_region_init_as_alias(&sdev->bypass_mr, s, "system", get_system_memory_root(), 0, UINT64_MAX);
        memory_region_init_iommu_region(&sdev->iommu_mr, TYPE_VIRTIO_IOMMU_MEMORY_REGION, s, name, UINT64_MAX);
        // With equal offset and priority, it is the enabled flags that decide which of the two is
        // seen. The switch below sets them before the address space is handed out.
        memory_region_attach_subregion_prio(&sdev->root, 0, &sdev->iommu_mr, 0);
        memory_region_attach_subregion_prio(&sdev->root, 0, &sdev->bypass_mr, 0);
        virtio_iommu_switch_address_space(sdev.get());
    }
    return &sdev->as;
}

// Needed when the bypass setting changed or when a load is complete, as both can alter the choice
// for functions outside any domain. Gone buses are forgotten first, since the switch reads the
// number of each function's bus.
void virtio_iommu_switch_address_space_all(VirtioIOMMU* s) {
    {
        LockGuard guard(s->mutex);
        virtio_iommu_forget_gone_buses(s);
    }
    for (auto& [bus, sbus] : s->as_by_busptr) {
        for (auto& sdev : sbus->pbdev) {
            if (sdev) {
                virtio_iommu_switch_address_space(sdev.get());
            }
        }
    }
}

// ---- Device ----

void virtio_iommu_get_config(VirtioIOMMU* s, uint8_t* config_data) {
    // Offers the full range of I/O addresses and of domain ids, from 0 to the largest value of the
    // type. Starting from a zeroed struct keeps the reserved bytes at 0.
    virtio_iommu_config config{};
    config.page_size_mask = s->config_page_size_mask;
    config.input_start = 0;
    config.input_end = UINT64_MAX;
    config.domain_start = 0;
    config.domain_end = UINT32_MAX;
    config.probe_size = VIOMMU_PROBE_SIZE;
    config.bypass = s->config_bypass;
    trace_virtio_iommu_get_config(s->config_page_size_mask, uint64_t(0), UINT64_MAX, 0, int(UINT32_MAX & 0x7fffffff),
                                  VIOMMU_PROBE_SIZE, s->config_bypass);
    std::memcpy(config_data, &config, sizeof config);
}

void virtio_iommu_set_config(VirtioIOMMU* s, const uint8_t* config_data) {
    virtio_iommu_config config;
    std::memcpy(&config, config_data, sizeof config);
    // Writes to the other fields are ignored. A driver that writes back the value it read passes
    // without having negotiated the feature, as nothing changes.
    if (config.bypass != s->config_bypass) {
        if (!virtio_vdev_has_feature(s, VIRTIO_IOMMU_F_BYPASS_CONFIG)) {
            virtio_error(s, "cannot set config.bypass");
            return;
        }
        if (config.bypass != 0 && config.bypass != 1) {
            virtio_error(s, "invalid config.bypass value '%u'", config.bypass);
            return;
        }
        s->config_bypass = config.bypass;
        // Functions outside any domain change regions now; attached ones keep the region that
        // their domain calls for.
        virtio_iommu_switch_address_space_all(s);
    }
    trace_virtio_iommu_set_config(config.bypass);
}

uint64_t virtio_iommu_get_features(VirtioIOMMU* s, uint64_t f, Error**) { return f | s->features; }

// The reset of the device, as a driver can ask for it. It drops domains and endpoints but leaves
// config_bypass alone, which virtio_iommu_system_reset puts back.
void virtio_iommu_device_reset(VirtioIOMMU* s) {
    LockGuard guard(s->mutex);
    virtio_iommu_put_all(s);
    // Faults of the driver that went are not told to the next.
    s->pending_faults.clear();
}

void virtio_iommu_system_reset(VirtioIOMMU* s) {
    // The guest's bypass choice does not survive a reset of the machine.
    s->config_bypass = s->boot_bypass;
    // Comes after the assignment, because the switch reads the new value.
    virtio_iommu_switch_address_space_all(s);
}

void virtio_iommu_set_status(VirtioIOMMU*, uint8_t status) { trace_virtio_iommu_device_status(status); }

// Makes the request queue first and the event queue second, so their numbers are 0 and 1; the
// error path here and virtio_iommu_device_unrealize delete them by these numbers.
void virtio_iommu_device_realize(VirtioIOMMU* s, Error** errp) {
    virtio_init(s, VIRTIO_ID_IOMMU, sizeof(virtio_iommu_config));
    s->req_vq = virtio_add_queue(s, VIOMMU_DEFAULT_QUEUE_SIZE, virtio_iommu_handle_command);
    // Faults are the device's to send; a kick on this queue has nothing to do.
    s->event_vq = virtio_add_queue(s, VIOMMU_DEFAULT_QUEUE_SIZE, nullptr);
    // Starts with the page sizes of the target's mask. virtio_iommu_set_page_size_mask can narrow
    // them until the machine is ready.
    s->config_page_size_mask = TARGET_PAGE_MASK;
    s->config_bypass = s->boot_bypass;
    s->features = (uint64_t(1) << VIRTIO_F_VERSION_1) | (uint64_t(1) << VIRTIO_RING_F_EVENT_IDX) |
                  (uint64_t(1) << VIRTIO_RING_F_INDIRECT_DESC) | (uint64_t(1) << VIRTIO_IOMMU_F_INPUT_RANGE) |
                  (uint64_t(1) << VIRTIO_IOMMU_F_DOMAIN_RANGE) | (uint64_t(1) << VIRTIO_IOMMU_F_MAP_UNMAP) |
                  (uint64_t(1) << VIRTIO_IOMMU_F_MMIO) | (uint64_t(1) << VIRTIO_IOMMU_F_PROBE) |
                  (uint64_t(1) << VIRTIO_IOMMU_F_BYPASS_CONFIG);
    s->iommu_pcibus_by_bus_num.fill(nullptr);
    // The last way to fail. The bottom half, the hook on the PCI bus and the reset handler come
    // after it, so the queues and the virtio state are what has to be undone.
    if (!s->primary_bus) {
        error_set_msg(errp, "VIRTIO-IOMMU is not attached to any PCI bus!");
        virtio_del_queue(s, 1);
        virtio_del_queue(s, 0);
        virtio_cleanup(s);
        return;
    }
    s->fault_bh =
        main_loop_bh_create({virtio_iommu_report_pending_faults, s}, "virtio_iommu_fault", &s->mem_reentrancy_guard);
    // From here on virtio_iommu_find_add_as can be called, which chooses a region by
    // config_bypass. The settings and the empty cache therefore have to be in place before.
    pci_setup_iommu(PCI_BUS(s->primary_bus), hook<virtio_iommu_find_add_as>, s);
    zova_register_reset({virtio_iommu_system_reset, s});
}

// First stops what could call back into the device, the reset handler and a load's pending
// handler. Then the trees, the address spaces and the bottom half go, and last the queues, as the
// bottom half sends its faults through one of them.
void virtio_iommu_device_unrealize(VirtioIOMMU* s) {
    zova_unregister_reset({virtio_iommu_system_reset, s});
    if (s->postload_handler) {
        vm_state_change_handler_remove(std::exchange(s->postload_handler, nullptr));
    }
    s->iommu_pcibus_by_bus_num.fill(nullptr);
    {
        LockGuard guard(s->mutex);
        virtio_iommu_put_all(s);
    }
    // Each space holds a reference on the device, through its root, so they go now. Their records stay until
    // the device is freed, for readers that may still hold them.
    const auto teardown = [](IOMMUPciBus& sbus) {
        for (auto& sdev : sbus.pbdev) {
            if (sdev) {
                address_space_drop_listeners(&sdev->as);
                address_space_teardown(&sdev->as);
            }
        }
    };
    for (auto& [bus, sbus] : s->as_by_busptr) {
        teardown(*sbus);
    }
    for (auto& sbus : s->gone_buses) {
        teardown(*sbus);
    }
    {
        // Under `mutex`, so that a translation for an IOThread has either queued its fault before
        // this point or finds fault_bh null and drops it.
        LockGuard guard(s->mutex);
        s->pending_faults.clear();
        s->fault_bh.reset();
    }
    virtio_del_queue(s, 1);
    virtio_del_queue(s, 0);
    virtio_cleanup(s);
}

// ---- Saved state ----

constexpr VMStateField interval_fields[] = {VMSTATE(VirtioIOMMUInterval, low), VMSTATE(VirtioIOMMUInterval, high)};
constexpr VMStateDescription interval_vmstate{
    .name = "interval", .version_id = 1, .minimum_version_id = 1, .fields = interval_fields};
constexpr VMStateField mapping_fields[] = {VMSTATE(VirtioIOMMUMapping, phys_addr), VMSTATE(VirtioIOMMUMapping, flags)};
constexpr VMStateDescription mapping_vmstate{
    .name = "mapping", .version_id = 1, .minimum_version_id = 1, .fields = mapping_fields};
// A member travels as its bare id. The endpoint object is made again in iommu_post_load, and its
// region is found once the machine is loaded.
constexpr VMStateField endpoint_fields[] = {VMSTATE(VirtioIOMMUEndpointLink, id)};
constexpr VMStateDescription endpoint_vmstate{
    .name = "endpoint", .version_id = 1, .minimum_version_id = 1, .fields = endpoint_fields};
constexpr VMStateField domain_fields[] = {
    VMSTATE(VirtioIOMMUDomain, id),
    // The version of a container's row is the one its records load at.
    VMSTATE_MAP(VirtioIOMMUDomain, mappings, mapping_vmstate, interval_vmstate).since(1),
    VMSTATE_LIST(VirtioIOMMUDomain, endpoint_list, endpoint_vmstate).since(1),
    VMSTATE(VirtioIOMMUDomain, bypass).since(2),
};
constexpr VMStateDescription domain_vmstate{
    .name = "domain", .version_id = 2, .minimum_version_id = 2, .fields = domain_fields};

/// Links the endpoints to the regions of their functions and switches every function's address space.
void virtio_iommu_restore_endpoints(VirtioIOMMU* s) {
    // Stays locked while virtio_iommu_switch_address_space_all takes `mutex` again below, as the
    // requests do when they switch a function. The mutex thus has to allow nesting within one
    // thread.
    LockGuard guard(s->mutex);
    virtio_iommu_forget_gone_buses(s);
    // Lookups during the load may have cached a bus under the number it had before its bridge was loaded.
    s->iommu_pcibus_by_bus_num.fill(nullptr);
    for (auto& [id, ep] : s->endpoints) {
        // Null if no function answers to the id now; virtio_iommu_get_endpoint tries again at a
        // later attach.
        ep->iommu_mr = virtio_iommu_mr(s, id);
    }
    virtio_iommu_switch_address_space_all(s);
}

/// Sends the DMA of every function through its translating region, which decides at each access with the
/// requester id that the function has then, as switching would: bypassed functions are let through there too.
void virtio_iommu_translate_all(VirtioIOMMU* s) {
    // Looks at neither bus numbers nor endpoints, unlike virtio_iommu_switch_address_space. Both
    // regions are set in the same order as there, with bypass_mr off before iommu_mr comes on.
    for (auto& [bus, sbus] : s->as_by_busptr) {
        for (auto& sdev : sbus->pbdev) {
            if (sdev) {
                memory_region_set_enabled_flag(&sdev->bypass_mr, false);
                memory_region_set_enabled_flag(&sdev->iommu_mr, true);
            }
        }
    }
}

void virtio_iommu_postload_cb(VirtioIOMMU* s, bool, RunState) {
    // The first change of the run state comes after the whole machine was loaded.
    vm_state_change_handler_remove(s->postload_handler);
    // Cleared so that virtio_iommu_device_unrealize does not remove the handler a second time, and
    // so that another load can install it again.
    s->postload_handler = nullptr;
    virtio_iommu_restore_endpoints(s);
}

int iommu_post_load(VirtioIOMMU* s, int) {
    // The endpoints travel inside their domains; the endpoint tree is rebuilt from them. An endpoint's id holds
    // its bus number, which a bridge's state, loaded after this device's but before the devices behind it, brings
    // back: until the machine is loaded the endpoints are not linked to their functions, and every function
    // translates, as the devices' own loads may already read their rings through it.
    for (auto& [domain_id, domain] : s->domains) {
        // The map's key wins over the id in the record. Detaching compares domain->id with the
        // request, and dropping an empty domain looks it up by that id, so the two must match.
        domain->id = domain_id;
        for (const VirtioIOMMUEndpointLink& link : domain->endpoint_list) {
            // iommu_pre_load emptied the tree, so a hit means that the saved state names this
            // endpoint twice. An endpoint has a single domain pointer and cannot be in both.
            if (s->endpoints.count(link.id)) {
                error_report_msg("virtio-iommu: endpoint %u of domain %u cannot be restored", link.id, domain_id);
                return -EINVAL;
            }
            // iommu_mr stays null until virtio_iommu_restore_endpoints. Translations work without
            // it, as they find the endpoint by requester id and then need just its domain.
            auto ep = std::make_unique<VirtioIOMMUEndpoint>();
            ep->id = link.id;
            ep->domain = domain.get();
            s->endpoints.emplace(link.id, std::move(ep));
        }
        // Overlapping intervals would make lookups in the tree ambiguous.
        for (auto& [interval, mapping] : domain->mappings) {
            if (interval.low > interval.high) {
                error_report_msg("virtio-iommu: inverted mapping in domain %u", domain_id);
                return -EINVAL;
            }
        }
    }
    virtio_iommu_translate_all(s);
    // A second load before the run state first changes keeps the handler that is installed
    // already.
    if (!s->postload_handler) {
        s->postload_handler = vm_state_change_handler_add({virtio_iommu_postload_cb, s});
    }
    return 0;
}

// iommu_post_load refuses an endpoint that is named twice, so a link that no longer matches its
// endpoint must not be written out.
int iommu_pre_save(VirtioIOMMU* s) {
    LockGuard guard(s->mutex);
    virtio_iommu_drop_stale_links(s);
    return 0;
}

// Drops what this side has built up so far. Endpoints left in the tree would look like duplicates
// to iommu_post_load.
int iommu_pre_load(VirtioIOMMU* s) {
    LockGuard guard(s->mutex);
    virtio_iommu_put_all(s);
    return 0;
}

// The endpoint tree is not listed, because iommu_post_load builds it from the domains. The page
// size mask and boot_bypass are not listed either; realize and the properties set them on the
// loading side.
constexpr VMStateField iommu_device_fields[] = {
    VMSTATE_MAP(VirtioIOMMU, domains, domain_vmstate).since(2),
    VMSTATE(VirtioIOMMU, config_bypass).named("config.bypass").since(2),
};
constexpr VMStateDescription iommu_device_vmstate{
    .name = "virtio-iommu-device",
    .version_id = 2,
    .minimum_version_id = 2,
    .pre_load = hook<iommu_pre_load>,
    .post_load = hook<iommu_post_load>,
    .pre_save = hook<iommu_pre_save>,
    .fields = iommu_device_fields,
};

constexpr VMStateField iommu_fields[] = {VMSTATE_VIRTIO_DEVICE(VirtioIOMMU)};
// The priority serves to have this state loaded ahead of the devices that may translate through
// the IOMMU during their own loads, as iommu_post_load expects.
constexpr VMStateDescription iommu_vmstate{
    .name = "virtio-iommu",
    .version_id = 1,
    .minimum_version_id = 1,
    .priority = MIG_PRI_IOMMU,
    .fields = iommu_fields,
};

// boot_bypass is the value that config_bypass takes at realize and at each reset of the machine.
// With the default of true, functions reach system memory directly until a driver attaches them to
// a domain or turns bypass off.
constexpr Property virtio_iommu_properties[] = {
    PROPERTY_LINK(VirtioIOMMU, primary_bus, "primary-bus", TYPE_PCI_BUS),
    PROPERTY(VirtioIOMMU, boot_bypass, "boot-bypass", true),
};

void virtio_iommu_class_init(VirtioDeviceClass* vdc) {
    // There are two descriptions: the outer one, set through the DeviceClass base, and the IOMMU's
    // own part, set as vdc->vmsd below. The qualifier is needed because VirtioDeviceClass has a
    // vmsd of its own that would hide this one.
    vdc->DeviceClass::vmsd = &iommu_vmstate;
    device_class_set_props(vdc, virtio_iommu_properties);
    vdc->categories |= DEVICE_CATEGORY_MISC;
    vdc->realize = hook<virtio_iommu_device_realize>;
    vdc->unrealize = hook<virtio_iommu_device_unrealize>;
    vdc->reset = hook<virtio_iommu_device_reset>;
    vdc->get_config = hook<virtio_iommu_get_config>;
    vdc->set_config = hook<virtio_iommu_set_config>;
    vdc->get_features = hook<virtio_iommu_get_features>;
    vdc->set_status = hook<virtio_iommu_set_status>;
    vdc->vmsd = &iommu_device_vmstate;
}

const TypeRegistration<VirtioIOMMU> virtio_iommu_type{{
    .name = TYPE_VIRTIO_IOMMU,
    .parent = TYPE_VIRTIO_DEVICE,
    .class_init = hook<virtio_iommu_class_init>,
}};

// These hooks are given just the region and reach the device through sdev_of. A region of this
// type must therefore not be created outside an IOMMUDevice.
void virtio_iommu_memory_region_class_init(IOMMUMemoryRegionClass* imrc) {
    imrc->translate = hook<virtio_iommu_translate>;
    imrc->replay = hook<virtio_iommu_replay>;
    imrc->notify_flag_changed = hook<virtio_iommu_notify_flag_changed>;
    imrc->set_page_size_mask = hook<virtio_iommu_set_page_size_mask>;
}

const TypeRegistration<IOMMUMemoryRegion, IOMMUMemoryRegionClass> virtio_iommu_memory_region_type{{
    .name = TYPE_VIRTIO_IOMMU_MEMORY_REGION,
    .parent = TYPE_IOMMU_MEMORY_REGION,
    .class_init = hook<virtio_iommu_memory_region_class_init>,
}};

}  // namespace

// Chooses how a function's DMA goes: through iommu_mr, which translates each access, or through
// bypass_mr, an alias of system memory. It has to run after each change of the endpoint's domain
// or of config_bypass, and the bus must still exist because its number is read. Callers may hold
// `mutex` already.
void virtio_iommu_switch_address_space(IOMMUDevice* sdev) {
    VirtioIOMMU* s = sdev->viommu;
    const uint32_t sid = iommu_sid(sdev);
    bool use_remapping = false;
    {
        LockGuard guard(s->mutex);
        VirtioIOMMUEndpoint* ep = virtio_iommu_find_endpoint(s, sid);
        // The domain's kind decides for an attached endpoint. A function that was not attached, or
        // has no endpoint at all, follows the device-wide setting.
        if (ep && ep->domain) {
            use_remapping = !ep->domain->bypass;
        } else {
            use_remapping = !s->config_bypass;
        }
    }
    trace_virtio_iommu_switch_address_space(pci_bus_num(sdev->bus), PCI_SLOT(sdev->devfn), PCI_FUNC(sdev->devfn),
                                            use_remapping);
    // Never both, and never neither, for more than one step.
    if (use_remapping) {
        memory_region_set_enabled_flag(&sdev->bypass_mr, false);
        memory_region_set_enabled_flag(&sdev->iommu_mr, true);
    } else {
        memory_region_set_enabled_flag(&sdev->iommu_mr, false);
        memory_region_set_enabled_flag(&sdev->bypass_mr, true);
    }
}

// Defaulted here, where IOMMUDevice and IOMMUPciBus are complete types: destroying the records
// that the device owns through smart pointers needs their full definition.
VirtioIOMMU::VirtioIOMMU() = default;
VirtioIOMMU::~VirtioIOMMU() = default;

}  // namespace zova
