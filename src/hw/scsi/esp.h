// The NCR53C9x ("ESP") SCSI initiator core, which a carrier device embeds: the carrier maps its sixteen
// registers, supplies its interrupt and DRQ lines and, where it has a DMA engine, the two DMA hooks.
// Everything runs in the main loop with the global lock held.

#pragma once

#include <cstdint>

#include "base/util/fifo8.h"
#include "hw/scsi/scsi.h"
#include "machine/device/device.h"

namespace zova {

struct IRQ;
struct VMStateDescription;

inline constexpr char TYPE_ESP[] = "esp";

inline constexpr unsigned ESP_REGS = 16;
inline constexpr unsigned ESP_FIFO_SZ = 16;
inline constexpr unsigned ESP_CMDFIFO_SZ = 32;

struct ESPState;
using ESPDMAMemoryReadWriteFunc = void (*)(void* opaque, uint8_t* buf, int len);

struct ESPState : Device {
    uint8_t rregs[ESP_REGS] = {};
    uint8_t wregs[ESP_REGS] = {};
    IRQ* int_line = nullptr;
    IRQ* drq_line = nullptr;
    uint8_t id_code = 0;
    bool tchi_set = false;
    int32_t ti_size = 0;
    uint32_t status = 0;
    uint32_t dma = 0;
    Fifo8 fifo;
    SCSIBus bus;
    SCSIDevice* sel_dev = nullptr;  ///< Only whether a target is selected: it may be unplugged before its command.
    int sel_target = 0;             ///< The selected target, looked up again at the command phase.
    SCSIRequest* cur_req = nullptr;
    Fifo8 cmdfifo;
    uint8_t cmdfifo_cdb_offset = 0;
    uint8_t lun = 0;
    uint32_t do_cmd = 0;
    bool data_in_ready = false;
    uint8_t ti_cmd = 0;
    int dma_enable = 0;
    uint32_t buf_left = 0;
    uint8_t* buf_pos = nullptr;
    ESPDMAMemoryReadWriteFunc dma_read = nullptr;   ///< Towards the target.
    ESPDMAMemoryReadWriteFunc dma_write = nullptr;  ///< From the target.
    void* dma_ctx = nullptr;
    void (*pending_cmd)(ESPState* s) = nullptr;
    uint8_t pdma_cb = 0;

    // Only for streams of versions before 5.
    uint8_t mig_version_id = 0;
    uint32_t mig_dma_left = 0;
    uint32_t mig_deferred_status = 0;
    bool mig_deferred_complete = false;
    uint32_t mig_ti_rptr = 0;
    uint32_t mig_ti_wptr = 0;
    uint8_t mig_ti_buf[ESP_FIFO_SZ] = {};
    uint8_t mig_cmdbuf[ESP_CMDFIFO_SZ] = {};
    uint32_t mig_cmdlen = 0;
};

inline constexpr ObjectCast<ESPState> ESP{TYPE_ESP};

/// The registers, by index 0-15.
uint8_t esp_register_read(ESPState* s, uint32_t index);
void esp_register_write(ESPState* s, uint32_t index, uint8_t value);
/// The register reset of a carrier's device reset.
void esp_reset_registers(ESPState* s);
/// The carrier's DMA-enable input; raising it runs a DMA command that waited for it.
void esp_set_dma_enable(ESPState* s, int level);
// The hooks of the carriers' SCSIBusInfo.
void esp_transfer_data(SCSIRequest* req, uint32_t len);
void esp_request_done(SCSIRequest* req, size_t resid);
void esp_request_dropped(SCSIRequest* req);

/// The core's record, which the carriers' records embed.
extern const VMStateDescription vmstate_esp;

}  // namespace zova
