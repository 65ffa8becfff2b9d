// "usb-mtp": one host directory exported to the guest as a single MTP storage. This file holds the device and the
// tree of objects that mirrors the directory, read on demand and kept up to date by the host file monitor, whose
// changes become events for the interrupt endpoint. The protocol engine is in dev_mtp_protocol.cpp.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <dirent.h>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/vmstate/vmstate.h"
#include "hw/usb/desc.h"
#include "hw/usb/mtp.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Describes the device to the USB core, then keeps a flat list that owns the objects, while parent
// and child pointers give the tree its shape. The root goes into that list before its children, so
// the front of the list is the root, or null without one. A folder is filled by
// usb_mtp_object_readdir, which also sets a watch on it; from then on file_monitor_event adds and
// removes its children and queues events for the guest. A reset drops the monitor first and the
// tree after it.
ZOVA_TRACE_EVENT(usb_mtp_reset, "dev %d");
ZOVA_TRACE_EVENT(usb_mtp_object_alloc, "dev %d, handle 0x%x, path %s");
ZOVA_TRACE_EVENT(usb_mtp_object_free, "dev %d, handle 0x%x, path %s");
ZOVA_TRACE_EVENT(usb_mtp_add_child, "dev %d, handle 0x%x, path %s");
ZOVA_TRACE_EVENT(usb_mtp_file_monitor_event, "dev %d, path %s event %s");

[[maybe_unused]] inline constexpr ObjectCast<MTPState> USB_MTP{TYPE_USB_MTP};

// ---- Descriptors ----

enum {
    // The values are indexes into desc_strings, so the two orders have to match: STR_MTP is 4 and
    // picks "MTP". Entry 0 of that table stays null, since index 0 in a USB descriptor means that
    // there is no string.
    STR_MANUFACTURER = 1,
    STR_PRODUCT,
    STR_SERIALNUMBER,
    STR_MTP,
    STR_CONFIG_FULL,
    STR_CONFIG_HIGH,
    STR_CONFIG_SUPER,
};

constexpr const char* desc_strings[256] = {
    nullptr,
    "ZOVA",
    "ZOVA filesharing",
    "34617",
    "MTP",
    "Full speed config (usb 1.1)",
    "High speed config (usb 2.0)",
    "Super speed config (usb 3.0)",
};

// The endpoint numbers are tied to the switch in usb_mtp_handle_data: 1 sends data and responses,
// 2 receives, 3 sends events. The number of entries is repeated by hand in bNumEndpoints of the
// interface.
constexpr USBDescEndpoint mtp_full_eps[] = {
    {.bEndpointAddress = USB_DIR_IN | 0x01, .bmAttributes = USB_ENDPOINT_XFER_BULK, .wMaxPacketSize = 64},
    {.bEndpointAddress = USB_DIR_OUT | 0x02, .bmAttributes = USB_ENDPOINT_XFER_BULK, .wMaxPacketSize = 64},
    {.bEndpointAddress = USB_DIR_IN | 0x03,
     .bmAttributes = USB_ENDPOINT_XFER_INT,
     .wMaxPacketSize = 64,
     .bInterval = 0x0a},
};

// Only the bulk packet size differs from full speed. The same bInterval of 10 means another period
// here: 10 ms at full speed, but 2^(10-1) microframes of 125 us, so 64 ms, at high speed.
constexpr USBDescEndpoint mtp_high_eps[] = {
    {.bEndpointAddress = USB_DIR_IN | 0x01, .bmAttributes = USB_ENDPOINT_XFER_BULK, .wMaxPacketSize = 512},
    {.bEndpointAddress = USB_DIR_OUT | 0x02, .bmAttributes = USB_ENDPOINT_XFER_BULK, .wMaxPacketSize = 512},
    {.bEndpointAddress = USB_DIR_IN | 0x03,
     .bmAttributes = USB_ENDPOINT_XFER_INT,
     .wMaxPacketSize = 64,
     .bInterval = 0x0a},
};

constexpr USBDescIface mtp_full_iface[] = {{
    .bInterfaceNumber = 0,
    .bNumEndpoints = 3,
    .bInterfaceClass = 0x06,  // still image
    .bInterfaceSubClass = 0x01,
    .bInterfaceProtocol = 0x01,
    .iInterface = STR_MTP,
    .eps = mtp_full_eps,
}};

constexpr USBDescIface mtp_high_iface[] = {{
    .bInterfaceNumber = 0,
    .bNumEndpoints = 3,
    .bInterfaceClass = 0x06,
    .bInterfaceSubClass = 0x01,
    .bInterfaceProtocol = 0x01,
    .iInterface = STR_MTP,
    .eps = mtp_high_eps,
}};

constexpr USBDescConfig mtp_full_config[] = {{
    .bNumInterfaces = 1,
    .bConfigurationValue = 1,
    .iConfiguration = STR_CONFIG_FULL,
    .bmAttributes = 0xa0,  // remote wake-up
    .bMaxPower = 2,
    .nif = 1,
    .ifs = mtp_full_iface,
}};

constexpr USBDescConfig mtp_high_config[] = {{
    .bNumInterfaces = 1,
    .bConfigurationValue = 1,
    .iConfiguration = STR_CONFIG_HIGH,
    .bmAttributes = 0xa0,
    .bMaxPower = 2,
    .nif = 1,
    .ifs = mtp_high_iface,
}};

constexpr USBDescDevice mtp_desc_device_full{
    .bcdUSB = 0x0200, .bMaxPacketSize0 = 8, .bNumConfigurations = 1, .confs = mtp_full_config};
constexpr USBDescDevice mtp_desc_device_high{
    .bcdUSB = 0x0200, .bMaxPacketSize0 = 64, .bNumConfigurations = 1, .confs = mtp_high_config};

// Windows reads this descriptor and chooses its MTP driver by the compatible ID, as the interface
// class alone only says still image.
constexpr USBDescMSOS mtp_msos{.CompatibleID = "MTP", .SelectiveSuspendEnabled = true};

constexpr USBDesc mtp_desc{
    .id = {.idVendor = 0x46f4,
           .idProduct = 0x0004,
           .bcdDevice = 0,
           .iManufacturer = STR_MANUFACTURER,
           .iProduct = STR_PRODUCT,
           .iSerialNumber = STR_SERIALNUMBER},
    .full = &mtp_desc_device_full,
    .high = &mtp_desc_device_high,
    .str = desc_strings,
    .msos = &mtp_msos,
};

}  // namespace

// ---- Objects ----

MTPObject* usb_mtp_object_alloc(MTPState* s, uint32_t handle, MTPObject* parent, const char* name) {
    // Leaves out hidden files, and with them the "." and ".." entries that readdir returns, which
    // would otherwise hang the folder and its parent below itself. The root passes because
    // usb_mtp_realize insists on a path that starts with '/'.
    if (name[0] == '.') {
        return nullptr;
    }
    auto o = std::make_unique<MTPObject>();
    o->handle = handle;
    o->parent = parent;
    o->name = name;
    o->path = parent ? parent->path + "/" + name : std::string(name);
    // lstat looks at a symbolic link itself, so a link is neither a regular file nor a directory
    // below and gets no object. A link therefore does not lead the guest out of the exported
    // directory.
    if (lstat(o->path.c_str(), &o->stat) != 0) {
        return nullptr;
    }
    if (S_ISREG(o->stat.st_mode)) {
        o->format = FMT_UNDEFINED_OBJECT;
    } else if (S_ISDIR(o->stat.st_mode)) {
        o->format = FMT_ASSOCIATION;
    } else {
        return nullptr;
    }
    if (access(o->path.c_str(), R_OK) != 0) {
        return nullptr;
    }
    trace_usb_mtp_object_alloc(s->addr, o->handle, o->path.c_str());
    // The list now owns the object, but its parent does not know it yet: usb_mtp_add_child does
    // that linking.
    return s->objects.push_back(std::move(o));
}

// Frees an object and all that hangs below it. Each child takes itself off the children list of
// its parent, which is what moves the loop at the end forward, so the parent must stay alive until
// that loop is done. Pointers into the subtree are dead afterwards; code that has to remember an
// object across packets keeps its handle instead.
void usb_mtp_object_free(MTPState* s, MTPObject* o) {
    trace_usb_mtp_object_free(s->addr, o->handle, o->path.c_str());
    if (o->watchid != -1 && s->file_monitor) {
        zova_file_monitor_remove_watch(s->file_monitor.get(), o->path, o->watchid);
    }
    // Freed on return, after its subtree.
    const std::unique_ptr<MTPObject> owned = s->objects.take(o);
    if (o->parent) {
        o->parent->children.remove(o);
        o->parent->nchildren--;
    }
    while (MTPObject* child = o->children.front()) {
        usb_mtp_object_free(s, child);
    }
}

MTPObject* usb_mtp_object_lookup(MTPState* s, uint32_t handle) {
    return s->objects.find_if([handle](const MTPObject* o) { return o->handle == handle; });
}

// A handle is used up even if no object comes of it, so gaps in the numbering are normal. New
// children go to the front: entries read as "a" then "b" with handles 5 and 6 are listed to the
// guest as 6, 5. nchildren has to change together with the list, since it is what the guest gets
// as the number of objects.
MTPObject* usb_mtp_add_child(MTPState* s, MTPObject* o, const char* name) {
    MTPObject* child = usb_mtp_object_alloc(s, s->next_handle++, o, name);
    if (child) {
        trace_usb_mtp_add_child(s->addr, child->handle, child->path.c_str());
        o->children.push_front(child);
        o->nchildren++;
    }
    return child;
}

MTPObject* usb_mtp_object_lookup_name(MTPObject* parent, const char* name) {
    return parent->children.find_if([name](const MTPObject* o) { return o->name == name; });
}

namespace {

// A guest that leaves the interrupt endpoint unread while the directory keeps changing would otherwise grow the
// queue without end. Past this many the newest changes are dropped: the tree itself stays current, and the guest
// sees them when it lists the directory again.
constexpr size_t MTP_EVENT_QUEUE_LIMIT = 256;

void usb_mtp_queue_event(MTPState* s, uint32_t code, uint32_t handle) {
    if (s->events.size() < MTP_EVENT_QUEUE_LIMIT) {
        s->events.push_back({code, handle});
    }
}

// The watch identifies the folder and the name identifies the child in it. A folder that has been
// freed, or was not watched, matches no id and its event is dropped.
void file_monitor_event(MTPState* s, int64_t id, ZovaFileMonitorEvent ev, const char* name) {
    MTPObject* parent = s->objects.find_if([id](const MTPObject* o) { return o->watchid == id; });
    if (!parent) {
        return;
    }
    switch (ev) {
    case ZovaFileMonitorEvent::Created: {
        if (usb_mtp_object_lookup_name(parent, name)) {
            return;
        }
        // Read before usb_mtp_add_child, which gives exactly this number to the new object and
        // moves next_handle on.
        const uint32_t handle = s->next_handle;
        if (!usb_mtp_add_child(s, parent, name)) {
            return;
        }
        trace_usb_mtp_file_monitor_event(s->addr, name, "Obj Added");
        usb_mtp_queue_event(s, EVT_OBJ_ADDED, handle);
        break;
    }
    case ZovaFileMonitorEvent::Deleted: {
        MTPObject* o = usb_mtp_object_lookup_name(parent, name);
        if (!o) {
            return;
        }
        // The handle is read for the event while the object still exists. If the guest deleted the
        // file itself, usb_mtp_delete_tree has already freed the object, the lookup above finds
        // nothing, and the guest gets no event for its own deletion.
        usb_mtp_queue_event(s, EVT_OBJ_REMOVED, o->handle);
        trace_usb_mtp_file_monitor_event(s->addr, o->path.c_str(), "Obj Deleted");
        usb_mtp_object_free(s, o);
        break;
    }
    case ZovaFileMonitorEvent::Modified: {
        MTPObject* o = usb_mtp_object_lookup_name(parent, name);
        if (!o) {
            return;
        }
        usb_mtp_queue_event(s, EVT_OBJ_INFO_CHANGED, o->handle);
        trace_usb_mtp_file_monitor_event(s->addr, name, "Obj Modified");
        break;
    }
    case ZovaFileMonitorEvent::Ignored:
        trace_usb_mtp_file_monitor_event(s->addr, parent->path.c_str(), "Obj parent dir ignored");
        break;
    case ZovaFileMonitorEvent::Attributes: break;
    }
}

}  // namespace

// Callers run this before they free the tree: without a monitor, usb_mtp_object_free skips the
// removal of single watches.
void usb_mtp_file_monitor_cleanup(MTPState* s) {
    s->events.clear();
    s->file_monitor.reset();
}

void usb_mtp_object_readdir(MTPState* s, MTPObject* o) {
    // Read once: a failure is not retried.
    o->have_children = true;
    const int fd = open(o->path.c_str(), O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return;
    }
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    // The watch is set before the entries are read, so a file created in between is not missed. If
    // it shows up in both, file_monitor_event finds the name already there and ignores it. A
    // failed watch is only reported: the folder is still listed, but later changes to it go
    // unnoticed.
    if (s->file_monitor) {
        LocalError err;
        const int64_t id = zova_file_monitor_add_watch(s->file_monitor.get(), o->path, std::nullopt,
                                                       {file_monitor_event, s}, err.out());
        if (id == -1) {
            error_report_prefixed(err.release(), "usb-mtp: failed to add watch for %s: ", o->path.c_str());
        } else {
            trace_usb_mtp_file_monitor_event(s->addr, o->path.c_str(), "Watch Added");
            o->watchid = id;
        }
    }
    while (struct dirent* entry = readdir(dir)) {
        usb_mtp_add_child(s, o, entry->d_name);
    }
    closedir(dir);
}

/// Deletes the subtree from the host: bit 0 something was deleted, bit 1 something failed.
int usb_mtp_delete_tree(MTPState* s, MTPObject* o) {
    // Children go first, because rmdir takes only an empty directory. The bits add up over the
    // subtree: one file deleted and one refused give 1 | 2 = 3, and the folder that holds them
    // then fails as well. A folder that was not listed yet has no children here, so its rmdir
    // fails if the host directory holds anything.
    int ret = 0;
    for (MTPObject* child : o->children) {
        ret |= usb_mtp_delete_tree(s, child);
    }
    const int rc = o->format == FMT_UNDEFINED_OBJECT ? remove(o->path.c_str()) : rmdir(o->path.c_str());
    if (rc == 0) {
        usb_mtp_object_free(s, o);
        ret |= 1;
    } else {
        ret |= 2;
    }
    return ret;
}

namespace {

// ---- Device ----

void usb_mtp_handle_reset(MTPState* s) {
    trace_usb_mtp_reset(s->addr);
    usb_mtp_file_monitor_cleanup(s);
    // Freeing the root empties the whole list. The session id is cleared too, so the guest has to
    // open a session again before it can reach objects, and that builds a new root.
    if (MTPObject* root = s->objects.front()) {
        usb_mtp_object_free(s, root);
    }
    s->session = 0;
    s->data_in.reset();
    s->data_out.reset();
    s->result.reset();
}
void usb_mtp_cancel_packet(MTPState*, USBPacket*) { error_print_fmt("%s\n", "usb_mtp_cancel_packet"); }

// Checks the configuration before the guest sees the device. Write access is tested only if
// writing is asked for, and MTP_FLAG_WRITABLE, not the property, is what the operations look at
// later.
void usb_mtp_realize(MTPState* s, Error** errp) {
    if (s->root.empty() || s->root[0] != '/') {
        error_set_msg(errp, "usb-mtp: rootdir must be configured and be an absolute path");
        return;
    }
    if (access(s->root.c_str(), R_OK) != 0) {
        error_set_msg(errp, "usb-mtp: rootdir does not exist/not readable");
        return;
    }
    if (!s->readonly) {
        if (access(s->root.c_str(), W_OK) != 0) {
            error_set_msg(errp, "usb-mtp: rootdir does not have write permissions");
            return;
        }
        s->flags |= MTP_FLAG_WRITABLE;
    }
    if (s->desc.empty()) {
        // Without a description the last part of the path serves as the storage name: "/srv/share"
        // gives "share".
        const size_t slash = s->root.find_last_of('/');
        s->desc = s->root.substr(slash + 1);
    }
    // Names travel as wide characters in the host's locale.
    setlocale(LC_CTYPE, "");
    usb_desc_create_serial(s);
    usb_desc_init(s);
}

// The monitor may still be alive here, unlike in a reset, so the objects remove their watches one
// by one.
void usb_mtp_finalize(MTPState* s) {
    if (MTPObject* root = s->objects.front()) {
        usb_mtp_object_free(s, root);
    }
}

// Only the state of the USB parent is listed; objects, open files and watches belong to the host,
// and the description marks the device as one that cannot migrate.
constexpr VMStateField usb_mtp_fields[] = {VMSTATE_PARENT(MTPState, USBDevice, vmstate_usb_device)};
constexpr VMStateDescription vmstate_usb_mtp{
    .name = "usb-mtp",
    .unmigratable = true,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = usb_mtp_fields,
};

// The storage is read-only unless "readonly" is switched off explicitly.
constexpr Property mtp_properties[] = {
    PROPERTY(MTPState, root, "rootdir"),
    PROPERTY(MTPState, desc, "desc"),
    PROPERTY(MTPState, readonly, "readonly", true),
};

void usb_mtp_class_initfn(USBDeviceClass* uc) {
    uc->realize = hook<usb_mtp_realize>;
    uc->product_name = "ZOVA USB MTP";
    uc->descriptors = &mtp_desc;
    uc->cancel = hook<usb_mtp_cancel_packet>;
    uc->on_attach = usb_desc_attach;
    uc->on_reset = hook<usb_mtp_handle_reset>;
    uc->control_request = hook<usb_mtp_handle_control>;
    uc->data_transfer = hook<usb_mtp_handle_data>;
    uc->categories |= DEVICE_CATEGORY_STORAGE;
    uc->desc = "USB Media Transfer Protocol device";
    uc->fw_name = "mtp";
    uc->vmsd = &vmstate_usb_mtp;
    device_class_set_props(uc, mtp_properties);
}

const TypeRegistration<MTPState> usb_mtp_type{{
    .name = TYPE_USB_MTP,
    .parent = TYPE_USB_DEVICE,
    .instance_finalize = hook<usb_mtp_finalize>,
    .class_init = hook<usb_mtp_class_initfn>,
}};

}  // namespace
}  // namespace zova
