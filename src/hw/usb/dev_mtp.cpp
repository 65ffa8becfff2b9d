// "usb-mtp": one host directory exported to the guest as a single MTP storage. The tree of objects mirrors the
// directory, read on demand and kept up to date by the host file monitor; the protocol engine parses the guest's
// containers on the bulk OUT endpoint, answers on bulk IN, sends host changes as events on the interrupt endpoint,
// and writes objects the guest sends into the directory when it is writable.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>

#include "base/async/file_monitor.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/vmstate/vmstate.h"
#include "hw/usb/desc.h"
#include "hw/usb/usb.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(usb_mtp_reset, "dev %d");
ZOVA_TRACE_EVENT(usb_mtp_command, "dev %d, code 0x%x, trans 0x%x, args 0x%x, 0x%x, 0x%x, 0x%x, 0x%x");
ZOVA_TRACE_EVENT(usb_mtp_success, "dev %d, trans 0x%x, args 0x%x, 0x%x");
ZOVA_TRACE_EVENT(usb_mtp_error, "dev %d, code 0x%x, trans 0x%x, args 0x%x, 0x%x");
ZOVA_TRACE_EVENT(usb_mtp_data_in, "dev %d, trans 0x%x, len %d");
ZOVA_TRACE_EVENT(usb_mtp_xfer, "dev %d, ep %d, %d/%zd");
ZOVA_TRACE_EVENT(usb_mtp_nak, "dev %d, ep %d");
ZOVA_TRACE_EVENT(usb_mtp_stall, "dev %d, reason: %s");
ZOVA_TRACE_EVENT(usb_mtp_op_get_device_info, "dev %d");
ZOVA_TRACE_EVENT(usb_mtp_op_open_session, "dev %d");
ZOVA_TRACE_EVENT(usb_mtp_op_close_session, "dev %d");
ZOVA_TRACE_EVENT(usb_mtp_op_get_storage_ids, "dev %d");
ZOVA_TRACE_EVENT(usb_mtp_op_get_storage_info, "dev %d");
ZOVA_TRACE_EVENT(usb_mtp_op_get_num_objects, "dev %d, handle 0x%x, path %s");
ZOVA_TRACE_EVENT(usb_mtp_op_get_object_handles, "dev %d, handle 0x%x, path %s");
ZOVA_TRACE_EVENT(usb_mtp_op_get_object_info, "dev %d, handle 0x%x, path %s");
ZOVA_TRACE_EVENT(usb_mtp_op_get_object, "dev %d, handle 0x%x, path %s");
ZOVA_TRACE_EVENT(usb_mtp_op_get_partial_object, "dev %d, handle 0x%x, path %s, offset %ld, length %ld");
ZOVA_TRACE_EVENT(usb_mtp_op_unknown, "dev %d, command 0x%x");
ZOVA_TRACE_EVENT(usb_mtp_object_alloc, "dev %d, handle 0x%x, path %s");
ZOVA_TRACE_EVENT(usb_mtp_object_free, "dev %d, handle 0x%x, path %s");
ZOVA_TRACE_EVENT(usb_mtp_add_child, "dev %d, handle 0x%x, path %s");
ZOVA_TRACE_EVENT(usb_mtp_file_monitor_event, "dev %d, path %s event %s");

constexpr char TYPE_USB_MTP[] = "usb-mtp";

enum MtpCode : uint16_t {
    // Operations
    CMD_GET_DEVICE_INFO = 0x1001,
    CMD_OPEN_SESSION = 0x1002,
    CMD_CLOSE_SESSION = 0x1003,
    CMD_GET_STORAGE_IDS = 0x1004,
    CMD_GET_STORAGE_INFO = 0x1005,
    CMD_GET_NUM_OBJECTS = 0x1006,
    CMD_GET_OBJECT_HANDLES = 0x1007,
    CMD_GET_OBJECT_INFO = 0x1008,
    CMD_GET_OBJECT = 0x1009,
    CMD_DELETE_OBJECT = 0x100b,
    CMD_SEND_OBJECT_INFO = 0x100c,
    CMD_SEND_OBJECT = 0x100d,
    CMD_GET_PARTIAL_OBJECT = 0x101b,
    CMD_GET_OBJECT_PROPS_SUPPORTED = 0x9801,
    CMD_GET_OBJECT_PROP_DESC = 0x9802,
    CMD_GET_OBJECT_PROP_VALUE = 0x9803,

    // Responses
    RES_OK = 0x2001,
    RES_GENERAL_ERROR = 0x2002,
    RES_SESSION_NOT_OPEN = 0x2003,
    RES_OPERATION_NOT_SUPPORTED = 0x2005,
    RES_PARAMETER_NOT_SUPPORTED = 0x2006,
    RES_INCOMPLETE_TRANSFER = 0x2007,
    RES_INVALID_STORAGE_ID = 0x2008,
    RES_INVALID_OBJECT_HANDLE = 0x2009,
    RES_INVALID_OBJECT_FORMAT_CODE = 0x200b,
    RES_STORE_FULL = 0x200c,
    RES_STORE_READ_ONLY = 0x200e,
    RES_PARTIAL_DELETE = 0x2012,
    RES_STORE_NOT_AVAILABLE = 0x2013,
    RES_SPEC_BY_FORMAT_UNSUPPORTED = 0x2014,
    RES_INVALID_OBJECTINFO = 0x2015,
    RES_INVALID_PARENT_OBJECT = 0x201a,
    RES_INVALID_PARAMETER = 0x201d,
    RES_DESTINATION_UNSUPPORTED = 0x2020,
    RES_SESSION_ALREADY_OPEN = 0x201e,
    RES_INVALID_OBJECT_PROP_CODE = 0xa801,

    // Formats
    FMT_UNDEFINED_OBJECT = 0x3000,
    FMT_ASSOCIATION = 0x3001,

    // Events
    EVT_CANCEL_TRANSACTION = 0x4001,
    EVT_OBJ_ADDED = 0x4002,
    EVT_OBJ_REMOVED = 0x4003,
    EVT_OBJ_INFO_CHANGED = 0x4007,

    // Object properties
    PROP_STORAGE_ID = 0xdc01,
    PROP_OBJECT_FORMAT = 0xdc02,
    PROP_OBJECT_SIZE = 0xdc04,
    PROP_PARENT_OBJECT = 0xdc0b,
    PROP_PERSISTENT_UNIQUE_OBJECT_IDENTIFIER = 0xdc41,
    PROP_NAME = 0xdc44,
};

enum MtpContainerType : uint16_t { TYPE_COMMAND = 1, TYPE_DATA, TYPE_RESPONSE, TYPE_EVENT };

enum MtpDataType : uint16_t {
    DATA_TYPE_UINT16 = 0x0004,
    DATA_TYPE_UINT32 = 0x0006,
    DATA_TYPE_UINT64 = 0x0008,
    DATA_TYPE_UINT128 = 0x000a,
    DATA_TYPE_STRING = 0xffff,
};

constexpr uint32_t QEMU_STORAGE_ID = 0x00010001;
constexpr uint32_t MTP_WRITE_BUF_SZ = 0x80000;
constexpr uint32_t MTP_FLAG_WRITABLE = 1 << 0;

enum : uint8_t { WRITE_NONE = 0, WRITE_START = 1, WRITE_CONTINUE = 2, WRITE_END = 3 };

struct MTPData {
    uint16_t code = 0;
    uint32_t trans = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    std::vector<uint8_t> data;
    bool first = true;
    bool pending = false;
    int fd = -1;
    uint8_t write_status = WRITE_NONE;
    uint64_t data_offset = 0;

    ~MTPData() {
        if (fd != -1) {
            close(fd);
        }
    }
};

struct MTPResponse {
    uint16_t code = 0;
    uint32_t trans = 0;
    uint32_t nargs = 0;
    uint32_t args[3] = {};
};

struct MTPObject {
    uint32_t handle = 0;
    uint16_t format = 0;
    std::string name;
    std::string path;
    struct stat stat {};
    int64_t watchid = -1;
    MTPObject* parent = nullptr;
    ListLink sibling;
    ListLink link;
    IntrusiveList<MTPObject, &MTPObject::sibling> children;
    uint32_t nchildren = 0;
    bool have_children = false;
};

struct MTPEvent {
    uint32_t code = 0;
    uint32_t handle = 0;
};

struct ObjectInfo {
    uint32_t parent_handle = 0;
    uint16_t format = 0;
    uint32_t size = 0;
    std::string filename;
    bool has_filename = false;
};

struct MTPState : USBDevice {
    std::string root;
    std::string desc;
    uint32_t flags = 0;
    std::unique_ptr<MTPData> data_in;
    std::unique_ptr<MTPData> data_out;
    std::unique_ptr<MTPResponse> result;
    uint32_t session = 0;
    uint32_t next_handle = 0;
    bool readonly = true;
    IntrusiveList<MTPObject, &MTPObject::link> objects;
    ZovaFileMonitorPtr file_monitor;
    std::deque<MTPEvent> events;
    bool write_pending = false;
    ObjectInfo dataset;
};

inline constexpr ObjectCast<MTPState> USB_MTP{TYPE_USB_MTP};

// ---- Descriptors ----

enum {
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

constexpr USBDescEndpoint mtp_full_eps[] = {
    {.bEndpointAddress = USB_DIR_IN | 0x01, .bmAttributes = USB_ENDPOINT_XFER_BULK, .wMaxPacketSize = 64},
    {.bEndpointAddress = USB_DIR_OUT | 0x02, .bmAttributes = USB_ENDPOINT_XFER_BULK, .wMaxPacketSize = 64},
    {.bEndpointAddress = USB_DIR_IN | 0x03,
     .bmAttributes = USB_ENDPOINT_XFER_INT,
     .wMaxPacketSize = 64,
     .bInterval = 0x0a},
};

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

// ---- Objects ----

MTPObject* usb_mtp_object_alloc(MTPState* s, uint32_t handle, MTPObject* parent, const char* name) {
    if (name[0] == '.') {
        return nullptr;
    }
    auto o = std::make_unique<MTPObject>();
    o->handle = handle;
    o->parent = parent;
    o->name = name;
    o->path = parent ? parent->path + "/" + name : std::string(name);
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
    s->objects.push_back(o.get());
    return o.release();
}

void usb_mtp_object_free(MTPState* s, MTPObject* o) {
    trace_usb_mtp_object_free(s->addr, o->handle, o->path.c_str());
    if (o->watchid != -1 && s->file_monitor) {
        zova_file_monitor_remove_watch(s->file_monitor.get(), o->path, o->watchid);
    }
    s->objects.remove(o);
    if (o->parent) {
        o->parent->children.remove(o);
        o->parent->nchildren--;
    }
    while (MTPObject* child = o->children.front()) {
        usb_mtp_object_free(s, child);
    }
    delete o;
}

MTPObject* usb_mtp_object_lookup(MTPState* s, uint32_t handle) {
    return s->objects.find_if([handle](const MTPObject* o) { return o->handle == handle; });
}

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

void usb_mtp_queue_event(MTPState* s, uint32_t code, uint32_t handle) { s->events.push_back({code, handle}); }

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

// ---- Data sets ----

MTPData* usb_mtp_data_alloc(uint16_t code, uint32_t trans) {
    auto* d = new MTPData;
    d->code = code;
    d->trans = trans;
    return d;
}

void usb_mtp_add_u8(MTPData* d, uint8_t v) {
    d->data.push_back(v);
    d->length = d->data.size();
}

void usb_mtp_add_u16(MTPData* d, uint16_t v) {
    usb_mtp_add_u8(d, uint8_t(v));
    usb_mtp_add_u8(d, uint8_t(v >> 8));
}

void usb_mtp_add_u32(MTPData* d, uint32_t v) {
    usb_mtp_add_u16(d, uint16_t(v));
    usb_mtp_add_u16(d, uint16_t(v >> 16));
}

void usb_mtp_add_u64(MTPData* d, uint64_t v) {
    usb_mtp_add_u32(d, uint32_t(v));
    usb_mtp_add_u32(d, uint32_t(v >> 32));
}

void usb_mtp_add_u16_array(MTPData* d, std::span<const uint16_t> vals) {
    usb_mtp_add_u32(d, uint32_t(vals.size()));
    for (uint16_t v : vals) {
        usb_mtp_add_u16(d, v);
    }
}

void usb_mtp_add_u32_array(MTPData* d, std::span<const uint32_t> vals) {
    usb_mtp_add_u32(d, uint32_t(vals.size()));
    for (uint32_t v : vals) {
        usb_mtp_add_u32(d, v);
    }
}

void usb_mtp_add_wstr(MTPData* d, const wchar_t* str) {
    // The count is one byte and includes the terminating unit: longer strings are cut.
    const size_t len = std::min<size_t>(wcslen(str), 254);
    if (len == 0) {
        usb_mtp_add_u8(d, 0);
        return;
    }
    usb_mtp_add_u8(d, uint8_t(len + 1));
    for (size_t i = 0; i < len; i++) {
        usb_mtp_add_u16(d, uint16_t(str[i]));
    }
    usb_mtp_add_u16(d, 0);
}

void usb_mtp_add_str(MTPData* d, const char* str) {
    const size_t len = mbstowcs(nullptr, str, 0);
    if (len == size_t(-1)) {
        usb_mtp_add_wstr(d, L"Oops");
        return;
    }
    std::vector<wchar_t> wstr(len + 1);
    mbstowcs(wstr.data(), str, len + 1);
    usb_mtp_add_wstr(d, wstr.data());
}

void usb_mtp_add_time(MTPData* d, time_t time) {
    char buf[32];
    struct tm tm {};
    gmtime_r(&time, &tm);
    strftime(buf, sizeof(buf), "%Y%m%dT%H%M%S", &tm);
    usb_mtp_add_str(d, buf);
}

void usb_mtp_queue_result(MTPState* s, uint16_t code, uint32_t trans, uint32_t nargs, uint32_t arg0 = 0,
                          uint32_t arg1 = 0, uint32_t arg2 = 0) {
    assert(!s->result);
    auto r = std::make_unique<MTPResponse>();
    r->code = code;
    r->trans = trans;
    r->nargs = nargs;
    r->args[0] = arg0;
    r->args[1] = arg1;
    r->args[2] = arg2;
    s->result = std::move(r);
}

struct MTPControl {
    uint16_t code;
    uint32_t trans;
    uint32_t argc;
    uint32_t argv[5];
};

MTPData* usb_mtp_get_device_info(MTPState* s, const MTPControl* c) {
    static constexpr uint16_t ops[] = {
        CMD_GET_DEVICE_INFO,      CMD_OPEN_SESSION,
        CMD_CLOSE_SESSION,        CMD_GET_STORAGE_IDS,
        CMD_GET_STORAGE_INFO,     CMD_GET_NUM_OBJECTS,
        CMD_GET_OBJECT_HANDLES,   CMD_GET_OBJECT_INFO,
        CMD_DELETE_OBJECT,        CMD_SEND_OBJECT_INFO,
        CMD_SEND_OBJECT,          CMD_GET_OBJECT,
        CMD_GET_PARTIAL_OBJECT,   CMD_GET_OBJECT_PROPS_SUPPORTED,
        CMD_GET_OBJECT_PROP_DESC, CMD_GET_OBJECT_PROP_VALUE,
    };
    static constexpr uint16_t fmt[] = {FMT_UNDEFINED_OBJECT, FMT_ASSOCIATION};
    trace_usb_mtp_op_get_device_info(s->addr);
    MTPData* d = usb_mtp_data_alloc(c->code, c->trans);
    usb_mtp_add_u16(d, 100);
    usb_mtp_add_u32(d, 0x00000006);
    usb_mtp_add_u16(d, 0x0064);
    usb_mtp_add_wstr(d, L"");
    usb_mtp_add_u16(d, 0x0000);
    usb_mtp_add_u16_array(d, ops);
    usb_mtp_add_u16_array(d, {});
    usb_mtp_add_u16_array(d, {});
    usb_mtp_add_u16_array(d, {});
    usb_mtp_add_u16_array(d, fmt);
    usb_mtp_add_wstr(d, L"ZOVA");
    usb_mtp_add_wstr(d, L"ZOVA filesharing");
    usb_mtp_add_wstr(d, L"0.1");
    usb_mtp_add_wstr(d, L"0123456789abcdef0123456789abcdef");
    return d;
}

MTPData* usb_mtp_get_storage_ids(MTPState* s, const MTPControl* c) {
    static constexpr uint32_t ids[] = {QEMU_STORAGE_ID};
    trace_usb_mtp_op_get_storage_ids(s->addr);
    MTPData* d = usb_mtp_data_alloc(c->code, c->trans);
    usb_mtp_add_u32_array(d, ids);
    return d;
}

MTPData* usb_mtp_get_storage_info(MTPState* s, const MTPControl* c) {
    trace_usb_mtp_op_get_storage_info(s->addr);
    MTPData* d = usb_mtp_data_alloc(c->code, c->trans);
    const bool writable = s->flags & MTP_FLAG_WRITABLE;
    usb_mtp_add_u16(d, writable ? 0x0003 : 0x0001);  // fixed RAM or fixed ROM
    usb_mtp_add_u16(d, 0x0002);                      // generic hierarchical
    usb_mtp_add_u16(d, writable ? 0x0000 : 0x0001);  // read-write or read-only
    struct statvfs buf {};
    if (statvfs(s->root.c_str(), &buf) == 0) {
        usb_mtp_add_u64(d, uint64_t(buf.f_frsize) * buf.f_blocks);
        usb_mtp_add_u64(d, uint64_t(buf.f_frsize) * buf.f_bavail);
        usb_mtp_add_u32(d, uint32_t(buf.f_ffree));
    } else {
        usb_mtp_add_u32(d, 0xffffffff);
        usb_mtp_add_u32(d, 0xffffffff);
        usb_mtp_add_u32(d, 0xffffffff);
        usb_mtp_add_u32(d, 0xffffffff);
        usb_mtp_add_u32(d, 0xffffffff);
    }
    usb_mtp_add_str(d, s->desc.c_str());
    usb_mtp_add_wstr(d, L"123456789abcdef");
    return d;
}

MTPData* usb_mtp_get_object_handles(MTPState* s, const MTPControl* c, MTPObject* o) {
    trace_usb_mtp_op_get_object_handles(s->addr, o->handle, o->path.c_str());
    MTPData* d = usb_mtp_data_alloc(c->code, c->trans);
    std::vector<uint32_t> handles;
    for (const MTPObject* child : o->children) {
        handles.push_back(child->handle);
    }
    usb_mtp_add_u32_array(d, handles);
    return d;
}

MTPData* usb_mtp_get_object_info(MTPState* s, const MTPControl* c, MTPObject* o) {
    trace_usb_mtp_op_get_object_info(s->addr, o->handle, o->path.c_str());
    MTPData* d = usb_mtp_data_alloc(c->code, c->trans);
    const bool dir = o->format == FMT_ASSOCIATION;
    usb_mtp_add_u32(d, QEMU_STORAGE_ID);
    usb_mtp_add_u16(d, o->format);
    usb_mtp_add_u16(d, 0);
    usb_mtp_add_u32(d, o->stat.st_size > 0xffffffff ? 0xffffffff : uint32_t(o->stat.st_size));
    usb_mtp_add_u16(d, 0);
    for (int i = 0; i < 6; i++) {
        usb_mtp_add_u32(d, 0);
    }
    usb_mtp_add_u32(d, o->parent ? o->parent->handle : 0);
    usb_mtp_add_u16(d, dir ? 0x0001 : 0);  // generic folder
    usb_mtp_add_u32(d, dir ? 0x0001 : 0);
    usb_mtp_add_u32(d, 0);
    usb_mtp_add_str(d, o->name.c_str());
    usb_mtp_add_time(d, o->stat.st_ctime);
    usb_mtp_add_time(d, o->stat.st_mtime);
    usb_mtp_add_wstr(d, L"");
    return d;
}

MTPData* usb_mtp_get_object(MTPState* s, const MTPControl* c, MTPObject* o) {
    trace_usb_mtp_op_get_object(s->addr, o->handle, o->path.c_str());
    const int fd = open(o->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd == -1) {
        return nullptr;
    }
    MTPData* d = usb_mtp_data_alloc(c->code, c->trans);
    d->fd = fd;
    d->length = uint64_t(o->stat.st_size);
    d->data.resize(512);
    return d;
}

MTPData* usb_mtp_get_partial_object(MTPState* s, const MTPControl* c, MTPObject* o) {
    if (c->argc <= 2) {
        return nullptr;
    }
    trace_usb_mtp_op_get_partial_object(s->addr, o->handle, o->path.c_str(), long(c->argv[1]), long(c->argv[2]));
    const int fd = open(o->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd == -1) {
        return nullptr;
    }
    MTPData* d = usb_mtp_data_alloc(c->code, c->trans);
    d->fd = fd;
    d->data.resize(512);
    const uint64_t size = uint64_t(o->stat.st_size);
    const uint64_t offset = std::min<uint64_t>(c->argv[1], size);
    if (lseek(d->fd, off_t(offset), SEEK_SET) < 0) {
        delete d;
        return nullptr;
    }
    d->length = std::min<uint64_t>(c->argv[2], size - offset);
    return d;
}

MTPData* usb_mtp_get_object_props_supported(const MTPControl* c) {
    static constexpr uint16_t props[] = {PROP_STORAGE_ID,
                                         PROP_OBJECT_FORMAT,
                                         PROP_OBJECT_SIZE,
                                         PROP_PARENT_OBJECT,
                                         PROP_PERSISTENT_UNIQUE_OBJECT_IDENTIFIER,
                                         PROP_NAME};
    MTPData* d = usb_mtp_data_alloc(c->code, c->trans);
    usb_mtp_add_u16_array(d, props);
    return d;
}

MTPData* usb_mtp_get_object_prop_desc(const MTPControl* c) {
    MTPData* d = usb_mtp_data_alloc(c->code, c->trans);
    const uint16_t prop = uint16_t(c->argv[0]);
    switch (prop) {
    case PROP_STORAGE_ID:
    case PROP_PARENT_OBJECT:
        usb_mtp_add_u16(d, prop);
        usb_mtp_add_u16(d, DATA_TYPE_UINT32);
        usb_mtp_add_u8(d, 0);
        usb_mtp_add_u32(d, 0);
        break;
    case PROP_OBJECT_FORMAT:
        usb_mtp_add_u16(d, prop);
        usb_mtp_add_u16(d, DATA_TYPE_UINT16);
        usb_mtp_add_u8(d, 0);
        usb_mtp_add_u16(d, 0);
        break;
    case PROP_OBJECT_SIZE:
        usb_mtp_add_u16(d, prop);
        usb_mtp_add_u16(d, DATA_TYPE_UINT64);
        usb_mtp_add_u8(d, 0);
        usb_mtp_add_u64(d, 0);
        break;
    case PROP_PERSISTENT_UNIQUE_OBJECT_IDENTIFIER:
        usb_mtp_add_u16(d, prop);
        usb_mtp_add_u16(d, DATA_TYPE_UINT128);
        usb_mtp_add_u8(d, 0);
        usb_mtp_add_u64(d, 0);
        usb_mtp_add_u64(d, 0);
        break;
    case PROP_NAME:
        usb_mtp_add_u16(d, prop);
        usb_mtp_add_u16(d, DATA_TYPE_STRING);
        usb_mtp_add_u8(d, 0);
        usb_mtp_add_u8(d, 0);
        break;
    default: delete d; return nullptr;
    }
    usb_mtp_add_u32(d, 0);  // group code
    usb_mtp_add_u8(d, 0);   // no form
    return d;
}

MTPData* usb_mtp_get_object_prop_value(const MTPControl* c, MTPObject* o) {
    MTPData* d = usb_mtp_data_alloc(c->code, c->trans);
    switch (uint16_t(c->argv[1])) {
    case PROP_STORAGE_ID: usb_mtp_add_u32(d, QEMU_STORAGE_ID); break;
    case PROP_PARENT_OBJECT: usb_mtp_add_u32(d, o->parent ? o->parent->handle : 0); break;
    case PROP_OBJECT_FORMAT: usb_mtp_add_u16(d, o->format); break;
    case PROP_OBJECT_SIZE: usb_mtp_add_u64(d, uint64_t(o->stat.st_size)); break;
    case PROP_PERSISTENT_UNIQUE_OBJECT_IDENTIFIER:
        usb_mtp_add_u64(d, 0);
        usb_mtp_add_u64(d, o->handle);
        break;
    case PROP_NAME: usb_mtp_add_str(d, o->name.c_str()); break;
    default: delete d; return nullptr;
    }
    return d;
}

// ---- The write path ----

bool write_retry(int fd, const uint8_t* buf, uint64_t size, off_t offset) {
    if (lseek(fd, offset, SEEK_SET) < 0) {
        return size == 0;
    }
    uint64_t done = 0;
    while (done < size) {
        const ssize_t ret = write(fd, buf + done, size - done);
        if (ret < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (ret == 0) {
            return false;
        }
        done += uint64_t(ret);
    }
    return true;
}

void usb_mtp_write_data(MTPState* s, uint32_t handle) {
    MTPData* d = s->data_out.get();
    MTPObject* parent = usb_mtp_object_lookup(s, s->dataset.parent_handle);
    assert(d != nullptr);
    std::string path;

    switch (d->write_status) {
    case WRITE_START:
        if (!parent || !s->write_pending) {
            usb_mtp_queue_result(s, RES_INVALID_OBJECTINFO, d->trans, 0);
            return;
        }
        if (s->dataset.has_filename) {
            path = parent->path + "/" + s->dataset.filename;
        }
        if (s->dataset.format == FMT_ASSOCIATION) {
            if (mkdir(path.c_str(), 0755) != 0) {
                usb_mtp_queue_result(s, RES_STORE_FULL, d->trans, 0);
            } else {
                usb_mtp_queue_result(s, RES_OK, d->trans, 3, QEMU_STORAGE_ID, s->dataset.parent_handle, handle);
            }
            goto done;
        }
        d->fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (d->fd == -1) {
            usb_mtp_queue_result(s, RES_STORE_FULL, d->trans, 0);
            goto done;
        }
        // An empty object needs no data.
        if (s->dataset.size == 0) {
            usb_mtp_queue_result(s, RES_OK, d->trans, 0);
            goto done;
        }
        if (d->length != MTP_WRITE_BUF_SZ && !d->pending) {
            d->write_status = WRITE_END;
        }
        [[fallthrough]];
    case WRITE_CONTINUE:
    case WRITE_END:
        if (!write_retry(d->fd, d->data.data(), d->data_offset, off_t(d->offset - d->data_offset))) {
            usb_mtp_queue_result(s, RES_STORE_FULL, d->trans, 0);
            goto done;
        }
        if (d->write_status != WRITE_END) {
            return;
        }
        // Everything arrived: the size must be the announced one.
        if (s->dataset.size != 0xffffffff && s->dataset.size != d->offset) {
            usb_mtp_queue_result(s, RES_INCOMPLETE_TRANSFER, d->trans, 0);
        } else if (parent) {
            MTPObject* o = usb_mtp_object_lookup_name(parent, s->dataset.filename.c_str());
            if (o && lstat(o->path.c_str(), &o->stat) != 0) {
                usb_mtp_queue_result(s, RES_INCOMPLETE_TRANSFER, d->trans, 0);
            } else {
                usb_mtp_queue_result(s, RES_OK, d->trans, 0);
            }
        } else {
            usb_mtp_queue_result(s, RES_OK, d->trans, 0);
        }
        break;
    default: usb_mtp_queue_result(s, RES_OK, d->trans, 0); break;
    }

done:
    if (d->fd != -1) {
        close(d->fd);
        d->fd = -1;
    }
    s->dataset.filename.clear();
    s->dataset.has_filename = false;
    s->dataset.size = 0;
    s->write_pending = false;
}

void usb_mtp_write_metadata(MTPState* s, uint64_t dlen) {
    MTPData* d = s->data_out.get();
    const uint8_t* data = d->data.data();
    MTPObject* parent = usb_mtp_object_lookup(s, s->dataset.parent_handle);
    uint32_t next_handle = s->next_handle;

    // The file name: a count byte at 52, 16-bit units from 53, as far as the data set reaches.
    size_t units = 0;
    if (dlen >= 53) {
        units = std::min<size_t>(data[52], size_t((dlen - 53) / 2));
    }
    std::vector<wchar_t> wide(units + 1, 0);
    for (size_t i = 0; i < units; i++) {
        wide[i] = wchar_t(data[53 + 2 * i] | data[54 + 2 * i] << 8);
    }
    wide[units] = 0;
    std::string filename;
    const size_t len = wcstombs(nullptr, wide.data(), 0);
    if (len != size_t(-1)) {
        filename.resize(len);
        wcstombs(filename.data(), wide.data(), len + 1);
    }
    // A name is one element of a path.
    if (filename.find('/') != std::string::npos) {
        usb_mtp_queue_result(s, RES_PARAMETER_NOT_SUPPORTED, d->trans, 0);
        return;
    }
    if (!parent) {
        // The parent went away with a host change before the data arrived.
        usb_mtp_queue_result(s, RES_INVALID_PARENT_OBJECT, d->trans, 0);
        return;
    }
    if (MTPObject* o = usb_mtp_object_lookup_name(parent, filename.c_str())) {
        next_handle = o->handle;
    }
    s->dataset.filename = filename;
    s->dataset.has_filename = true;
    s->dataset.format = uint16_t(data[4] | data[5] << 8);
    s->dataset.size = uint32_t(data[8]) | uint32_t(data[9]) << 8 | uint32_t(data[10]) << 16 | uint32_t(data[11]) << 24;
    s->write_pending = true;
    if (s->dataset.format == FMT_ASSOCIATION) {
        usb_mtp_write_data(s, next_handle);
    } else {
        usb_mtp_queue_result(s, RES_OK, d->trans, 3, QEMU_STORAGE_ID, s->dataset.parent_handle, next_handle);
    }
}

/// One OUT packet of a data phase; `header` is the container of its first packet, null for the others.
void usb_mtp_get_data(MTPState* s, const uint8_t* header, const uint8_t* payload, size_t payload_len, USBPacket* p) {
    MTPData* d = s->data_out.get();
    if (d->first) {
        const uint32_t total =
            (uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 | uint32_t(header[3]) << 24) -
            12;
        const uint64_t grow = total < MTP_WRITE_BUF_SZ ? total : MTP_WRITE_BUF_SZ - 12;
        d->data.resize(d->data.size() + grow);
        d->length += grow;
        d->offset = 0;
        d->first = false;
        d->pending = false;
        d->data_offset = 0;
        d->write_status = WRITE_START;
    }
    if (d->pending) {
        std::fill(d->data.begin(), d->data.end(), 0);
        d->data.resize(MTP_WRITE_BUF_SZ);
        d->length = MTP_WRITE_BUF_SZ;
        d->pending = false;
        d->write_status = WRITE_CONTINUE;
        d->data_offset = 0;
    }
    const uint64_t chunk = std::min<uint64_t>(d->length - d->data_offset, payload_len);
    memcpy(d->data.data() + d->data_offset, payload, chunk);
    d->offset += chunk;
    d->data_offset += chunk;

    switch (d->code) {
    case CMD_SEND_OBJECT_INFO:
        if (d->data_offset >= d->length) {
            if (!s->result) {
                usb_mtp_write_metadata(s, d->length);
            }
            s->data_out.reset();
        }
        break;
    case CMD_SEND_OBJECT:
        // A short packet ends the transfer.
        if (p->iov.size % 64 || p->iov.size == 0) {
            d->write_status = d->length == MTP_WRITE_BUF_SZ ? WRITE_END : WRITE_START;
            usb_mtp_write_data(s, 0);
            s->data_out.reset();
            break;
        }
        if (d->data_offset >= d->length) {
            d->pending = true;
            usb_mtp_write_data(s, 0);
        }
        break;
    default: p->status = USB_RET_STALL; break;
    }
}

// ---- Operations ----

MTPObject* usb_mtp_parent(MTPState* s, uint32_t handle) {
    if (handle == 0 || handle == 0xffffffff) {
        return s->objects.front();
    }
    return usb_mtp_object_lookup(s, handle);
}

void usb_mtp_command(MTPState* s, const MTPControl* c) {
    MTPData* data_in = nullptr;
    MTPObject* o = nullptr;
    uint32_t nres = 0;
    uint32_t res0 = 0;

    if (c->code >= CMD_CLOSE_SESSION && s->session == 0 && c->code != CMD_OPEN_SESSION) {
        usb_mtp_queue_result(s, RES_SESSION_NOT_OPEN, c->trans, 0);
        return;
    }
    auto storage_ok = [&]() {
        if (c->argv[0] != QEMU_STORAGE_ID && c->argv[0] != 0xffffffff) {
            usb_mtp_queue_result(s, RES_INVALID_STORAGE_ID, c->trans, 0);
            return false;
        }
        return true;
    };

    switch (c->code) {
    case CMD_GET_DEVICE_INFO: data_in = usb_mtp_get_device_info(s, c); break;
    case CMD_OPEN_SESSION:
        if (s->session) {
            usb_mtp_queue_result(s, RES_SESSION_ALREADY_OPEN, c->trans, 1, s->session);
            return;
        }
        if (c->argv[0] == 0) {
            usb_mtp_queue_result(s, RES_INVALID_PARAMETER, c->trans, 0);
            return;
        }
        trace_usb_mtp_op_open_session(s->addr);
        s->session = c->argv[0];
        usb_mtp_object_alloc(s, s->next_handle++, nullptr, s->root.c_str());
        {
            LocalError err;
            s->file_monitor = zova_file_monitor_new(err.out());
            if (!s->file_monitor) {
                error_report_prefixed(err.release(), "usb-mtp: file monitoring init failed: ");
            }
        }
        s->events.clear();
        break;
    case CMD_CLOSE_SESSION:
        trace_usb_mtp_op_close_session(s->addr);
        s->session = 0;
        s->next_handle = 0;
        usb_mtp_file_monitor_cleanup(s);
        if (MTPObject* root = s->objects.front()) {
            usb_mtp_object_free(s, root);
        }
        assert(s->objects.empty());
        break;
    case CMD_GET_STORAGE_IDS: data_in = usb_mtp_get_storage_ids(s, c); break;
    case CMD_GET_STORAGE_INFO:
        if (!storage_ok()) {
            return;
        }
        data_in = usb_mtp_get_storage_info(s, c);
        break;
    case CMD_GET_NUM_OBJECTS:
    case CMD_GET_OBJECT_HANDLES:
        if (!storage_ok()) {
            return;
        }
        if (c->argv[1] != 0) {
            usb_mtp_queue_result(s, RES_SPEC_BY_FORMAT_UNSUPPORTED, c->trans, 0);
            return;
        }
        o = usb_mtp_parent(s, c->argv[2]);
        if (!o) {
            usb_mtp_queue_result(s, RES_INVALID_OBJECT_HANDLE, c->trans, 0);
            return;
        }
        if (o->format != FMT_ASSOCIATION) {
            usb_mtp_queue_result(s, RES_INVALID_PARENT_OBJECT, c->trans, 0);
            return;
        }
        if (!o->have_children) {
            usb_mtp_object_readdir(s, o);
        }
        if (c->code == CMD_GET_NUM_OBJECTS) {
            trace_usb_mtp_op_get_num_objects(s->addr, o->handle, o->path.c_str());
            nres = 1;
            res0 = o->nchildren;
        } else {
            data_in = usb_mtp_get_object_handles(s, c, o);
        }
        break;
    case CMD_GET_OBJECT_INFO:
        o = usb_mtp_object_lookup(s, c->argv[0]);
        if (!o) {
            usb_mtp_queue_result(s, RES_INVALID_OBJECT_HANDLE, c->trans, 0);
            return;
        }
        data_in = usb_mtp_get_object_info(s, c, o);
        break;
    case CMD_DELETE_OBJECT: {
        if (!(s->flags & MTP_FLAG_WRITABLE)) {
            usb_mtp_queue_result(s, RES_STORE_READ_ONLY, c->trans, 0);
            return;
        }
        if (c->argv[1] != 0) {
            usb_mtp_queue_result(s, RES_SPEC_BY_FORMAT_UNSUPPORTED, c->trans, 0);
            return;
        }
        o = c->argv[0] == 0xffffffff ? s->objects.front() : usb_mtp_object_lookup(s, c->argv[0]);
        if (!o) {
            usb_mtp_queue_result(s, RES_INVALID_OBJECT_HANDLE, c->trans, 0);
            return;
        }
        const int ret = usb_mtp_delete_tree(s, o);
        usb_mtp_queue_result(s, (ret & 2) ? RES_PARTIAL_DELETE : RES_OK, c->trans, 0);
        return;
    }
    case CMD_GET_OBJECT:
    case CMD_GET_PARTIAL_OBJECT:
        o = usb_mtp_object_lookup(s, c->argv[0]);
        if (!o || o->format == FMT_ASSOCIATION) {
            usb_mtp_queue_result(s, RES_INVALID_OBJECT_HANDLE, c->trans, 0);
            return;
        }
        if (c->code == CMD_GET_OBJECT) {
            data_in = usb_mtp_get_object(s, c, o);
        } else {
            data_in = usb_mtp_get_partial_object(s, c, o);
        }
        if (!data_in) {
            usb_mtp_queue_result(s, RES_GENERAL_ERROR, c->trans, 0);
            return;
        }
        if (c->code == CMD_GET_PARTIAL_OBJECT) {
            nres = 1;
            res0 = uint32_t(data_in->length);
        }
        break;
    case CMD_SEND_OBJECT_INFO:
        if (!(s->flags & MTP_FLAG_WRITABLE)) {
            usb_mtp_queue_result(s, RES_STORE_READ_ONLY, c->trans, 0);
        } else if (c->argv[0] && c->argv[0] != QEMU_STORAGE_ID) {
            usb_mtp_queue_result(s, RES_STORE_NOT_AVAILABLE, c->trans, 0);
        } else if (c->argv[0] == 0 && c->argv[1] != 0) {
            usb_mtp_queue_result(s, RES_DESTINATION_UNSUPPORTED, c->trans, 0);
        } else {
            o = usb_mtp_parent(s, c->argv[1]);
            if (!o) {
                usb_mtp_queue_result(s, RES_INVALID_OBJECT_HANDLE, c->trans, 0);
            } else {
                if (o->format != FMT_ASSOCIATION) {
                    usb_mtp_queue_result(s, RES_INVALID_PARENT_OBJECT, c->trans, 0);
                }
                s->dataset.parent_handle = o->handle;
            }
        }
        s->data_out.reset(usb_mtp_data_alloc(c->code, c->trans));
        return;
    case CMD_SEND_OBJECT:
        if (!(s->flags & MTP_FLAG_WRITABLE)) {
            usb_mtp_queue_result(s, RES_STORE_READ_ONLY, c->trans, 0);
            return;
        }
        if (!s->write_pending) {
            usb_mtp_queue_result(s, RES_INVALID_OBJECTINFO, c->trans, 0);
            return;
        }
        s->data_out.reset(usb_mtp_data_alloc(c->code, c->trans));
        return;
    case CMD_GET_OBJECT_PROPS_SUPPORTED:
        if (c->argv[0] != FMT_UNDEFINED_OBJECT && c->argv[0] != FMT_ASSOCIATION) {
            usb_mtp_queue_result(s, RES_INVALID_OBJECT_FORMAT_CODE, c->trans, 0);
            return;
        }
        data_in = usb_mtp_get_object_props_supported(c);
        break;
    case CMD_GET_OBJECT_PROP_DESC:
        if (c->argv[1] != FMT_UNDEFINED_OBJECT && c->argv[1] != FMT_ASSOCIATION) {
            usb_mtp_queue_result(s, RES_INVALID_OBJECT_FORMAT_CODE, c->trans, 0);
            return;
        }
        data_in = usb_mtp_get_object_prop_desc(c);
        if (!data_in) {
            usb_mtp_queue_result(s, RES_INVALID_OBJECT_PROP_CODE, c->trans, 0);
            return;
        }
        break;
    case CMD_GET_OBJECT_PROP_VALUE:
        o = usb_mtp_object_lookup(s, c->argv[0]);
        if (!o) {
            usb_mtp_queue_result(s, RES_INVALID_OBJECT_HANDLE, c->trans, 0);
            return;
        }
        data_in = usb_mtp_get_object_prop_value(c, o);
        if (!data_in) {
            usb_mtp_queue_result(s, RES_INVALID_OBJECT_PROP_CODE, c->trans, 0);
            return;
        }
        break;
    default:
        trace_usb_mtp_op_unknown(s->addr, c->code);
        usb_mtp_queue_result(s, RES_OPERATION_NOT_SUPPORTED, c->trans, 0);
        return;
    }
    // Data phase, then the response.
    if (data_in) {
        assert(!s->data_in);
        s->data_in.reset(data_in);
    }
    usb_mtp_queue_result(s, RES_OK, c->trans, nres, res0);
}

// ---- Device ----

void usb_mtp_handle_reset(MTPState* s) {
    trace_usb_mtp_reset(s->addr);
    usb_mtp_file_monitor_cleanup(s);
    if (MTPObject* root = s->objects.front()) {
        usb_mtp_object_free(s, root);
    }
    s->session = 0;
    s->data_in.reset();
    s->data_out.reset();
    s->result.reset();
}

void usb_mtp_handle_control(MTPState* s, USBPacket* p, int request, int value, int index, int length, uint8_t* data) {
    if (request == (ClassInterfaceOutRequest | 0x64)) {
        // Cancel request.
        trace_usb_mtp_stall(s->addr, "unknown control request");
        const uint16_t code = uint16_t(data[0] | data[1] << 8);
        if (length < 2 || code != EVT_CANCEL_TRANSACTION) {
            p->status = USB_RET_STALL;
            return;
        }
        s->result.reset();
        s->data_in.reset();
        if (s->write_pending) {
            s->dataset.filename.clear();
            s->dataset.has_filename = false;
            s->write_pending = false;
            s->dataset.size = 0;
        }
        s->data_out.reset();
        return;
    }
    if (usb_desc_handle_control(s, p, request, value, index, length, data) >= 0) {
        return;
    }
    trace_usb_mtp_stall(s->addr, "unknown control request");
}

void usb_mtp_cancel_packet(MTPState*, USBPacket*) { fprintf(stderr, "%s\n", "usb_mtp_cancel_packet"); }

uint32_t get_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

void put_container(uint8_t* b, uint32_t length, uint16_t type, uint16_t code, uint32_t trans) {
    put_le32(b, length);
    b[4] = uint8_t(type);
    b[5] = uint8_t(type >> 8);
    b[6] = uint8_t(code);
    b[7] = uint8_t(code >> 8);
    put_le32(b + 8, trans);
}

void usb_mtp_data_in(MTPState* s, USBPacket* p) {
    if (s->data_out) {
        trace_usb_mtp_stall(s->addr, "awaiting data-out");
        p->status = USB_RET_STALL;
        return;
    }
    if (p->iov.size < 12) {
        trace_usb_mtp_stall(s->addr, "packet too small");
        p->status = USB_RET_STALL;
        return;
    }
    if (MTPData* d = s->data_in.get()) {
        uint64_t dlen;
        if (d->first) {
            trace_usb_mtp_data_in(s->addr, d->trans, int(d->length));
            const uint64_t total = d->length + 12;
            uint8_t header[12];
            put_container(header, total > 0xffffffff ? 0xffffffff : uint32_t(total), TYPE_DATA, d->code, d->trans);
            usb_packet_copy(p, header, sizeof(header));
            d->first = false;
            dlen = std::min<uint64_t>(d->length - d->offset, p->iov.size - 12);
        } else {
            dlen = std::min<uint64_t>(d->length - d->offset, p->iov.size);
        }
        if (d->fd == -1) {
            usb_packet_copy(p, d->data.data() + d->offset, dlen);
        } else {
            if (d->data.size() < p->iov.size) {
                d->data.resize(p->iov.size);
            }
            const ssize_t got = read(d->fd, d->data.data(), dlen);
            if (got < 0 || uint64_t(got) != dlen) {
                // The file shrank: zeros go instead, and the transfer is incomplete.
                memset(d->data.data(), 0, dlen);
                if (s->result) {
                    s->result->code = RES_INCOMPLETE_TRANSFER;
                }
            }
            usb_packet_copy(p, d->data.data(), dlen);
        }
        d->offset += dlen;
        if (d->offset == d->length) {
            s->data_in.reset();
        }
    } else if (MTPResponse* r = s->result.get()) {
        uint8_t buf[12 + 3 * 4];
        const uint32_t len = 12 + 4 * r->nargs;
        put_container(buf, len, TYPE_RESPONSE, r->code, r->trans);
        for (uint32_t i = 0; i < r->nargs; i++) {
            put_le32(buf + 12 + 4 * i, r->args[i]);
        }
        usb_packet_copy(p, buf, len);
        if (r->code == RES_OK) {
            trace_usb_mtp_success(s->addr, r->trans, r->args[0], r->args[1]);
        } else {
            trace_usb_mtp_error(s->addr, r->code, r->trans, r->args[0], r->args[1]);
        }
        s->result.reset();
    }
}

void usb_mtp_data_out(MTPState* s, USBPacket* p) {
    if (p->iov.size < 12) {
        trace_usb_mtp_stall(s->addr, "packet too small");
        p->status = USB_RET_STALL;
        return;
    }
    std::vector<uint8_t> buf(p->iov.size);
    usb_packet_copy(p, buf.data(), buf.size());
    if (s->data_out && !s->data_out->first) {
        // A response already went: the rest of the data is dropped.
        if (!s->result) {
            usb_mtp_get_data(s, nullptr, buf.data(), buf.size(), p);
        }
        return;
    }
    const uint32_t length = get_le32(buf.data());
    const uint16_t type = uint16_t(buf[4] | buf[5] << 8);
    const uint16_t code = uint16_t(buf[6] | buf[7] << 8);
    const uint32_t trans = get_le32(buf.data() + 8);
    switch (type) {
    case TYPE_COMMAND: {
        if (s->data_in || s->data_out || s->result) {
            trace_usb_mtp_stall(s->addr, "transaction inflight");
            p->status = USB_RET_STALL;
            return;
        }
        uint32_t argc = (length - 12) / 4;
        size_t need;
        if (argc > 5) {
            argc = 5;
            need = 32;
        } else {
            need = 12 + 4 * size_t(argc);
        }
        if (buf.size() < need) {
            trace_usb_mtp_stall(s->addr, "packet too small");
            p->status = USB_RET_STALL;
            return;
        }
        MTPControl cmd{.code = code, .trans = trans, .argc = argc, .argv = {}};
        for (uint32_t i = 0; i < argc; i++) {
            cmd.argv[i] = get_le32(buf.data() + 12 + 4 * i);
        }
        trace_usb_mtp_command(s->addr, cmd.code, cmd.trans, cmd.argv[0], cmd.argv[1], cmd.argv[2], cmd.argv[3],
                              cmd.argv[4]);
        usb_mtp_command(s, &cmd);
        break;
    }
    case TYPE_DATA:
        if (s->result) {
            return;
        }
        if (!s->data_out) {
            usb_mtp_queue_result(s, RES_INVALID_OBJECTINFO, 0, 0);
            return;
        }
        usb_mtp_get_data(s, buf.data(), buf.data() + 12, buf.size() - 12, p);
        break;
    default: p->status = USB_RET_STALL; break;
    }
}

void usb_mtp_event(MTPState* s, USBPacket* p) {
    if (s->events.empty()) {
        p->status = USB_RET_NAK;
        return;
    }
    if (p->iov.size <= 15) {
        trace_usb_mtp_stall(s->addr, "packet too small to send event");
        p->status = USB_RET_STALL;
        return;
    }
    const MTPEvent e = s->events.front();
    s->events.pop_front();
    uint8_t buf[16];
    put_container(buf, 16, TYPE_EVENT, uint16_t(e.code), 0);
    put_le32(buf + 12, e.handle);
    usb_packet_copy(p, buf, sizeof(buf));
}

void usb_mtp_handle_data(MTPState* s, USBPacket* p) {
    switch (p->ep->nr) {
    case 1: usb_mtp_data_in(s, p); break;
    case 2: usb_mtp_data_out(s, p); break;
    case 3: usb_mtp_event(s, p); return;
    default:
        trace_usb_mtp_stall(s->addr, "invalid endpoint");
        p->status = USB_RET_STALL;
        return;
    }
    if (p->status != USB_RET_SUCCESS) {
        return;
    }
    if (p->actual_length == 0) {
        trace_usb_mtp_nak(s->addr, p->ep->nr);
        p->status = USB_RET_NAK;
    } else {
        trace_usb_mtp_xfer(s->addr, p->ep->nr, p->actual_length, ssize_t(p->iov.size));
    }
}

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
        const size_t slash = s->root.find_last_of('/');
        s->desc = s->root.substr(slash + 1);
    }
    // Names travel as wide characters in the host's locale.
    setlocale(LC_CTYPE, "");
    usb_desc_create_serial(s);
    usb_desc_init(s);
}

void usb_mtp_finalize(MTPState* s) {
    if (MTPObject* root = s->objects.front()) {
        usb_mtp_object_free(s, root);
    }
}

constexpr VMStateField usb_mtp_fields[] = {VMSTATE_PARENT(MTPState, USBDevice, vmstate_usb_device)};
constexpr VMStateDescription vmstate_usb_mtp{
    .name = "usb-mtp",
    .unmigratable = true,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = usb_mtp_fields,
};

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
