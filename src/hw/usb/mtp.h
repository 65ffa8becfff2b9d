// The "usb-mtp" device shared between its object tree and its protocol engine: the state of the device, the
// objects that mirror the exported directory, the data phases and responses in flight, and the codes of the
// protocol. Everything runs in the main loop under the big lock.

#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/async/file_monitor.h"
#include "base/util/owning_list.h"
#include "hw/usb/usb.h"

namespace zova {

// Declares the data model of the MTP device and the functions its two halves call in each other.
// MTPState owns the mirrored objects through one list and the transfer in progress through unique
// pointers, while the directory tree itself is threaded through the objects with raw pointers.
// Control and data packets come in through the two handle functions; the object functions look up,
// fill and delete the tree behind them.
inline constexpr char TYPE_USB_MTP[] = "usb-mtp";

// One 16-bit space holds the different kinds of code, told apart by their leading digit: 0x1 and
// 0x9 for operations, 0x2 and 0xa for responses, 0x3 for formats, 0x4 for events, 0xd for
// properties.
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
    RES_INVALID_DATASET = 0xa806,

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

// The enumerators after the first count up from it, so data is 2, response 3 and event 4. Their
// order is part of the protocol.
enum MtpContainerType : uint16_t { CONTAINER_COMMAND = 1, CONTAINER_DATA, CONTAINER_RESPONSE, CONTAINER_EVENT };

enum MtpDataType : uint16_t {
    DATA_TYPE_UINT16 = 0x0004,
    DATA_TYPE_UINT32 = 0x0006,
    DATA_TYPE_UINT64 = 0x0008,
    DATA_TYPE_UINT128 = 0x000a,
    DATA_TYPE_STRING = 0xffff,
};

constexpr uint32_t MTP_STORAGE_ID = 0x00010001;
constexpr uint32_t MTP_WRITE_BUF_SZ = 0x80000;
constexpr uint32_t MTP_FLAG_WRITABLE = 1 << 0;

enum : uint8_t { WRITE_NONE = 0, WRITE_START = 1, WRITE_CONTINUE = 2, WRITE_END = 3 };

// One data phase. A descriptor of -1 means that no file is open, so 0 counts as a real one.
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

    // The descriptor belongs to this struct. A copy would close the same descriptor a second time,
    // so hand the phase on by moving its unique_ptr.
    ~MTPData() {
        if (fd != -1) {
            close(fd);
        }
    }
};

// At most three arguments fit; nargs must not go above 3.
struct MTPResponse {
    uint16_t code = 0;
    uint32_t trans = 0;
    uint32_t nargs = 0;
    uint32_t args[3] = {};
};

// An object hangs in two lists at once: sibling links it into its parent's children, and link into
// the owning list of the state. Taking an object out means leaving both, or the tree keeps a
// pointer to freed memory.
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
    // Separates a directory whose entries have been read from one not read yet; a child count of 0
    // alone could mean either.
    bool have_children = false;
};

struct MTPEvent {
    uint32_t code = 0;
    uint32_t handle = 0;
};

// has_filename keeps a dataset without a name apart from one with an empty name.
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
    // Owns the objects of the tree; the parent and children pointers elsewhere merely refer to
    // them.
    OwningList<MTPObject, &MTPObject::link> objects;
    ZovaFileMonitorPtr file_monitor;
    std::deque<MTPEvent> events;
    bool write_pending = false;
    ObjectInfo dataset;
};

MTPObject* usb_mtp_object_alloc(MTPState* s, uint32_t handle, MTPObject* parent, const char* name);
void usb_mtp_object_free(MTPState* s, MTPObject* o);
MTPObject* usb_mtp_object_lookup(MTPState* s, uint32_t handle);
MTPObject* usb_mtp_add_child(MTPState* s, MTPObject* o, const char* name);
/// The first child of that name, compared whole.
MTPObject* usb_mtp_object_lookup_name(MTPObject* parent, const char* name);
/// Reads a directory's entries once, and watches it when there is a file monitor.
void usb_mtp_object_readdir(MTPState* s, MTPObject* o);
/// Deletes the subtree on the host: bit 0 something was deleted, bit 1 something failed.
int usb_mtp_delete_tree(MTPState* s, MTPObject* o);
void usb_mtp_file_monitor_cleanup(MTPState* s);

void usb_mtp_handle_control(MTPState* s, USBPacket* p, int request, int value, int index, int length, uint8_t* data);
void usb_mtp_handle_data(MTPState* s, USBPacket* p);

}  // namespace zova
