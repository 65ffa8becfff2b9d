// The PCI proxies of the virtio devices: each family's types, the device it embeds and how it sizes its
// vectors and queues at realize.

#include "base/util/error.h"
#include "base/util/format.h"
#include "base/zom/property.h"
#include "hw/virtio/virtio_balloon.h"
#include "hw/virtio/virtio_blk.h"
#include "hw/virtio/virtio_pci.h"
#include "hw/virtio/virtio_rng.h"
#include "hw/virtio/virtio_scsi.h"
#include "hw/virtio/virtio_serial.h"
#include "machine/device/properties.h"

namespace zova {

// Defines the PCI proxies for the virtio block, SCSI, balloon, serial and entropy devices. Each
// proxy holds its virtio device by value, and its instance init sets that device up as a child and
// exposes the child's properties on the proxy, so users configure both through one object. At
// realize the proxy first settles what depends on those properties, such as queue and vector
// counts, the class code or a bus name, and then realizes the device on its own virtio bus. The
// registration object at the end ties each family's type names to its layout and hooks.
void virtio_instance_init_common(Object* proxy_obj, VirtIODevice* vdev, size_t vdev_size, const char* vdev_name) {
    // An instance init has no Error** to report through, so a failure goes to error_abort. The
    // child must be initialised before the next line can alias its properties.
    object_initialize_child_with_props(proxy_obj, "virtio-backend", vdev, vdev_size, vdev_name, {}, &error_abort);
    zdev_alias_all_properties(vdev, proxy_obj);
}

namespace {

/// Realizes the proxy's device on its bus.
void realize_inner(VirtioPCI* proxy, VirtIODevice* vdev, Error** errp) { zdev_realize(vdev, &proxy->bus, errp); }

// ---- virtio-blk-pci ----

struct VirtioBlkPCI : VirtioPCI {
    // Embedded by value, so the device shares the proxy's allocation and lifetime. Its size is
    // therefore passed along when the child is initialised in place.
    VirtioBlk vdev;
};

// The cast holds because this hook is registered together with the VirtioBlkPCI layout; pairing it
// with another layout would break it.
void virtio_blk_pci_realize(VirtioPCI* proxy, Error** errp) {
    auto* s = static_cast<VirtioBlkPCI*>(proxy);
    VirtioBlkConf& conf = s->vdev.conf;
    // UINT16_MAX stands for a queue count the user left open. It must be replaced before the
    // vector count is worked out, and before the device is realized with it.
    if (conf.num_queues == UINT16_MAX) {
        conf.num_queues = uint16_t(virtio_pci_optimal_num_queues(0));
    }
    // One vector for each queue and one for configuration changes: 4 queues ask for 5.
    virtio_pci_default_vectors(proxy, conf.num_queues + 1u);
    realize_inner(proxy, &s->vdev, errp);
}

// These belong to the proxy itself. The properties of the block device are not listed, as
// virtio_instance_init_common aliases them.
constexpr Property virtio_blk_pci_properties[] = {
    PROPERTY(VirtioPCI, class_code, "class", 0),
    PROPERTY_BIT(VirtioPCI, flags, "ioeventfd", VIRTIO_PCI_FLAG_USE_IOEVENTFD_BIT, true),
    PROPERTY(VirtioPCI, nvectors, "vectors", DEV_NVECTORS_UNSPECIFIED),
};

// Categories are added with |= so that those already set on the class stay, while the identifiers
// are plain assignments.
void virtio_blk_pci_class_init(VirtioPCIClass* k) {
    k->categories |= DEVICE_CATEGORY_STORAGE;
    device_class_set_props(k, virtio_blk_pci_properties);
    k->realize = hook<virtio_blk_pci_realize>;
    k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    k->device_id = 0x1001;
    k->revision = 0;
    k->class_id = PCI_CLASS_STORAGE_SCSI;
}

void virtio_blk_pci_instance_init(VirtioBlkPCI* s) {
    virtio_instance_init_common(s, &s->vdev, sizeof(s->vdev), TYPE_VIRTIO_BLK);
    // The alias needs its target to exist, so it comes after the child's initialisation.
    object_property_add_alias(s, "bootindex", &s->vdev, "bootindex");
}

// ---- virtio-scsi-pci ----

struct VirtioScsiPCI : VirtioPCI {
    // Held by value, as in the block proxy, so that pointers to it stay valid as long as the proxy
    // does.
    VirtioScsi vdev;
};

void virtio_scsi_pci_realize(VirtioPCI* proxy, Error** errp) {
    auto* s = static_cast<VirtioScsiPCI*>(proxy);
    VirtioScsiConf& conf = s->vdev.conf;
    // The automatic value is resolved first because the vector count below is computed from it: 4
    // command queues ask for 7 vectors, whereas the unresolved marker would give a meaningless
    // number.
    if (conf.num_queues == VIRTIO_SCSI_AUTO_NUM_QUEUES) {
        conf.num_queues = virtio_pci_optimal_num_queues(2);
    }
    // A vector for each command queue, and one for the control and event queues and the configuration.
    virtio_pci_default_vectors(proxy, conf.num_queues + 3);
    // The disks' bus takes the proxy's name, as users give it.
    if (!proxy->id.empty()) {
        // A proxy with the id "scsi0" gets the bus "scsi0.0". Without an id no name is set here.
        virtio_device_set_child_bus_name(&s->vdev, string_printf("%s.0", proxy->id.c_str()));
    }
    realize_inner(proxy, &s->vdev, errp);
}

// Unlike the block proxy, this family has no "class" property, so users cannot choose its class
// code through this table.
constexpr Property virtio_scsi_pci_properties[] = {
    PROPERTY_BIT(VirtioPCI, flags, "ioeventfd", VIRTIO_PCI_FLAG_USE_IOEVENTFD_BIT, true),
    PROPERTY(VirtioPCI, nvectors, "vectors", DEV_NVECTORS_UNSPECIFIED),
};

void virtio_scsi_pci_class_init(VirtioPCIClass* k) {
    k->categories |= DEVICE_CATEGORY_STORAGE;
    device_class_set_props(k, virtio_scsi_pci_properties);
    k->realize = hook<virtio_scsi_pci_realize>;
    k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    k->device_id = 0x1004;
    k->revision = 0;
    k->class_id = PCI_CLASS_STORAGE_SCSI;
}

void virtio_scsi_pci_instance_init(VirtioScsiPCI* s) {
    virtio_instance_init_common(s, &s->vdev, sizeof(s->vdev), TYPE_VIRTIO_SCSI);
}

// ---- virtio-balloon-pci ----

struct VirtioBalloonPCI : VirtioPCI {
    VirtioBalloon vdev;
};

// Asks for no default vectors, and this family has neither a "vectors" nor an "ioeventfd" property
// of its own. The class code is set before the device is realized and replaces whatever was there.
void virtio_balloon_pci_realize(VirtioPCI* proxy, Error** errp) {
    auto* s = static_cast<VirtioBalloonPCI*>(proxy);
    proxy->class_code = PCI_CLASS_OTHERS;
    realize_inner(proxy, &s->vdev, errp);
}

void virtio_balloon_pci_class_init(VirtioPCIClass* k) {
    k->categories |= DEVICE_CATEGORY_MISC;
    k->realize = hook<virtio_balloon_pci_realize>;
    k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    k->device_id = 0x1002;
    k->revision = 0;
    k->class_id = PCI_CLASS_OTHERS;
}

void virtio_balloon_pci_instance_init(VirtioBalloonPCI* s) {
    virtio_instance_init_common(s, &s->vdev, sizeof(s->vdev), TYPE_VIRTIO_BALLOON);
    // The statistics properties are aliased by name, in addition to the general aliasing done by
    // the common init.
    object_property_add_alias(s, "guest-stats", &s->vdev, "guest-stats");
    object_property_add_alias(s, "guest-stats-polling-interval", &s->vdev, "guest-stats-polling-interval");
}

// ---- virtio-serial-pci ----

struct VirtioSerialPCI : VirtioPCI {
    VirtioSerial vdev;
};

// Corrects the class code, asks for vectors by port count, names the bus and realizes the device
// last, so that the device finds all of this in place.
void virtio_serial_pci_realize(VirtioPCI* proxy, Error** errp) {
    auto* s = static_cast<VirtioSerialPCI*>(proxy);
    // Guests of old matched on these classes only.
    if (proxy->class_code != PCI_CLASS_COMMUNICATION_OTHER && proxy->class_code != PCI_CLASS_DISPLAY_OTHER &&
        proxy->class_code != PCI_CLASS_OTHERS) {
        // The "class" property starts at 0, which is none of the three, so an unset class also
        // ends up here.
        proxy->class_code = PCI_CLASS_COMMUNICATION_OTHER;
    }
    // With 31 ports this asks for 32 vectors.
    virtio_pci_default_vectors(proxy, s->vdev.max_nr_ports + 1);
    // The ports' bus takes the proxy's name, as users give it.
    if (!proxy->id.empty()) {
        virtio_device_set_child_bus_name(&s->vdev, string_printf("%s.0", proxy->id.c_str()));
    }
    realize_inner(proxy, &s->vdev, errp);
}

// "vectors" starts at a definite 2 here, where the other tables that have this property start at
// DEV_NVECTORS_UNSPECIFIED.
constexpr Property virtio_serial_pci_properties[] = {
    PROPERTY_BIT(VirtioPCI, flags, "ioeventfd", VIRTIO_PCI_FLAG_USE_IOEVENTFD_BIT, true),
    PROPERTY(VirtioPCI, nvectors, "vectors", 2),
    PROPERTY(VirtioPCI, class_code, "class", 0),
};

void virtio_serial_pci_class_init(VirtioPCIClass* k) {
    k->categories |= DEVICE_CATEGORY_INPUT;
    device_class_set_props(k, virtio_serial_pci_properties);
    k->realize = hook<virtio_serial_pci_realize>;
    k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    k->device_id = 0x1003;
    k->revision = 0;
    k->class_id = PCI_CLASS_COMMUNICATION_OTHER;
}

void virtio_serial_pci_instance_init(VirtioSerialPCI* s) {
    virtio_instance_init_common(s, &s->vdev, sizeof(s->vdev), TYPE_VIRTIO_SERIAL);
}

// ---- virtio-rng-pci ----

struct VirtioRngPCI : VirtioPCI {
    VirtioRng vdev;
};

void virtio_rng_pci_realize(VirtioPCI* proxy, Error** errp) {
    auto* s = static_cast<VirtioRngPCI*>(proxy);
    // The count is fixed at 2, as it does not depend on any setting of the device.
    virtio_pci_default_vectors(proxy, 2);
    realize_inner(proxy, &s->vdev, errp);
}

// The same two knobs as the SCSI proxy: whether queue notifications use ioeventfds, and how many
// MSI-X vectors there are.
constexpr Property virtio_rng_pci_properties[] = {
    PROPERTY_BIT(VirtioPCI, flags, "ioeventfd", VIRTIO_PCI_FLAG_USE_IOEVENTFD_BIT, true),
    PROPERTY(VirtioPCI, nvectors, "vectors", DEV_NVECTORS_UNSPECIFIED),
};

void virtio_rng_pci_class_init(VirtioPCIClass* k) {
    k->realize = hook<virtio_rng_pci_realize>;
    k->categories |= DEVICE_CATEGORY_MISC;
    device_class_set_props(k, virtio_rng_pci_properties);
    k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    k->device_id = 0x1005;
    k->revision = 0;
    k->class_id = PCI_CLASS_OTHERS;
}

void virtio_rng_pci_instance_init(VirtioRngPCI* s) {
    virtio_instance_init_common(s, &s->vdev, sizeof(s->vdev), TYPE_VIRTIO_RNG);
}

// Constructing this object registers the families. In each entry the layout, the instance init and
// the class init must belong to the same proxy struct, because the hooks cast to it without a
// check. The four names are what the types are looked up by, so changing one changes what users
// have to write.
const TypeFamilyRegistration virtio_pci_families{[] {
    virtio_pci_types_register({
        .base_name = "virtio-balloon-pci-base",
        .generic_name = "virtio-balloon-pci",
        .transitional_name = "virtio-balloon-pci-transitional",
        .non_transitional_name = "virtio-balloon-pci-non-transitional",
        .instance = &instance_layout<VirtioBalloonPCI>,
        .instance_init = hook<virtio_balloon_pci_instance_init>,
        .class_init = hook<virtio_balloon_pci_class_init>,
    });
    virtio_pci_types_register({
        .base_name = "virtio-serial-pci-base",
        .generic_name = "virtio-serial-pci",
        .transitional_name = "virtio-serial-pci-transitional",
        .non_transitional_name = "virtio-serial-pci-non-transitional",
        .instance = &instance_layout<VirtioSerialPCI>,
        .instance_init = hook<virtio_serial_pci_instance_init>,
        .class_init = hook<virtio_serial_pci_class_init>,
    });
    virtio_pci_types_register({
        .base_name = "virtio-blk-pci-base",
        .generic_name = "virtio-blk-pci",
        .transitional_name = "virtio-blk-pci-transitional",
        .non_transitional_name = "virtio-blk-pci-non-transitional",
        .instance = &instance_layout<VirtioBlkPCI>,
        .instance_init = hook<virtio_blk_pci_instance_init>,
        .class_init = hook<virtio_blk_pci_class_init>,
    });
    virtio_pci_types_register({
        .base_name = "virtio-scsi-pci-base",
        .generic_name = "virtio-scsi-pci",
        .transitional_name = "virtio-scsi-pci-transitional",
        .non_transitional_name = "virtio-scsi-pci-non-transitional",
        .instance = &instance_layout<VirtioScsiPCI>,
        .instance_init = hook<virtio_scsi_pci_instance_init>,
        .class_init = hook<virtio_scsi_pci_class_init>,
    });
    virtio_pci_types_register({
        .base_name = "virtio-rng-pci-base",
        .generic_name = "virtio-rng-pci",
        .transitional_name = "virtio-rng-pci-transitional",
        .non_transitional_name = "virtio-rng-pci-non-transitional",
        .instance = &instance_layout<VirtioRngPCI>,
        .instance_init = hook<virtio_rng_pci_instance_init>,
        .class_init = hook<virtio_rng_pci_class_init>,
    });
}};

}  // namespace
}  // namespace zova
