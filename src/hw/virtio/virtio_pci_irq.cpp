// "virtio-pci" interrupts and notifiers: MSI-X vectors and their use counts, INTx with the ISR, the guest
// notifiers with the MSI-X mask notifiers, the ioeventfds of the notification registers, and mapped doorbells.

#include <algorithm>

#include "hw/pci/msix.h"
#include "hw/virtio/virtio_pci.h"

namespace zova {
namespace {

// Connects a virtio device's interrupts and queue notifications to PCI. An interrupt leaves as an
// MSI-X message when MSI-X is on, and otherwise as an INTx level taken from bit 0 of the device's
// ISR. Guest notifiers are set up queue by queue, and nvqs_with_notifiers records how many queues
// were asked for, which the MSI-X unmask, mask and poll callbacks use to pick the queues they may
// touch. The callbacks go in after the notifiers exist and come out before these are closed. In
// the other direction, ioeventfds turn guest writes to the notification registers into event
// notifier signals.
VirtioPCI* transport(Device* d) { return static_cast<VirtioPCI*>(d); }
VirtIODevice* plugged(VirtioPCI* proxy) { return virtio_bus_get_device(&proxy->bus); }

bool uses_notifier_mask(VirtIODevice* vdev) {
    return vdev->use_guest_notifier_mask && VIRTIO_DEVICE_GET_CLASS(vdev)->guest_notifier_mask;
}

// Teardown removes the handler before it closes the notifier, so that no handler is left on a
// closed descriptor. A failed event_notifier_init returns before anything else is changed, so the
// caller has just the earlier queues to undo.
int set_guest_notifier(VirtioPCI* proxy, int n, bool assign) {
    VirtIODevice* vdev = plugged(proxy);
    VirtQueue* vq = virtio_get_queue(vdev, n);
    EventNotifier* notifier = virtio_queue_get_guest_notifier(vq);
    if (assign) {
        if (const int r = event_notifier_init(notifier, false); r < 0) {
            return r;
        }
        virtio_queue_set_guest_notifier_fd_handler(vq, true, false);
    } else {
        virtio_queue_set_guest_notifier_fd_handler(vq, false, false);
        event_notifier_close(notifier);
    }
    // With MSI-X on, vector_mask and vector_unmask drive the device's mask. Without it those do
    // not apply, so assigning opens the queue's notifier here and removing masks it again.
    if (!msix_enabled(proxy) && uses_notifier_mask(vdev)) {
        VIRTIO_DEVICE_GET_CLASS(vdev)->guest_notifier_mask(vdev, n, !assign);
    }
    return 0;
}

/// The queues on `vector`, up to the first unused slot, that have guest notifiers.
template <class F>
int for_each_notified_queue(VirtioPCI* proxy, unsigned vector, F body) {
    VirtIODevice* vdev = plugged(proxy);
    int done = 0;
    for (VirtQueue* vq = virtio_vector_first_queue(vdev, uint16_t(vector)); vq; vq = virtio_vector_next_queue(vq)) {
        const int n = virtio_get_queue_index(vq);
        // A size of 0 marks an unused slot and ends the walk. A queue beyond the notifier count is
        // merely skipped, as a later one on the same vector may still qualify.
        if (!virtio_queue_get_num(vdev, n)) {
            break;
        }
        if (n >= proxy->nvqs_with_notifiers) {
            continue;
        }
        if (const int r = body(n); r < 0) {
            return r;
        }
        done++;
    }
    return done;
}

int vector_unmask(PCIDevice* dev, unsigned vector, MSIMessage) {
    auto* proxy = static_cast<VirtioPCI*>(dev);
    VirtIODevice* vdev = plugged(proxy);
    auto* k = VIRTIO_DEVICE_GET_CLASS(vdev);
    const int r = for_each_notified_queue(proxy, vector, [&](int n) {
        if (vdev->use_guest_notifier_mask && k->guest_notifier_mask) {
            // Unmask first and look for a pending interrupt second: in the other order, one that
            // arrives between the two steps would be missed by both.
            k->guest_notifier_mask(vdev, n, false);
            // An interrupt that came while masked must not be lost.
            if (k->guest_notifier_pending && k->guest_notifier_pending(vdev, n)) {
                (void)event_notifier_signal(virtio_queue_get_guest_notifier(virtio_get_queue(vdev, n)));
            }
        }
        return 0;
    });
    // On success the walk gives the number of queues it handled, which is reported here as plain
    // 0.
    return r < 0 ? r : 0;
}

void vector_mask(PCIDevice* dev, unsigned vector) {
    auto* proxy = static_cast<VirtioPCI*>(dev);
    VirtIODevice* vdev = plugged(proxy);
    auto* k = VIRTIO_DEVICE_GET_CLASS(vdev);
    for_each_notified_queue(proxy, vector, [&](int n) {
        // A device that cannot mask in its notifier leaves the interrupt to the MSI-X core's pending bit.
        if (vdev->use_guest_notifier_mask && k->guest_notifier_mask) {
            k->guest_notifier_mask(vdev, n, true);
        }
        return 0;
    });
}

// Moves interrupts held back by masking into the MSI-X pending bits, for the masked vectors in
// [first, end): with first 1 and end 3 these are 1 and 2. A device that can tell whether a queue
// is pending is asked. Otherwise the notifier is drained, which consumes its signal, and the
// pending bit carries the interrupt on.
void vector_poll(PCIDevice* dev, unsigned first, unsigned end) {
    auto* proxy = static_cast<VirtioPCI*>(dev);
    VirtIODevice* vdev = plugged(proxy);
    auto* k = VIRTIO_DEVICE_GET_CLASS(vdev);
    for (int n = 0; n < proxy->nvqs_with_notifiers; n++) {
        if (!virtio_queue_get_num(vdev, n)) {
            break;
        }
        const unsigned vector = virtio_queue_vector(vdev, n);
        if (vector < first || vector >= end || !msix_is_masked(dev, vector)) {
            continue;
        }
        if (k->guest_notifier_pending) {
            if (k->guest_notifier_pending(vdev, n)) {
                msix_set_pending(dev, vector);
            }
        } else if (event_notifier_drain(virtio_queue_get_guest_notifier(virtio_get_queue(vdev, n)))) {
            msix_set_pending(dev, vector);
        }
    }
}

}  // namespace

// Moves one use count from old_vector to value and returns the vector to store. The old use is
// dropped even when the new value is refused: with 3 vectors, writing 5 over vector 1 releases 1
// and gives VIRTIO_NO_VECTOR. The caller must store the result, or its next update would release a
// use it no longer holds.
uint16_t virtio_pci_vector_update(VirtioPCI* proxy, uint16_t old_vector, uint16_t value) {
    if (old_vector != VIRTIO_NO_VECTOR) {
        msix_vector_unuse(proxy, old_vector);
    }
    if (value < proxy->nvectors) {
        msix_vector_use(proxy, value);
        return value;
    }
    return VIRTIO_NO_VECTOR;
}

// INTx follows the ISR as a level, so a call with bit 0 clear lowers the line. With MSI-X on,
// VIRTIO_NO_VECTOR drops the interrupt and INTx is left alone.
void virtio_pci_notify(Device* d, uint16_t vector) {
    VirtioPCI* proxy = transport(d);
    if (msix_enabled(proxy)) {
        if (vector != VIRTIO_NO_VECTOR) {
            msix_notify(proxy, vector);
        }
        return;
    }
    VirtIODevice* vdev = plugged(proxy);
    pci_set_irq(proxy, vdev->isr.load() & 1);
}

bool virtio_pci_query_guest_notifiers(Device* d) { return msix_enabled(transport(d)); }

int virtio_pci_query_nvectors(Device* d) { return int(transport(d)->nvectors); }

bool virtio_pci_ioeventfd_enabled(Device* d) { return transport(d)->flags & (1u << VIRTIO_PCI_FLAG_USE_IOEVENTFD_BIT); }

// Assigns or removes the notifiers of the first nvqs queues, ending early at an unused one. A
// removal must pass the count that was assigned, both being clamped alike; with nothing assigned
// it does nothing. After a failure no queue keeps its notifier and the count is back at 0.
int virtio_pci_set_guest_notifiers(Device* d, int nvqs, bool assign) {
    VirtioPCI* proxy = transport(d);
    VirtIODevice* vdev = plugged(proxy);
    auto* k = VIRTIO_DEVICE_GET_CLASS(vdev);
    nvqs = std::min(nvqs, int(VIRTIO_QUEUE_MAX));
    if (!assign && !proxy->nvqs_with_notifiers) {
        return 0;
    }
    assert(assign || nvqs == proxy->nvqs_with_notifiers);
    proxy->nvqs_with_notifiers = assign ? nvqs : proxy->nvqs_with_notifiers;
    // The callbacks go before the loop below closes the notifiers that they signal and drain.
    if (!assign && k->guest_notifier_mask) {
        msix_unset_vector_notifiers(proxy);
    }
    int n = 0;
    for (; n < nvqs; n++) {
        if (!virtio_queue_get_num(vdev, n)) {
            break;
        }
        if (const int r = set_guest_notifier(proxy, n, assign); r < 0) {
            assert(assign);
            // Queue n itself failed, so unwinding starts one below it: a failure at queue 2 undoes
            // 1 and then 0.
            while (--n >= 0) {
                set_guest_notifier(proxy, n, false);
            }
            proxy->nvqs_with_notifiers = 0;
            return r;
        }
    }
    if (!assign) {
        proxy->nvqs_with_notifiers = 0;
        return 0;
    }
    // Registered last, since vector_unmask may signal a notifier, which must be initialised by
    // then. Here n is the number of queues set up, so the unwinding begins at the last of them.
    if (k->guest_notifier_mask) {
        if (const int r = msix_set_vector_notifiers(proxy, vector_unmask, vector_mask, vector_poll); r < 0) {
            while (--n >= 0) {
                set_guest_notifier(proxy, n, false);
            }
            proxy->nvqs_with_notifiers = 0;
            return r;
        }
    }
    return 0;
}

int virtio_pci_ioeventfd_assign(Device* d, EventNotifier* notifier, int n, bool assign) {
    VirtioPCI* proxy = transport(d);
    const bool pio_notify = proxy->flags & (1u << VIRTIO_PCI_FLAG_MODERN_PIO_NOTIFY_BIT);
    // Queue 3 with a multiplier of 4 gets address 12, which notify_write divides back to 3. That
    // address alone names the queue, so the data is not matched. The PIO and legacy registers are
    // shared by the queues, so there the written value must equal n.
    const hwaddr modern_addr = hwaddr(virtio_pci_notify_multiplier(proxy)) * hwaddr(n);
    auto change = [&](MemoryRegion* mr, hwaddr addr, bool match_data) {
        if (assign) {
            memory_region_insert_eventfd(mr, addr, 2, match_data, uint64_t(n), notifier);
        } else {
            memory_region_del_eventfd(mr, addr, 2, match_data, uint64_t(n), notifier);
        }
    };
    if (virtio_pci_modern(proxy)) {
        change(&proxy->regs[VIRTIO_PCI_REGION_NOTIFY].mr, modern_addr, false);
        if (pio_notify) {
            change(&proxy->regs[VIRTIO_PCI_REGION_NOTIFY_PIO].mr, 0, true);
        }
    }
    if (virtio_pci_legacy(proxy)) {
        // Offset 16 is QUEUE_NOTIFY in the legacy register block.
        change(&proxy->bar, 16, true);
    }
    return 0;
}

int virtio_pci_set_host_notifier_mr(Device* d, int n, MemoryRegion* mr, bool assign) {
    VirtioPCI* proxy = transport(d);
    const uint32_t multiplier = virtio_pci_notify_multiplier(proxy);
    // The region must be exactly one multiplier long, so that it covers the doorbell of queue n
    // and none of its neighbours.
    if (n < 0 || unsigned(n) >= VIRTIO_QUEUE_MAX || !virtio_pci_modern(proxy) || memory_region_size(mr) != multiplier) {
        return -1;
    }
    MemoryRegion* notify = &proxy->regs[VIRTIO_PCI_REGION_NOTIFY].mr;
    if (assign) {
        memory_region_attach_subregion_prio(notify, hwaddr(multiplier) * hwaddr(n), mr, 1);
    } else {
        memory_region_del_subregion(notify, mr);
    }
    return 0;
}

}  // namespace zova
