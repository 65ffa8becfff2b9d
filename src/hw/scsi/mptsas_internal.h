// The state of the LSI SAS 1068 that its message handling and its configuration pages share. Everything runs
// under the global lock; requests posted to the FIFO are fetched in a main-loop bottom half.

#pragma once

#include <cstdint>
#include <list>
#include <span>

#include "base/async/bottom_half.h"
#include "hw/pci/pci.h"
#include "hw/scsi/scsi.h"
#include "machine/device/properties.h"
#include "machine/memory/memory_region.h"

namespace zova {

inline constexpr char TYPE_MPTSAS1068[] = "mptsas1068";

inline constexpr unsigned MPTSAS_NUM_PORTS = 8;
inline constexpr unsigned MPTSAS_FIFO_SIZE = 129;  ///< Entries; a FIFO holds one less.
inline constexpr unsigned MPTSAS_DOORBELL_WORDS = 256;

inline constexpr uint32_t MPI_IOC_STATE_RESET = 0x00000000;
inline constexpr uint32_t MPI_IOC_STATE_READY = 0x10000000;
inline constexpr uint32_t MPI_IOC_STATE_OPERATIONAL = 0x20000000;
inline constexpr uint32_t MPI_IOC_STATE_FAULT = 0x40000000;
inline constexpr uint32_t MPI_IOC_STATE_MASK = 0xF0000000;

inline constexpr uint16_t MPI_IOCSTATUS_SUCCESS = 0x0000;
inline constexpr uint16_t MPI_IOCSTATUS_INVALID_FUNCTION = 0x0001;
inline constexpr uint16_t MPI_IOCSTATUS_INVALID_SGL = 0x0003;
inline constexpr uint16_t MPI_IOCSTATUS_INSUFFICIENT_RESOURCES = 0x0006;
inline constexpr uint16_t MPI_IOCSTATUS_INVALID_STATE = 0x0008;
inline constexpr uint16_t MPI_IOCSTATUS_CONFIG_INVALID_ACTION = 0x0020;
inline constexpr uint16_t MPI_IOCSTATUS_CONFIG_INVALID_TYPE = 0x0021;
inline constexpr uint16_t MPI_IOCSTATUS_CONFIG_INVALID_PAGE = 0x0022;
inline constexpr uint16_t MPI_IOCSTATUS_CONFIG_CANT_COMMIT = 0x0025;
inline constexpr uint16_t MPI_IOCSTATUS_SCSI_INVALID_BUS = 0x0041;
inline constexpr uint16_t MPI_IOCSTATUS_SCSI_INVALID_TARGETID = 0x0042;
inline constexpr uint16_t MPI_IOCSTATUS_SCSI_DEVICE_NOT_THERE = 0x0043;
inline constexpr uint16_t MPI_IOCSTATUS_SCSI_DATA_OVERRUN = 0x0044;
inline constexpr uint16_t MPI_IOCSTATUS_SCSI_DATA_UNDERRUN = 0x0045;
inline constexpr uint16_t MPI_IOCSTATUS_SCSI_TASK_TERMINATED = 0x0048;

enum MptsasDoorbellState : uint8_t { DOORBELL_NONE = 0, DOORBELL_WRITE = 1, DOORBELL_READ = 2 };

/// A FIFO of frame addresses or replies, empty when head equals tail.
struct MptsasFifo {
    uint32_t entries[MPTSAS_FIFO_SIZE] = {};
    uint16_t head = 0;
    uint16_t tail = 0;

    bool empty() const { return head == tail; }
    bool full() const { return head == (tail + 1) % MPTSAS_FIFO_SIZE; }
    void put(uint32_t value) {
        entries[tail] = value;
        tail = uint16_t((tail + 1) % MPTSAS_FIFO_SIZE);
    }
    uint32_t get() {
        const uint32_t value = entries[head];
        head = uint16_t((head + 1) % MPTSAS_FIFO_SIZE);
        return value;
    }
    void clear() { head = tail = 0; }
};

struct MPTSASState;

/// A task-management reply that waits for the cancellations it asked for.
struct MptsasCancelNotifier {
    MPTSASState* s;
    uint8_t reply[24];
};

struct MPTSASState : PCIDevice {
    MemoryRegion mmio_io;
    MemoryRegion port_io;
    MemoryRegion diag_io;
    BottomHalfPtr request_bh;
    OnOffAuto msi = {};
    uint64_t sas_addr = 0;
    bool msi_in_use = false;
    uint32_t state = 0;
    uint8_t who_init = 0;
    uint8_t doorbell_state = 0;
    uint32_t doorbell_msg[MPTSAS_DOORBELL_WORDS] = {};
    int32_t doorbell_idx = 0;
    int32_t doorbell_cnt = 0;
    uint16_t doorbell_reply[MPTSAS_DOORBELL_WORDS] = {};
    int32_t doorbell_reply_idx = 0;
    int32_t doorbell_reply_size = 0;
    uint8_t diagnostic_idx = 0;
    uint32_t diagnostic = 0;
    uint32_t intr_mask = 0;
    uint32_t intr_status = 0;
    MptsasFifo request_post;
    MptsasFifo reply_post;
    MptsasFifo reply_free;
    uint64_t host_mfa_high_addr = 0;
    uint64_t sense_buffer_high_addr = 0;
    uint16_t max_devices = 0;
    uint16_t max_buses = 0;
    uint16_t reply_frame_size = 0;
    /// Task-management replies whose cancellations are under way; each leaves when its last one has ended. They
    /// outlive the bus, whose requests point at them.
    std::list<MptsasCancelNotifier> cancel_notifiers;
    SCSIBus bus;
    /// SCSI I/O requests taken from the request FIFO and not yet answered.
    uint32_t outstanding = 0;
};

inline constexpr ObjectCast<MPTSASState> MPT_SAS{TYPE_MPTSAS1068};

// Little-endian fields of messages.
inline uint32_t mpt_get(std::span<const uint8_t> m, size_t at, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; i++) {
        v |= uint64_t(m[at + i]) << (8 * i);
    }
    return uint32_t(v);
}
inline void mpt_put(std::span<uint8_t> m, size_t at, uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; i++) {
        m[at + i] = uint8_t(v >> (8 * i));
    }
}

/// Answers a message: through the doorbell when it came that way, else through the reply FIFOs.
void mptsas_reply(MPTSASState* s, std::span<uint8_t> reply);
/// The configuration request (function 0x04).
void mptsas_process_config(MPTSASState* s, std::span<const uint8_t> req);

}  // namespace zova
