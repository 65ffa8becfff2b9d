// The interrupts of an assigned PCI function. The host kernel signals each of them on an eventfd that the main
// loop watches, and this model turns the signal into an INTx level, an MSI or an MSI-X message of the PCI core.
// The accelerator here routes no interrupt in the kernel, so every one passes through the main loop.
//
// A level-triggered INTx is masked by the host until this model unmasks it, which it does at the guest's next
// trapped access to the device: while one is pending, the direct BAR windows are switched off.
//
// Everything runs under the big lock.

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "base/async/main_loop.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"
#include "base/zom/property.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/vfio/pci.h"
#include "machine/board/machine.h"

namespace zova {

ZOVA_TRACE_EVENT(vfio_intx_enable, " (%s)");
ZOVA_TRACE_EVENT(vfio_intx_disable, " (%s)");
ZOVA_TRACE_EVENT(vfio_intx_interrupt, " (%s) Pin %c");
ZOVA_TRACE_EVENT(vfio_intx_eoi, " (%s) EOI");
ZOVA_TRACE_EVENT(vfio_intx_update, " (%s) IRQ moved %d -> %d");
ZOVA_TRACE_EVENT(vfio_msi_enable, " (%s) Enabled %d MSI vectors");
ZOVA_TRACE_EVENT(vfio_msi_disable, " (%s)");
ZOVA_TRACE_EVENT(vfio_msi_interrupt, " (%s) vector %d 0x%" PRIx64 "/0x%x");
ZOVA_TRACE_EVENT(vfio_msix_enable, " (%s)");
ZOVA_TRACE_EVENT(vfio_msix_disable, " (%s)");
ZOVA_TRACE_EVENT(vfio_msix_vector_do_use, " (%s) vector %d used");
ZOVA_TRACE_EVENT(vfio_msix_vector_release, " (%s) vector %d released");
ZOVA_TRACE_EVENT(vfio_msix_pba_enable, " (%s)");
ZOVA_TRACE_EVENT(vfio_msix_pba_disable, " (%s)");
ZOVA_TRACE_EVENT(vfio_msi_setup, "%s PCI MSI CAP @0x%x");
ZOVA_TRACE_EVENT(vfio_msix_early_setup, "%s PCI MSI-X CAP @0x%x, BAR %d, offset 0x%x, entries %d");
ZOVA_TRACE_EVENT(vfio_msix_fixup, " (%s) MSI-X region %d mmap start 0x%" PRIx64 " end 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_msix_relo, " (%s) BAR %d offset 0x%x");

namespace {

constexpr unsigned PCI_MSIX_FLAGS = 2, PCI_MSIX_TABLE = 4, PCI_MSIX_PBA = 8;
constexpr uint16_t PCI_MSIX_FLAGS_QSIZE = 0x07ff;
constexpr uint32_t PCI_MSIX_FLAGS_BIRMASK = 0x7;
constexpr uint16_t PCI_MSI_FLAGS_QMASK = 0x000e, PCI_MSI_FLAGS_64BIT = 0x0080, PCI_MSI_FLAGS_MASKBIT = 0x0100;

VFIOPCIDevice* vdev_of(VFIODevice* vbasedev) { return static_cast<VFIOPCIDevice*>(vbasedev->dev); }
const char* name_of(VFIOPCIDevice* vdev) { return vdev->vbasedev.name.c_str(); }

void vfio_mmap_set_enabled(VFIOPCIDevice* vdev, bool enabled) {
    for (VFIOBAR& bar : vdev->bars) {
        vfio_region_mmaps_set_enabled(&bar.region, enabled);
    }
}

bool vfio_pending_any(const VFIOPCIDevice* vdev, int below) {
    for (int i = 0; i < below; i++) {
        if (vdev->msix->pending[size_t(i) / 64] & (uint64_t{1} << (i % 64))) {
            return true;
        }
    }
    return false;
}

// ---- INTx ----

void vfio_intx_mmap_enable(VFIOPCIDevice* vdev) {
    if (vdev->intx.pending) {
        timer_arm(&vdev->intx.mmap_timer, zova_clock_now_ms(ZovaClockType::Virtual) + int64_t(vdev->intx.mmap_timeout));
        return;
    }
    vfio_mmap_set_enabled(vdev, true);
}

void vfio_intx_interrupt(VFIOPCIDevice* vdev) {
    if (!event_notifier_drain(&vdev->intx.interrupt)) {
        return;
    }
    trace_vfio_intx_interrupt(name_of(vdev), 'A' + vdev->intx.pin);
    vdev->intx.pending = true;
    pci_irq_handler(vdev, vdev->intx.pin, 1);
    vfio_mmap_set_enabled(vdev, false);
    if (vdev->intx.mmap_timeout) {
        timer_arm(&vdev->intx.mmap_timer, zova_clock_now_ms(ZovaClockType::Virtual) + int64_t(vdev->intx.mmap_timeout));
    }
}

void vfio_intx_update(VFIOPCIDevice* vdev, const PCIINTxRoute* route) {
    if (!pci_intx_route_changed(&vdev->intx.route, route)) {
        return;
    }
    trace_vfio_intx_update(name_of(vdev), vdev->intx.route.irq, route->irq);
    vdev->intx.route = *route;
    if (route->mode != PCIINTxRoute::ENABLED) {
        return;
    }
    // The guest's end of interrupt may have been lost while the route changed.
    vfio_intx_eoi(&vdev->vbasedev);
}

// ---- MSI and MSI-X ----

void vfio_msi_interrupt(VFIOMSIVector* vector) {
    if (!event_notifier_drain(&vector->interrupt)) {
        return;
    }
    VFIOPCIDevice* vdev = vector->vdev;
    const unsigned nr = unsigned(vector - vdev->msi_vectors.data());
    MSIMessage msg;
    void (*notify)(PCIDevice*, unsigned);
    if (vdev->interrupt == VFIO_INT_MSIX) {
        if (msix_is_masked(vdev, nr)) {
            vdev->msix->pending[nr / 64] |= uint64_t{1} << (nr % 64);
            memory_region_set_enabled_flag(&vdev->msix_pba_mmio, true);
            trace_vfio_msix_pba_enable(name_of(vdev));
        }
        msg = msix_get_message(vdev, nr);
        notify = msix_notify;
    } else if (vdev->interrupt == VFIO_INT_MSI) {
        msg = msi_get_message(vdev, nr);
        notify = msi_notify;
    } else {
        return;
    }
    trace_vfio_msi_interrupt(name_of(vdev), int(nr), msg.address, msg.data);
    notify(vdev, nr);
}

void vfio_vector_watch(VFIOMSIVector* vector, bool watched) {
    if (event_notifier_fd(&vector->interrupt) < 0) {
        return;
    }
    main_loop_set_event_notifier_handler(&vector->interrupt,
                                         watched ? Callback<void()>{vfio_msi_interrupt, vector} : nullptr);
}

/// Hands the kernel one descriptor for each vector counted in use, -1 for the others. Returns what it returns.
int vfio_enable_vectors(VFIOPCIDevice* vdev, bool msix) {
    const uint32_t count = uint32_t(vdev->nr_vectors);
    std::vector<uint8_t> buf(sizeof(VfioIrqSet) + 4 * size_t(count));
    const VfioIrqSet head{.argsz = uint32_t(buf.size()),
                          .flags = VFIO_IRQ_SET_DATA_EVENTFD | VFIO_IRQ_SET_ACTION_TRIGGER,
                          .index = msix ? VFIO_PCI_MSIX_IRQ_INDEX : VFIO_PCI_MSI_IRQ_INDEX,
                          .start = 0,
                          .count = count};
    std::memcpy(buf.data(), &head, sizeof(head));
    for (uint32_t i = 0; i < count; i++) {
        VFIOMSIVector* vector = &vdev->msi_vectors[i];
        int32_t fd = -1;
        if (vector->use) {
            const bool routed = vector->virq >= 0 && !(msix && msix_is_masked(vdev, i));
            fd = event_notifier_fd(routed ? &vector->kvm_interrupt : &vector->interrupt);
        }
        std::memcpy(buf.data() + sizeof(head) + 4 * i, &fd, 4);
    }
    return vfio_syscalls.ioctl(vdev->vbasedev.fd, VFIO_DEVICE_SET_IRQS, buf.data());
}

// Batches of in-kernel route changes. The accelerator here makes no routes, so a batch only brackets the
// vector set-up as it would for one that did.
void vfio_prepare_kvm_msi_virq_batch(VFIOPCIDevice* vdev) {
    assert(!vdev->defer_kvm_irq_routing);
    vdev->defer_kvm_irq_routing = true;
}

void vfio_commit_kvm_msi_virq_batch(VFIOPCIDevice* vdev) {
    assert(vdev->defer_kvm_irq_routing);
    vdev->defer_kvm_irq_routing = false;
}

void vfio_msi_disable_common(VFIOPCIDevice* vdev) {
    for (VFIOMSIVector& vector : vdev->msi_vectors) {
        if (vector.use) {
            vfio_vector_watch(&vector, false);
            event_notifier_close(&vector.interrupt);
        }
    }
    vdev->msi_vectors.clear();
    vdev->nr_vectors = 0;
    vdev->interrupt = VFIO_INT_NONE;
}

void vfio_intx_reenable(VFIOPCIDevice* vdev) {
    Error* err = nullptr;
    if (vfio_intx_enable(vdev, &err)) {
        error_report_prefixed(err, "vfio %s: ", name_of(vdev));
    }
}

int vfio_msix_vector_do_use(VFIOPCIDevice* vdev, unsigned nr, bool watched) {
    trace_vfio_msix_vector_do_use(name_of(vdev), int(nr));
    VFIOMSIVector* vector = &vdev->msi_vectors[nr];
    if (!vector->use) {
        vector->vdev = vdev;
        vector->virq = -1;
        if (event_notifier_init(&vector->interrupt, false)) {
            error_report_msg("vfio: Error: event_notifier_init failed");
        }
        vector->use = true;
        msix_vector_use(vdev, nr);
    }
    vfio_vector_watch(vector, watched);
    // No in-kernel route can be made, updated or removed here: the vector keeps signalling its own notifier.
    if (int(nr) + 1 > vdev->nr_vectors) {
        // The host is given only as many vectors as the guest uses, so growing them reprograms them all.
        vdev->nr_vectors = int(nr) + 1;
        if (!vdev->defer_kvm_irq_routing) {
            vfio_irq_index_disable(&vdev->vbasedev, VFIO_PCI_MSIX_IRQ_INDEX);
            if (int ret = vfio_enable_vectors(vdev, true)) {
                error_report_msg("vfio: failed to enable vectors, %d", ret);
            }
        }
    } else {
        Error* err = nullptr;
        const int fd = event_notifier_fd(vector->virq >= 0 ? &vector->kvm_interrupt : &vector->interrupt);
        if (vfio_set_irq_signaling(&vdev->vbasedev, VFIO_PCI_MSIX_IRQ_INDEX, int(nr), VFIO_IRQ_SET_ACTION_TRIGGER, fd,
                                   &err)) {
            error_report_prefixed(err, "vfio %s: ", name_of(vdev));
        }
    }
    vdev->msix->pending[nr / 64] &= ~(uint64_t{1} << (nr % 64));
    if (!vfio_pending_any(vdev, vdev->nr_vectors)) {
        memory_region_set_enabled_flag(&vdev->msix_pba_mmio, false);
        trace_vfio_msix_pba_disable(name_of(vdev));
    }
    return 0;
}

int vfio_msix_vector_use(PCIDevice* pdev, unsigned nr, MSIMessage) {
    return vfio_msix_vector_do_use(static_cast<VFIOPCIDevice*>(pdev), nr, true);
}

void vfio_msix_vector_release(PCIDevice* pdev, unsigned nr) {
    auto* vdev = static_cast<VFIOPCIDevice*>(pdev);
    trace_vfio_msix_vector_release(name_of(vdev), int(nr));
    VFIOMSIVector* vector = &vdev->msi_vectors[nr];
    // A routed vector goes back to this model's own notifier, which sets the pending bit while it is masked.
    // Without a route the kernel signals that notifier already.
    if (vector->virq >= 0) {
        Error* err = nullptr;
        if (vfio_set_irq_signaling(&vdev->vbasedev, VFIO_PCI_MSIX_IRQ_INDEX, int(nr), VFIO_IRQ_SET_ACTION_TRIGGER,
                                   event_notifier_fd(&vector->interrupt), &err)) {
            error_report_prefixed(err, "vfio %s: ", name_of(vdev));
        }
    }
}

// ---- MSI-X layout ----

uint64_t round_up_page(uint64_t v) {
    const uint64_t page = zova_real_host_page_size();
    return (v + page - 1) & ~(page - 1);
}

/// Leaves the pages of the MSI-X table out of the direct windows of its BAR, so that the guest's table accesses
/// reach the emulated table.
void vfio_pci_fixup_msix_region(VFIOPCIDevice* vdev) {
    VFIOMSIXLayout* msix = vdev->msix.get();
    VFIORegion* region = &vdev->bars[msix->table_bar].region;
    if (vfio_region_has_cap(&vdev->vbasedev, msix->table_bar, VFIO_REGION_INFO_CAP_MSIX_MAPPABLE)) {
        return;
    }
    if (region->mmaps.size() != 1 || region->mmaps[0]->offset || region->mmaps[0]->size != region->size) {
        return;
    }
    const uint64_t start = msix->table_offset & ~uint64_t(zova_real_host_page_size() - 1);
    const uint64_t end = round_up_page(uint64_t(msix->table_offset) + uint64_t(msix->entries) * PCI_MSIX_ENTRY_SIZE);
    VFIOMmap* first = region->mmaps[0].get();
    if (start == 0) {
        if (end >= region->size) {
            region->mmaps.clear();
            trace_vfio_msix_fixup(name_of(vdev), msix->table_bar, uint64_t{0}, uint64_t{0});
            return;
        }
        first->offset = off_t(end);
        first->size = region->size - end;
        trace_vfio_msix_fixup(name_of(vdev), msix->table_bar, uint64_t(first->offset),
                              uint64_t(first->offset) + first->size);
    } else if (end >= region->size) {
        first->size = start;
        trace_vfio_msix_fixup(name_of(vdev), msix->table_bar, uint64_t(first->offset),
                              uint64_t(first->offset) + first->size);
    } else {
        first->size = start;
        trace_vfio_msix_fixup(name_of(vdev), msix->table_bar, uint64_t(first->offset),
                              uint64_t(first->offset) + first->size);
        auto second = std::make_unique<VFIOMmap>();
        second->offset = off_t(end);
        second->size = region->size - end;
        trace_vfio_msix_fixup(name_of(vdev), msix->table_bar, uint64_t(second->offset),
                              uint64_t(second->offset) + second->size);
        region->mmaps.push_back(std::move(second));
    }
}

/// Moves the table and the pending bits to a BAR of their own choosing, grown or made for them, so that they
/// no longer share pages with registers the guest should reach directly.
void vfio_pci_relocate_msix(VFIOPCIDevice* vdev, Error** errp) {
    if (vdev->msix_relo == OFF_AUTO_PCIBAR_OFF) {
        return;
    }
    VFIOMSIXLayout* msix = vdev->msix.get();
    uint64_t msix_sz = uint64_t(msix->entries) * PCI_MSIX_ENTRY_SIZE + ((uint64_t(msix->entries) + 63) & ~63ull) / 8;
    msix_sz = std::bit_ceil(round_up_page(msix_sz));
    if (vdev->msix_relo == OFF_AUTO_PCIBAR_AUTO) {
        // No device is known to need a particular BAR.
        error_set_msg(errp, "No automatic MSI-X relocation available for device %04x:%04x", vdev->vendor_id,
                      vdev->device_id);
        return;
    }
    const int target = int(vdev->msix_relo) - int(OFF_AUTO_PCIBAR_BAR0);
    VFIOBAR* bar = &vdev->bars[target];
    if (bar->ioport) {
        error_set_msg(errp, "Invalid MSI-X relocation BAR %d, I/O port BAR", target);
        return;
    }
    if (!bar->size && target > 0 && vdev->bars[target - 1].mem64) {
        error_set_msg(errp, "Invalid MSI-X relocation BAR %d, consumed by 64-bit BAR %d", target, target - 1);
        return;
    }
    if (bar->size > (uint64_t{1} << 30) && !bar->mem64) {
        error_set_msg(errp, "Invalid MSI-X relocation BAR %d, no space to extend 32-bit BAR", target);
        return;
    }
    // The structures go to the upper half of a grown BAR, at an offset that the capability's 32-bit registers
    // must be able to name.
    if (bar->size && std::max<uint64_t>(bar->size, msix_sz) + msix_sz > uint64_t{1} << 32) {
        error_set_msg(errp, "Invalid MSI-X relocation BAR %d, too large for the MSI-X table offset", target);
        return;
    }
    if (!bar->size) {
        if (target < PCI_ROM_SLOT - 1 && !vdev->bars[target + 1].size) {
            bar->mem64 = true;
            bar->type = PCI_BASE_ADDRESS_MEM_TYPE_64;
        }
        bar->type |= PCI_BASE_ADDRESS_MEM_PREFETCH;
        bar->size = msix_sz;
        msix->table_offset = 0;
    } else {
        bar->size = std::max<size_t>(bar->size * 2, msix_sz * 2);
        msix->table_offset = uint32_t(bar->size / 2);
    }
    msix->table_bar = uint8_t(target);
    msix->pba_bar = uint8_t(target);
    msix->pba_offset = msix->table_offset + uint32_t(msix->entries) * PCI_MSIX_ENTRY_SIZE;
    trace_vfio_msix_relo(name_of(vdev), msix->table_bar, msix->table_offset);
}

bool vfio_read_config_bytes(VFIOPCIDevice* vdev, void* buf, size_t len, unsigned pos, Error** errp, const char* what) {
    const ssize_t got = vfio_syscalls.pread(vdev->vbasedev.fd, buf, len, vdev->config_offset + off_t(pos));
    if (got != ssize_t(len)) {
        error_set_errno_msg(errp, got < 0 ? errno : EFAULT, "%s", what);
        return false;
    }
    return true;
}

}  // namespace

// ---- INTx ----

int vfio_intx_enable(VFIOPCIDevice* vdev, Error** errp) {
    const uint8_t pin = uint8_t(vfio_pci_read_config(vdev, PCI_INTERRUPT_PIN, 1));
    // A pin beyond INTD is no pin the bus can route.
    if (!pin || pin > PCI_NUM_PINS) {
        return 0;
    }
    vfio_disable_interrupts(vdev);
    vdev->intx.pin = uint8_t(pin - 1);
    vdev->config[PCI_INTERRUPT_PIN] = pin;
    if (int ret = event_notifier_init(&vdev->intx.interrupt, false)) {
        error_set_errno_msg(errp, -ret, "event_notifier_init failed");
        return ret;
    }
    main_loop_set_event_notifier_handler(&vdev->intx.interrupt, {vfio_intx_interrupt, vdev});
    if (int ret = vfio_set_irq_signaling(&vdev->vbasedev, VFIO_PCI_INTX_IRQ_INDEX, 0, VFIO_IRQ_SET_ACTION_TRIGGER,
                                         event_notifier_fd(&vdev->intx.interrupt), errp)) {
        main_loop_set_event_notifier_handler(&vdev->intx.interrupt, nullptr);
        event_notifier_close(&vdev->intx.interrupt);
        return ret;
    }
    vdev->interrupt = VFIO_INT_INTx;
    trace_vfio_intx_enable(name_of(vdev));
    return 0;
}

void vfio_intx_disable(VFIOPCIDevice* vdev) {
    timer_cancel(&vdev->intx.mmap_timer);
    vfio_irq_index_disable(&vdev->vbasedev, VFIO_PCI_INTX_IRQ_INDEX);
    vdev->intx.pending = false;
    pci_irq_handler(vdev, vdev->intx.pin, 0);
    vfio_mmap_set_enabled(vdev, true);
    main_loop_set_event_notifier_handler(&vdev->intx.interrupt, nullptr);
    event_notifier_close(&vdev->intx.interrupt);
    vdev->interrupt = VFIO_INT_NONE;
    trace_vfio_intx_disable(name_of(vdev));
}

void vfio_intx_eoi(VFIODevice* vbasedev) {
    VFIOPCIDevice* vdev = vdev_of(vbasedev);
    if (!vdev->intx.pending) {
        return;
    }
    trace_vfio_intx_eoi(vbasedev->name.c_str());
    vdev->intx.pending = false;
    pci_irq_handler(vdev, vdev->intx.pin, 0);
    vfio_irq_unmask_one(vbasedev, VFIO_PCI_INTX_IRQ_INDEX);
}

void vfio_intx_mmap_timer_setup(VFIOPCIDevice* vdev) {
    timer_setup(&vdev->intx.mmap_timer, ZovaClockType::Virtual, SCALE_MS, {vfio_intx_mmap_enable, vdev});
    vdev->intx.mmap_timer_ready = true;
}

void vfio_intx_mmap_timer_free(VFIOPCIDevice* vdev) {
    if (vdev->intx.mmap_timer_ready) {
        timer_cancel(&vdev->intx.mmap_timer);
        timer_deinit(&vdev->intx.mmap_timer);
        vdev->intx.mmap_timer_ready = false;
    }
}

void vfio_intx_routing_notifier(PCIDevice* pdev) {
    auto* vdev = static_cast<VFIOPCIDevice*>(pdev);
    if (vdev->interrupt != VFIO_INT_INTx) {
        return;
    }
    const PCIINTxRoute route = pci_device_route_intx_to_irq(pdev, vdev->intx.pin);
    vfio_intx_update(vdev, &route);
}

void vfio_irqchip_change(VFIOPCIDevice* vdev) {
    const PCIINTxRoute route = vdev->intx.route;
    vfio_intx_update(vdev, &route);
}

void vfio_disable_interrupts(VFIOPCIDevice* vdev) {
    // Leaving MSI or MSI-X returns to INTx, which is then left too.
    if (vdev->interrupt == VFIO_INT_MSIX) {
        vfio_msix_disable(vdev);
    } else if (vdev->interrupt == VFIO_INT_MSI) {
        vfio_msi_disable(vdev);
    }
    if (vdev->interrupt == VFIO_INT_INTx) {
        vfio_intx_disable(vdev);
    }
}

// ---- MSI ----

void vfio_msi_enable(VFIOPCIDevice* vdev) {
    vfio_disable_interrupts(vdev);
    vdev->nr_vectors = int(msi_nr_vectors_allocated(vdev));
    for (;;) {
        vfio_prepare_kvm_msi_virq_batch(vdev);
        vdev->msi_vectors = std::vector<VFIOMSIVector>(size_t(vdev->nr_vectors));
        for (VFIOMSIVector& vector : vdev->msi_vectors) {
            vector.vdev = vdev;
            vector.virq = -1;
            vector.use = true;
            if (event_notifier_init(&vector.interrupt, false)) {
                error_report_msg("vfio: Error: event_notifier_init failed");
            }
            vfio_vector_watch(&vector, true);
            // Unless "x-no-kvm-msi", an in-kernel route would be tried here; there is none to be had.
        }
        vfio_commit_kvm_msi_virq_batch(vdev);
        vdev->interrupt = VFIO_INT_MSI;
        const int ret = vfio_enable_vectors(vdev, false);
        if (!ret) {
            break;
        }
        if (ret < 0) {
            error_report_msg("vfio: Error: Failed to setup MSI fds: %m");
        } else {
            error_report_msg("vfio: Error: Failed to enable %d MSI vectors, retry with %d", vdev->nr_vectors, ret);
        }
        const int asked = vdev->nr_vectors;
        vfio_msi_disable_common(vdev);
        // Retry only with fewer: a kernel that kept asking for as many or more would have us retry for ever.
        if (ret > 0 && ret < asked) {
            vdev->nr_vectors = ret;
            continue;
        }
        error_report_msg("vfio: Error: Failed to enable MSI");
        return;
    }
    trace_vfio_msi_enable(name_of(vdev), vdev->nr_vectors);
}

void vfio_msi_disable(VFIOPCIDevice* vdev) {
    vfio_irq_index_disable(&vdev->vbasedev, VFIO_PCI_MSI_IRQ_INDEX);
    vfio_msi_disable_common(vdev);
    vfio_intx_reenable(vdev);
    trace_vfio_msi_disable(name_of(vdev));
}

// ---- MSI-X ----

void vfio_msix_enable(VFIOPCIDevice* vdev) {
    vfio_disable_interrupts(vdev);
    vdev->msi_vectors = std::vector<VFIOMSIVector>(vdev->msix->entries);
    for (VFIOMSIVector& vector : vdev->msi_vectors) {
        vector.vdev = vdev;
        vector.virq = -1;
    }
    vdev->interrupt = VFIO_INT_MSIX;
    // The PCI core calls use for each vector that is unmasked now.
    vfio_prepare_kvm_msi_virq_batch(vdev);
    if (msix_set_vector_notifiers(vdev, vfio_msix_vector_use, vfio_msix_vector_release, nullptr)) {
        error_report_msg("vfio: msix_set_vector_notifiers failed");
    }
    vfio_commit_kvm_msi_virq_batch(vdev);
    if (vdev->nr_vectors) {
        if (int ret = vfio_enable_vectors(vdev, true)) {
            error_report_msg("vfio: failed to enable vectors, %d", ret);
        }
    } else {
        // A guest that enabled MSI-X with every vector masked: the function is still put in MSI-X mode, with
        // vector 0 signalling a notifier that nothing watches yet.
        vfio_msix_vector_do_use(vdev, 0, false);
        vfio_msix_vector_release(vdev, 0);
    }
    trace_vfio_msix_enable(name_of(vdev));
}

void vfio_msix_disable(VFIOPCIDevice* vdev) {
    if (vdev->msix_vector_use_notifier) {
        msix_unset_vector_notifiers(vdev);
    }
    for (size_t i = 0; i < vdev->msi_vectors.size(); i++) {
        if (vdev->msi_vectors[i].use) {
            vfio_msix_vector_release(vdev, unsigned(i));
            msix_vector_unuse(vdev, unsigned(i));
        }
    }
    if (vdev->nr_vectors) {
        vfio_irq_index_disable(&vdev->vbasedev, VFIO_PCI_MSIX_IRQ_INDEX);
    }
    vfio_msi_disable_common(vdev);
    vfio_intx_reenable(vdev);
    std::fill(vdev->msix->pending.begin(), vdev->msix->pending.end(), 0);
    trace_vfio_msix_disable(name_of(vdev));
}

void vfio_teardown_msi(VFIOPCIDevice* vdev) {
    msi_uninit(vdev);
    if (vdev->msix) {
        if (msix_present(vdev)) {
            msix_uninit(vdev, vdev->bars[vdev->msix->table_bar].mr, vdev->bars[vdev->msix->pba_bar].mr);
        }
        vdev->msix->pending.clear();
    }
}

// ---- Capabilities ----

void vfio_msix_early_setup(VFIOPCIDevice* vdev, Error** errp) {
    ErrorGuard guard(errp);
    const uint8_t pos = pci_find_capability(vdev, PCI_CAP_ID_MSIX);
    if (!pos) {
        return;
    }
    uint8_t ctrl_buf[2], table_buf[4], pba_buf[4];
    if (!vfio_read_config_bytes(vdev, ctrl_buf, 2, pos + PCI_MSIX_FLAGS, errp, "failed to read PCI MSIX FLAGS") ||
        !vfio_read_config_bytes(vdev, table_buf, 4, pos + PCI_MSIX_TABLE, errp, "failed to read PCI MSIX TABLE") ||
        !vfio_read_config_bytes(vdev, pba_buf, 4, pos + PCI_MSIX_PBA, errp, "failed to read PCI MSIX PBA")) {
        return;
    }
    const uint16_t ctrl = pci_get_word(ctrl_buf);
    const uint32_t table = pci_get_long(table_buf);
    const uint32_t pba = pci_get_long(pba_buf);
    auto msix = std::make_unique<VFIOMSIXLayout>();
    msix->table_bar = uint8_t(table & PCI_MSIX_FLAGS_BIRMASK);
    msix->table_offset = table & ~PCI_MSIX_FLAGS_BIRMASK;
    msix->pba_bar = uint8_t(pba & PCI_MSIX_FLAGS_BIRMASK);
    msix->pba_offset = pba & ~PCI_MSIX_FLAGS_BIRMASK;
    msix->entries = uint16_t((ctrl & PCI_MSIX_FLAGS_QSIZE) + 1);
    // Indicators 6 and 7 name no BAR; such structures can only be given to the guest by relocating them.
    const bool relocating = vdev->msix_relo != OFF_AUTO_PCIBAR_OFF;
    if (msix->table_bar >= PCI_ROM_SLOT && !relocating) {
        error_set_msg(errp, "hardware reports invalid configuration, MSIX table in BAR %d", msix->table_bar);
        return;
    }
    const uint64_t pba_region_size = msix->pba_bar < PCI_ROM_SLOT ? vdev->bars[msix->pba_bar].region.size : 0;
    if (msix->pba_offset >= pba_region_size) {
        // Some functions report a PBA offset past the end of its BAR; where the real place is known, use it.
        if (vdev->vendor_id == 0x1425 && (vdev->device_id & 0xff00) == 0x5800) {
            msix->pba_offset = 0x1000;
        } else if (vdev->vendor_id == 0x1d22 && vdev->device_id == 0x3685) {
            msix->pba_offset = 0xb400;
        } else if (!relocating) {
            error_set_msg(errp, "hardware reports invalid configuration, MSIX PBA outside of specified BAR");
            return;
        }
    }
    if (msix->pba_bar >= PCI_ROM_SLOT && !relocating) {
        error_set_msg(errp, "hardware reports invalid configuration, MSIX PBA outside of specified BAR");
        return;
    }
    trace_vfio_msix_early_setup(name_of(vdev), pos, msix->table_bar, msix->table_offset, msix->entries);
    vdev->msix = std::move(msix);
    if (vdev->msix->table_bar < PCI_ROM_SLOT) {
        vfio_pci_fixup_msix_region(vdev);
    }
    vfio_pci_relocate_msix(vdev, errp);
}

int vfio_msi_setup(VFIOPCIDevice* vdev, int pos, Error** errp) {
    uint8_t buf[2];
    const ssize_t got = vfio_syscalls.pread(vdev->vbasedev.fd, buf, 2, vdev->config_offset + pos + PCI_CAP_FLAGS);
    if (got != 2) {
        const int err = got < 0 ? errno : EFAULT;
        error_set_errno_msg(errp, err, "failed reading MSI PCI_CAP_FLAGS");
        return -err;
    }
    const uint16_t ctrl = pci_get_word(buf);
    const bool msi_64bit = ctrl & PCI_MSI_FLAGS_64BIT;
    const bool msi_maskbit = ctrl & PCI_MSI_FLAGS_MASKBIT;
    // The two largest encodings are reserved; no function has more than 32 vectors.
    const unsigned entries = std::min(1u << ((ctrl & PCI_MSI_FLAGS_QMASK) >> 1), PCI_MSI_VECTORS_MAX);
    trace_vfio_msi_setup(name_of(vdev), unsigned(pos));
    const unsigned size = 0xa + (msi_maskbit ? 0xa : 0) + (msi_64bit ? 0x4 : 0);
    // The function's own layout: a capability that runs off the end of the space it lives in cannot be shown.
    if (unsigned(pos) + size > PCI_CONFIG_SPACE_SIZE) {
        error_set_msg(errp, "MSI capability of %u bytes runs past configuration space", size);
        return -EINVAL;
    }
    Error* err = nullptr;
    const int ret = msi_init(vdev, uint8_t(pos), entries, msi_64bit, msi_maskbit, &err);
    if (ret < 0) {
        if (ret == -ENOTSUP) {
            error_destroy(err);
            return 0;
        }
        error_forward_prefixed(errp, err, "msi_init failed: ");
        return ret;
    }
    vdev->msi_cap_size = size;
    return 0;
}

int vfio_msix_setup(VFIOPCIDevice* vdev, int pos, Error** errp) {
    VFIOMSIXLayout* msix = vdev->msix.get();
    MemoryRegion* table_bar = vdev->bars[msix->table_bar].mr;
    MemoryRegion* pba_bar = vdev->bars[msix->pba_bar].mr;
    if (!table_bar || !pba_bar) {
        error_set_msg(errp, "hardware reports invalid configuration, MSIX table or PBA in an unimplemented BAR");
        return -EINVAL;
    }
    msix->pending.assign((size_t(msix->entries) + 63) / 64, 0);
    Error* err = nullptr;
    const int ret = msix_init(vdev, msix->entries, table_bar, msix->table_bar, msix->table_offset, pba_bar,
                              msix->pba_bar, msix->pba_offset, uint8_t(pos), &err);
    if (ret < 0) {
        if (ret == -ENOTSUP) {
            warn_report_and_free(err);
            return 0;
        }
        error_forward(errp, err);
        return ret;
    }
    // The emulated pending bits are shown only while a masked vector has fired; until then the device's own are.
    memory_region_set_enabled_flag(&vdev->msix_pba_mmio, false);
    // A machine whose interrupt controller handles the table itself leaves it to the device.
    if (current_machine && object_property_find(current_machine, "vfio-no-msix-emulation") &&
        object_property_get_bool(current_machine, "vfio-no-msix-emulation", nullptr)) {
        memory_region_set_enabled_flag(&vdev->msix_table_mmio, false);
    }
    return 0;
}

}  // namespace zova
