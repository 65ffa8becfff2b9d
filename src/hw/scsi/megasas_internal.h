// The state of the MegaRAID SAS adapter that its frame handling and its firmware commands share. Everything runs
// under the global lock: frames are handled inside the register write that posts them.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "hw/pci/pci.h"
#include "hw/scsi/scsi.h"
#include "machine/device/properties.h"
#include "machine/dma/dma.h"
#include "machine/memory/memory_region.h"

namespace zova {

inline constexpr char TYPE_MEGASAS_BASE[] = "megasas-base";

inline constexpr unsigned MEGASAS_MAX_FRAMES = 2048;
inline constexpr unsigned MEGASAS_MAX_SGE = 128;
inline constexpr unsigned MEGASAS_DEFAULT_SGE = 80;
inline constexpr unsigned MEGASAS_MAX_LUNS = 128;
inline constexpr unsigned MEGASAS_MAX_LD = 64;
inline constexpr unsigned MFI_MAX_SYS_PDS = 240;
inline constexpr unsigned MEGASAS_FRAME_SIZE = 2048;  ///< What a slot reads of a frame: 128 SGL elements of 16 bytes.

inline constexpr uint32_t MFI_FWSTATE_READY = 0xB0000000;
inline constexpr uint32_t MFI_FWSTATE_OPERATIONAL = 0xC0000000;
inline constexpr uint32_t MFI_FWSTATE_FAULT = 0xF0000000;

inline constexpr uint32_t MEGASAS_MASK_USE_JBOD = 0;
inline constexpr uint32_t MEGASAS_FLAG_USE_JBOD = 1u << MEGASAS_MASK_USE_JBOD;
inline constexpr uint32_t MEGASAS_FLAG_USE_QUEUE64 = 1u << 1;

// Frame header and bodies.
inline constexpr unsigned MFI_FRAME_CMD = 0;
inline constexpr unsigned MFI_FRAME_SENSE_LEN = 1;
inline constexpr unsigned MFI_FRAME_CMD_STATUS = 2;
inline constexpr unsigned MFI_FRAME_SCSI_STATUS = 3;
inline constexpr unsigned MFI_FRAME_TARGET = 4;
inline constexpr unsigned MFI_FRAME_LUN = 5;
inline constexpr unsigned MFI_FRAME_CDB_LEN = 6;
inline constexpr unsigned MFI_FRAME_SGE_COUNT = 7;
inline constexpr unsigned MFI_FRAME_CONTEXT = 8;
inline constexpr unsigned MFI_FRAME_FLAGS = 16;
inline constexpr unsigned MFI_FRAME_DATA_LEN = 20;
inline constexpr unsigned MFI_DCMD_OPCODE = 24;
inline constexpr unsigned MFI_DCMD_MBOX = 28;
inline constexpr unsigned MFI_DCMD_SGL = 40;

inline constexpr uint16_t MFI_FRAME_SGL64 = 0x0002;
inline constexpr uint16_t MFI_FRAME_SENSE64 = 0x0004;
inline constexpr uint16_t MFI_FRAME_IEEE_SGL = 0x0020;

enum MfiStatus : int {
    MFI_STAT_OK = 0x00,
    MFI_STAT_INVALID_CMD = 0x01,
    MFI_STAT_INVALID_DCMD = 0x02,
    MFI_STAT_INVALID_PARAMETER = 0x03,
    MFI_STAT_ABORT_NOT_POSSIBLE = 0x05,
    MFI_STAT_DEVICE_NOT_FOUND = 0x0c,
    MFI_STAT_MEMORY_NOT_AVAILABLE = 0x20,
    MFI_STAT_SCSI_DONE_WITH_ERROR = 0x2d,
    MFI_STAT_SCSI_IO_FAILED = 0x2e,
    MFI_STAT_INVALID_STATUS = 0xff,
};

inline constexpr uint32_t MFI_DCMD_PD_GET_INFO = 0x02020000;
inline constexpr uint32_t MFI_DCMD_LD_GET_INFO = 0x03020000;

struct MegasasState;

struct MegasasCmd {
    uint32_t index = 0;
    uint16_t flags = 0;
    uint16_t count = 0;
    uint64_t context = 0;
    uint64_t pa = 0;
    uint64_t pa_size = 0;
    uint32_t dcmd_opcode = 0;
    std::unique_ptr<uint8_t[]> frame;  ///< The frame as read when it was posted.
    SCSIRequest* req = nullptr;
    SgList qsg;
    std::unique_ptr<uint8_t[]> iov_buf;
    int info_inquiry = 0;  ///< The INQUIRY that PD_GET_INFO has in flight: 1 standard, 2 VPD page, 0 none.
    size_t iov_size = 0;
    size_t iov_offset = 0;
    MegasasState* state = nullptr;
};

struct MegasasState : PCIDevice {
    MemoryRegion mmio_io;
    MemoryRegion port_io;
    MemoryRegion queue_io;
    uint32_t frame_hi = 0;
    uint32_t fw_state = 0;
    uint32_t fw_sge = 0;
    uint32_t fw_cmds = 0;
    uint32_t flags = 0;
    int fw_luns = 0;
    uint32_t intr_mask = 0;
    uint32_t doorbell = 0;
    uint32_t busy = 0;
    uint32_t diag = 0;
    uint32_t adp_reset = 0;
    OnOffAuto msi = {};
    OnOffAuto msix = {};
    int event_count = 0;
    int shutdown_event = 0;
    int boot_event = 0;
    uint64_t sas_addr = 0;
    std::optional<std::string> hba_serial;
    uint32_t max_sge = MEGASAS_DEFAULT_SGE;
    uint32_t max_cmds = 0;
    uint64_t reply_queue_pa = 0;
    int reply_queue_len = 0;
    int reply_queue_head = 0;
    int reply_queue_tail = 0;
    uint64_t consumer_pa = 0;
    uint64_t producer_pa = 0;
    MegasasCmd frames[MEGASAS_MAX_FRAMES];
    uint64_t frame_map[MEGASAS_MAX_FRAMES / 64] = {};
    SCSIBus bus;
};

struct MegasasBaseClass : PCIDeviceClass {
    const char* product_name = nullptr;
    const char* product_version = nullptr;
    int mmio_bar = 0;
    int ioport_bar = 0;
    int osts = 0;
};

inline constexpr ObjectCast<MegasasState> MEGASAS{TYPE_MEGASAS_BASE};
inline constexpr ClassOf<MegasasBaseClass> MEGASAS_GET_CLASS{TYPE_MEGASAS_BASE};

inline bool megasas_use_queue64(const MegasasState* s) { return s->flags & MEGASAS_FLAG_USE_QUEUE64; }
inline bool megasas_is_jbod(const MegasasState* s) { return s->flags & MEGASAS_FLAG_USE_JBOD; }

/// Little-endian fields of a slot's copy of its frame.
template <class T>
T megasas_frame_get(const MegasasCmd* cmd, unsigned offset) {
    T value = 0;
    for (unsigned i = 0; i < sizeof(T); i++) {
        value |= T(cmd->frame[offset + i]) << (8 * i);
    }
    return value;
}

/// The firmware command of a DCMD frame; returns its MFI status.
int megasas_handle_dcmd(MegasasState* s, MegasasCmd* cmd);
/// Puts the length into the frame's first SGL element when less was written.
void megasas_finish_dcmd(MegasasCmd* cmd, uint32_t iov_size);
/// The next step of PD_GET_INFO or LD_GET_INFO once an internal request has finished.
int megasas_dcmd_internal_step(MegasasState* s, MegasasCmd* cmd);
/// Copies a chunk of an internal request's data into the slot's information buffer.
void megasas_dcmd_internal_data(MegasasCmd* cmd, const uint8_t* buf, size_t len);
/// Enqueues an internal INQUIRY and returns MFI_STAT_INVALID_STATUS.
int megasas_submit_internal(MegasasCmd* cmd, SCSIDevice* sdev, int lun, const uint8_t* cdb);
/// The firmware's drive id of a device.
inline uint16_t megasas_pd_id(const SCSIDevice* sdev) { return uint16_t((sdev->id << 8) | (sdev->lun & 0xff)); }

}  // namespace zova
