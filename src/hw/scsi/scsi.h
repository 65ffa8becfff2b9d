// The SCSI bus that a host adapter creates inside itself, the target devices that plug into it, and the requests:
// one per command in flight, parsed from its CDB, moved through its data phase and completed with a status and
// sense data.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/bottom_half.h"
#include "base/util/callback.h"
#include "base/util/intrusive_list.h"
#include "hw/block/block_conf.h"
#include "machine/device/bus.h"
#include "machine/device/device.h"

namespace zova {

struct Aiocb;
struct SgList;
struct VMStateDescription;
struct ZOVAFile;
struct SCSIBus;
struct SCSIDevice;
struct SCSIRequest;
struct VMStateChangeEntry;

inline constexpr char TYPE_SCSI_BUS[] = "SCSI";
inline constexpr char TYPE_SCSI_DEVICE[] = "scsi-device";

// Status codes.
inline constexpr int GOOD = 0x00;
inline constexpr int CHECK_CONDITION = 0x02;
inline constexpr int BUSY = 0x08;
inline constexpr int RESERVATION_CONFLICT = 0x18;
inline constexpr int TASK_SET_FULL = 0x28;

/// How many commands a device takes at once, from one adapter: the tags a queue of eight-bit tags can tell apart.
/// One more is answered TASK SET FULL.
inline constexpr size_t SCSI_TASK_SET_SIZE = 256;

enum SCSIHostStatus : int {
    SCSI_HOST_OK = 0,
    SCSI_HOST_NO_LUN = 1,
    SCSI_HOST_BUSY = 2,
    SCSI_HOST_TIME_OUT = 3,
    SCSI_HOST_BAD_RESPONSE = 4,
    SCSI_HOST_ABORTED = 5,
    SCSI_HOST_RESET = 8,
    SCSI_HOST_TRANSPORT_DISRUPTED = 14,
    SCSI_HOST_TARGET_FAILURE = 16,
    SCSI_HOST_RESERVATION_ERROR = 17,
    SCSI_HOST_ALLOCATION_FAILURE = 18,
    SCSI_HOST_MEDIUM_ERROR = 19,
};

// Peripheral device types.
inline constexpr int TYPE_DISK = 0x00;
inline constexpr int TYPE_ROM = 0x05;
inline constexpr int TYPE_NO_LUN = 0x7f;

inline constexpr size_t SCSI_CMD_BUF_SIZE = 16;
inline constexpr size_t SCSI_SENSE_BUF_SIZE = 252;
inline constexpr size_t SCSI_SENSE_LEN = 18;
/// The sense bytes that travel in the main section of a device's saved state; the rest go in a subsection.
inline constexpr size_t SCSI_SENSE_BUF_SIZE_OLD = 96;

// Sense keys.
inline constexpr uint8_t NO_SENSE = 0x00;
inline constexpr uint8_t NOT_READY = 0x02;
inline constexpr uint8_t MEDIUM_ERROR = 0x03;
inline constexpr uint8_t HARDWARE_ERROR = 0x04;
inline constexpr uint8_t ILLEGAL_REQUEST = 0x05;
inline constexpr uint8_t UNIT_ATTENTION = 0x06;
inline constexpr uint8_t DATA_PROTECT = 0x07;
inline constexpr uint8_t ABORTED_COMMAND = 0x0b;

struct SCSISense {
    uint8_t key = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
    bool operator==(const SCSISense&) const = default;
};

// The sense codes that devices report.
inline constexpr SCSISense sense_code_NO_SENSE{NO_SENSE, 0x00, 0x00};
inline constexpr SCSISense sense_code_LUN_NOT_READY{NOT_READY, 0x04, 0x00};
inline constexpr SCSISense sense_code_MANUAL_INTERVENTION{NOT_READY, 0x04, 0x03};
inline constexpr SCSISense sense_code_NO_MEDIUM{NOT_READY, 0x3a, 0x00};
inline constexpr SCSISense sense_code_NOT_READY_REMOVAL_PREVENTED{NOT_READY, 0x53, 0x02};
inline constexpr SCSISense sense_code_READ_ERROR{MEDIUM_ERROR, 0x11, 0x00};
inline constexpr SCSISense sense_code_TARGET_FAILURE{HARDWARE_ERROR, 0x44, 0x00};
inline constexpr SCSISense sense_code_INVALID_PARAM_LEN{ILLEGAL_REQUEST, 0x1a, 0x00};
inline constexpr SCSISense sense_code_INVALID_OPCODE{ILLEGAL_REQUEST, 0x20, 0x00};
inline constexpr SCSISense sense_code_LBA_OUT_OF_RANGE{ILLEGAL_REQUEST, 0x21, 0x00};
inline constexpr SCSISense sense_code_INVALID_FIELD{ILLEGAL_REQUEST, 0x24, 0x00};
inline constexpr SCSISense sense_code_LUN_NOT_SUPPORTED{ILLEGAL_REQUEST, 0x25, 0x00};
inline constexpr SCSISense sense_code_INVALID_PARAM{ILLEGAL_REQUEST, 0x26, 0x00};
inline constexpr SCSISense sense_code_INVALID_PARAM_VALUE{ILLEGAL_REQUEST, 0x26, 0x01};
inline constexpr SCSISense sense_code_INCOMPATIBLE_FORMAT{ILLEGAL_REQUEST, 0x30, 0x00};
inline constexpr SCSISense sense_code_SAVING_PARAMS_NOT_SUPPORTED{ILLEGAL_REQUEST, 0x39, 0x00};
inline constexpr SCSISense sense_code_INVALID_MESSAGE{ILLEGAL_REQUEST, 0x49, 0x00};
inline constexpr SCSISense sense_code_INVALID_TAG{ILLEGAL_REQUEST, 0x4b, 0x01};
inline constexpr SCSISense sense_code_ILLEGAL_REQ_REMOVAL_PREVENTED{ILLEGAL_REQUEST, 0x53, 0x02};
inline constexpr SCSISense sense_code_MEDIUM_CHANGED{UNIT_ATTENTION, 0x28, 0x00};
inline constexpr SCSISense sense_code_RESET{UNIT_ATTENTION, 0x29, 0x00};
inline constexpr SCSISense sense_code_POWER_ON{UNIT_ATTENTION, 0x29, 0x01};
inline constexpr SCSISense sense_code_SCSI_BUS_RESET{UNIT_ATTENTION, 0x29, 0x02};
inline constexpr SCSISense sense_code_DEVICE_INTERNAL_RESET{UNIT_ATTENTION, 0x29, 0x04};
inline constexpr SCSISense sense_code_CAPACITY_CHANGED{UNIT_ATTENTION, 0x2a, 0x09};
inline constexpr SCSISense sense_code_UNIT_ATTENTION_NO_MEDIUM{UNIT_ATTENTION, 0x3a, 0x00};
inline constexpr SCSISense sense_code_REPORTED_LUNS_CHANGED{UNIT_ATTENTION, 0x3f, 0x0e};
inline constexpr SCSISense sense_code_WRITE_PROTECTED{DATA_PROTECT, 0x27, 0x00};
inline constexpr SCSISense sense_code_SPACE_ALLOC_FAILED{DATA_PROTECT, 0x27, 0x07};
inline constexpr SCSISense sense_code_IO_ERROR{ABORTED_COMMAND, 0x00, 0x06};
inline constexpr SCSISense sense_code_LUN_NOT_RESPONDING{ABORTED_COMMAND, 0x05, 0x00};
inline constexpr SCSISense sense_code_LUN_COMM_FAILURE{ABORTED_COMMAND, 0x08, 0x00};
inline constexpr SCSISense sense_code_I_T_NEXUS_LOSS{ABORTED_COMMAND, 0x29, 0x07};
inline constexpr SCSISense sense_code_COMMAND_TIMEOUT{ABORTED_COMMAND, 0x2e, 0x02};
inline constexpr SCSISense sense_code_COMMAND_ABORTED{ABORTED_COMMAND, 0x2f, 0x02};
inline constexpr SCSISense sense_code_LUN_FAILURE{ABORTED_COMMAND, 0x3e, 0x01};
inline constexpr SCSISense sense_code_OVERLAPPED_COMMANDS{ABORTED_COMMAND, 0x4e, 0x00};

enum SCSIXferMode : int {
    SCSI_XFER_NONE = 0,
    SCSI_XFER_FROM_DEV = 1,
    SCSI_XFER_TO_DEV = 2,
};

/// A parsed CDB.
struct SCSICommand {
    uint8_t buf[SCSI_CMD_BUF_SIZE] = {};
    int len = 0;
    size_t xfer = 0;
    uint64_t lba = ~uint64_t(0);
    SCSIXferMode mode = SCSI_XFER_NONE;
};

/// What a host adapter tells the bus about itself; any hook may be absent.
struct SCSIBusInfo {
    int tcq = 0;
    int max_channel = 0;
    int max_target = 0;
    int max_lun = 0;
    int (*parse_cdb)(SCSIDevice* dev, SCSICommand* cmd, const uint8_t* buf, size_t buf_len,
                     void* hba_private) = nullptr;
    void (*transfer_data)(SCSIRequest* req, uint32_t len) = nullptr;
    void (*fail)(SCSIRequest* req) = nullptr;
    void (*complete)(SCSIRequest* req, size_t residual) = nullptr;
    void (*cancel)(SCSIRequest* req) = nullptr;
    void (*change)(SCSIBus* bus, SCSIDevice* dev, SCSISense sense) = nullptr;
    SgList* (*get_sg_list)(SCSIRequest* req) = nullptr;
    void (*save_request)(ZOVAFile* f, SCSIRequest* req) = nullptr;
    /// Ties a request loaded from a saved state to the adapter's own record of it, or refuses it with nullptr,
    /// which fails the load.
    void* (*load_request)(ZOVAFile* f, SCSIRequest* req) = nullptr;
    void (*free_request)(SCSIBus* bus, void* hba_private) = nullptr;
};

struct SCSIBus : Bus {
    int busnr = 0;
    SCSISense unit_attention;
    const SCSIBusInfo* info = nullptr;
};

/// How one kind of request runs. `send_command` returns the transfer length: positive from the device,
/// negative to it, 0 when the request completed at once.
struct SCSIReqOps {
    size_t size = 0;  ///< Of the request record.
    /// Makes the record of this kind; a plain SCSIRequest without one.
    SCSIRequest* (*create)() = nullptr;
    void (*free_req)(SCSIRequest* req) = nullptr;
    int32_t (*send_command)(SCSIRequest* req, uint8_t* buf) = nullptr;
    void (*read_data)(SCSIRequest* req) = nullptr;
    void (*write_data)(SCSIRequest* req) = nullptr;
    uint8_t* (*get_buf)(SCSIRequest* req) = nullptr;
    /// How many bytes `get_buf` holds.
    size_t (*get_buf_size)(SCSIRequest* req) = nullptr;
    void (*save_request)(ZOVAFile* f, SCSIRequest* req) = nullptr;
    void (*load_request)(ZOVAFile* f, SCSIRequest* req) = nullptr;
};

struct SCSIRequest {
    virtual ~SCSIRequest() = default;

    SCSIBus* bus = nullptr;
    SCSIDevice* dev = nullptr;
    const SCSIReqOps* ops = nullptr;
    uint32_t refcount = 1;
    uint32_t tag = 0;
    uint32_t lun = 0;
    int16_t status = -1;
    int16_t host_status = -1;
    void* hba_private = nullptr;
    size_t residual = 0;
    /// Bytes that went through the adapter's list in the command's direction: set once they have moved.
    size_t moved = 0;
    SCSICommand cmd;
    std::vector<Callback<void()>> cancel_notifiers;  ///< Run when a cancellation has finished.
    Aiocb* aiocb = nullptr;
    SgList* sg = nullptr;
    bool dma_started = false;
    bool enqueued = false;
    bool io_canceled = false;
    bool retry = false;
    bool execute = false;
    uint32_t sense_len = 0;
    uint8_t sense[SCSI_SENSE_BUF_SIZE] = {};
    ListLink next;
};

/// The `create` of a kind whose record is T.
template <class T>
SCSIRequest* scsi_req_create() {
    return new T();
}

struct SCSIDevice : Device {
    VMStateChangeEntry* vmsentry = nullptr;
    BottomHalfPtr bh;
    uint32_t id = UINT32_MAX;
    BlockConf conf;
    SCSISense unit_attention;
    bool sense_is_ua = false;
    uint8_t sense[SCSI_SENSE_BUF_SIZE] = {};
    uint32_t sense_len = 0;
    IntrusiveList<SCSIRequest, &SCSIRequest::next> requests;
    uint32_t channel = 0;
    uint32_t lun = UINT32_MAX;
    int blocksize = 0;
    int type = 0;
    uint64_t max_lba = 0;
    uint64_t wwn = 0;
    uint64_t port_wwn = 0;
    int scsi_version = 0;
    int default_scsi_version = 0;
    uint32_t io_timeout = 0;
    bool needs_vpd_bl_emulation = false;
    bool hba_supports_iothread = false;
};

struct SCSIDeviceClass : DeviceClass {
    void (*realize)(SCSIDevice* dev, Error** errp) = nullptr;
    void (*unrealize)(SCSIDevice* dev) = nullptr;
    int (*parse_cdb)(SCSIDevice* dev, SCSICommand* cmd, const uint8_t* buf, size_t buf_len,
                     void* hba_private) = nullptr;
    SCSIRequest* (*alloc_req)(SCSIDevice* dev, uint32_t tag, uint32_t lun, const uint8_t* buf,
                              void* hba_private) = nullptr;
    void (*unit_attention_reported)(SCSIDevice* dev) = nullptr;
};

inline constexpr ObjectCast<SCSIBus> SCSI_BUS{TYPE_SCSI_BUS};
inline constexpr ObjectCast<SCSIDevice> SCSI_DEVICE{TYPE_SCSI_DEVICE};
inline constexpr ClassCast<SCSIDeviceClass> SCSI_DEVICE_CLASS{TYPE_SCSI_DEVICE};
inline constexpr ClassOf<SCSIDeviceClass> SCSI_DEVICE_GET_CLASS{TYPE_SCSI_DEVICE};

// ---- The bus ----

void scsi_bus_init_named(SCSIBus* bus, size_t bus_size, Device* host, const SCSIBusInfo* info,
                         std::string_view bus_name);
inline void scsi_bus_init(SCSIBus* bus, size_t bus_size, Device* host, const SCSIBusInfo* info) {
    scsi_bus_init_named(bus, bus_size, host, info, {});
}
/// Creates "scsi-hd" ("scsi-cd" for a CD drive), named "legacy[unit]" with scsi-id `unit`, over `blk`, sets
/// the listed properties and realizes it. Null with `errp` set when that fails.
SCSIDevice* scsi_bus_legacy_add_drive(SCSIBus* bus, BlockBackend* blk, int unit, bool removable, int32_t bootindex,
                                      bool share_rw, BlockdevOnError rerror, BlockdevOnError werror, const char* serial,
                                      Error** errp);
/// Adds the command-line drives of this bus's number, unit by unit; a failure ends the program. For boards and
/// adapters, at realize.
void scsi_bus_legacy_handle_cmdline(SCSIBus* bus);
/// The device at the address; with no exact LUN match, any device of that target. No reference is taken.
SCSIDevice* scsi_device_find(SCSIBus* bus, int channel, int id, int lun);
/// As scsi_device_find, with a reference that the caller drops with object_unref.
SCSIDevice* scsi_device_get(SCSIBus* bus, int channel, int id, int lun);
void scsi_bus_set_ua(SCSIBus* bus, SCSISense sense);
void scsi_device_set_ua(SCSIDevice* sdev, SCSISense sense);
void scsi_device_report_change(SCSIDevice* dev, SCSISense sense);
/// Tells the device that its unit attention has been reported, by whatever means the adapter has.
void scsi_device_unit_attention_reported(SCSIDevice* dev);
void scsi_device_purge_requests(SCSIDevice* sdev, SCSISense sense);
/// The name of an opcode, or "*UNKNOWN*" for one without.
const char* scsi_command_name(uint8_t cmd);
/// Bytes of a command as trace lines show them: " 0x28 0x00 ...".
std::string scsi_bytes_text(std::span<const uint8_t> bytes);
/// Writes the request's command to the standard error stream, for debugging.
void scsi_req_print(SCSIRequest* req);
/// The length of the CDB whose first byte is `opcode`, or -1.
int scsi_cdb_length(const uint8_t* buf);
int scsi_req_parse_cdb(SCSIDevice* dev, SCSICommand* cmd, const uint8_t* buf, size_t buf_len);
int scsi_bus_parse_cdb(SCSIDevice* dev, SCSICommand* cmd, const uint8_t* buf, size_t buf_len, void* hba_private);

// ---- Requests ----

SCSIRequest* scsi_req_alloc(const SCSIReqOps* reqops, SCSIDevice* d, uint32_t tag, uint32_t lun, void* hba_private);
SCSIRequest* scsi_req_new(SCSIDevice* d, uint32_t tag, uint32_t lun, const uint8_t* buf, size_t buf_len,
                          void* hba_private);
int32_t scsi_req_enqueue(SCSIRequest* req);
SCSIRequest* scsi_req_ref(SCSIRequest* req);
void scsi_req_unref(SCSIRequest* req);
void scsi_req_continue(SCSIRequest* req);
void scsi_req_data(SCSIRequest* req, int len);
void scsi_req_complete(SCSIRequest* req, int status);
void scsi_req_complete_failed(SCSIRequest* req, int host_status);
void scsi_req_build_sense(SCSIRequest* req, SCSISense sense);
void scsi_req_cancel(SCSIRequest* req);
void scsi_req_cancel_async(SCSIRequest* req, Callback<void()> notifier);
void scsi_req_cancel_complete(SCSIRequest* req);
int scsi_req_get_sense(SCSIRequest* req, uint8_t* buf, int len);
uint8_t* scsi_req_get_buf(SCSIRequest* req);
/// The size of the request's buffer; 0 for a kind without one.
size_t scsi_req_get_buf_size(SCSIRequest* req);
void scsi_req_retry(SCSIRequest* req);
void scsi_req_dequeue(SCSIRequest* req);
/// Copies `len` bytes of `buf` into the request's sense data.
void scsi_req_set_sense(SCSIRequest* req, const uint8_t* buf, uint32_t len);
/// The device's saved sense in the wanted format, at most `len` bytes; returns the count written.
int scsi_device_get_sense(SCSIDevice* dev, uint8_t* buf, int len, bool fixed);

// ---- Sense data ----

/// Builds fixed (or, with `fixed` false, descriptor) sense of at most `len` bytes; returns its length.
int scsi_build_sense_buf(uint8_t* buf, size_t len, SCSISense sense, bool fixed);
/// Fixed-format sense into an 18-byte buffer; returns 18.
int scsi_build_sense(uint8_t* buf, SCSISense sense);
/// The key, ASC and ASCQ of fixed or descriptor sense.
SCSISense scsi_parse_sense_buf(const uint8_t* in_buf, int in_len);
/// Sense data in the wanted format, at most `len` bytes; returns the count written. Data already in that format is
/// copied whole, so that a device's own information and sense-key specific bytes reach the initiator; no data at
/// all is NO SENSE.
int scsi_convert_sense(const uint8_t* in_buf, int in_len, uint8_t* buf, int len, bool fixed);
/// Whether a pass-through command's sense goes to the guest's initiator as it is, for it to act on, rather than
/// to the drive's error policy.
bool scsi_sense_buf_is_guest_recoverable(const uint8_t* in_buf, size_t in_len);
/// The errno (positive) that the sense stands for.
int scsi_sense_to_errno(int key, int asc, int ascq);
int scsi_sense_buf_to_errno(const uint8_t* in_buf, size_t in_len);
/// The SCSI status for an errno of the block layer, with the sense to report when it is CHECK CONDITION.
int scsi_sense_from_errno(int errno_value, SCSISense* sense);
/// The same for a host status.
int scsi_sense_from_host_status(uint8_t host_status, SCSISense* sense);

/// The saved state that every device model embeds: unit attention, sense and the requests in flight.
extern const VMStateDescription vmstate_scsi_device;

/// Request kinds the bus itself uses for commands no device handles.
extern const SCSIReqOps reqops_invalid_opcode;
extern const SCSIReqOps reqops_unit_attention;
extern const SCSIReqOps reqops_invalid_field;
/// A command beyond the room of the device's task set: it ends at once with TASK SET FULL.
extern const SCSIReqOps reqops_task_set_full;
/// REPORT LUNS, REQUEST SENSE, and what a LUN without a device of its own answers.
extern const SCSIReqOps reqops_target_command;

}  // namespace zova
