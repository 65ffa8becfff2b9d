// The IDE channel shared by the IDE-style controllers: the two-unit bus, the register file and transfer state of
// each drive position, the "ide-hd" and "ide-cd" drive devices, and the DMA provider interface through which a
// controller moves the data of a command.
//
// Everything here runs in the main loop under the big lock: register accesses from vCPUs, block completions,
// bottom halves and timers alike.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/async/aiocb.h"
#include "base/async/bottom_half.h"
#include "base/async/timer.h"
#include "base/util/intrusive_list.h"
#include "base/util/iovec.h"
#include "base/vmstate/description.h"
#include "host/block/core/accounting.h"
#include "hw/block/block_conf.h"
#include "machine/device/bus.h"
#include "machine/device/device.h"
#include "machine/device/irq.h"
#include "machine/dma/dma.h"

namespace zova {

struct BlockBackend;
struct DriveInfo;
struct IDEBus;
struct IDEDMA;
struct IDEState;
struct VMStateChangeEntry;

inline constexpr char TYPE_IDE_BUS[] = "IDE";
inline constexpr char TYPE_IDE_DEVICE[] = "ide-device";
inline constexpr char TYPE_IDE_HD[] = "ide-hd";
inline constexpr char TYPE_IDE_CD[] = "ide-cd";

// Status register.
inline constexpr uint8_t BUSY_STAT = 0x80;
inline constexpr uint8_t READY_STAT = 0x40;
inline constexpr uint8_t WRERR_STAT = 0x20;
inline constexpr uint8_t SEEK_STAT = 0x10;
inline constexpr uint8_t DRQ_STAT = 0x08;
inline constexpr uint8_t ERR_STAT = 0x01;
// Error register.
inline constexpr uint8_t ABRT_ERR = 0x04;
// Device Control register of the bus.
inline constexpr uint8_t IDE_CTRL_DISABLE_IRQ = 0x02;
inline constexpr uint8_t IDE_CTRL_RESET = 0x04;
inline constexpr uint8_t IDE_CTRL_HOB = 0x80;

inline constexpr int IDE_DMA_BUF_SECTORS = 256;
inline constexpr int IDE_IO_BUFFER_LEN = IDE_DMA_BUF_SECTORS * 512 + 4;
/// The most sectors one command moves: a count of 0 in the 48-bit form.
inline constexpr uint32_t IDE_MAX_SECTOR_COUNT = 65536;

// Interrupt reason of a packet command, in `nsector`.
inline constexpr uint32_t ATAPI_INT_REASON_CD = 0x01;
inline constexpr uint32_t ATAPI_INT_REASON_IO = 0x02;

// Sense keys and additional sense codes of the packet commands.
inline constexpr uint8_t SENSE_NONE = 0;
inline constexpr uint8_t SENSE_NOT_READY = 2;
inline constexpr uint8_t SENSE_ILLEGAL_REQUEST = 5;
inline constexpr uint8_t SENSE_UNIT_ATTENTION = 6;
inline constexpr uint8_t ASC_ILLEGAL_OPCODE = 0x20;
inline constexpr uint8_t ASC_LOGICAL_BLOCK_OOR = 0x21;
inline constexpr uint8_t ASC_INV_FIELD_IN_CMD_PACKET = 0x24;
inline constexpr uint8_t ASC_MEDIUM_MAY_HAVE_CHANGED = 0x28;
inline constexpr uint8_t ASC_INCOMPATIBLE_FORMAT = 0x30;
inline constexpr uint8_t ASC_SAVING_PARAMETERS_NOT_SUPPORTED = 0x39;
inline constexpr uint8_t ASC_MEDIUM_NOT_PRESENT = 0x3a;
inline constexpr uint8_t ASC_DATA_PHASE_ERROR = 0x4b;
inline constexpr uint8_t ASC_MEDIA_REMOVAL_PREVENTED = 0x53;

enum IDEDriveKind : int { IDE_HD = 0, IDE_CD = 1, IDE_CFATA = 2 };

enum IDEDMACmd : int { IDE_DMA_READ = 0, IDE_DMA_WRITE = 1, IDE_DMA_TRIM = 2, IDE_DMA_ATAPI = 3 };

// Retry bits of `IDEBus::error_status`, also the operation of ide_handle_rw_error.
inline constexpr int IDE_RETRY_DMA = 0x08;
inline constexpr int IDE_RETRY_PIO = 0x10;
inline constexpr int IDE_RETRY_ATAPI = 0x20;  ///< With DMA or PIO: a read.
inline constexpr int IDE_RETRY_READ = 0x20;
inline constexpr int IDE_RETRY_FLUSH = 0x40;
inline constexpr int IDE_RETRY_TRIM = 0x80;
inline constexpr int IDE_RETRY_HBA = 0x100;

inline bool ide_retry_is_atapi(int bits) { return (bits & 0xf8) == IDE_RETRY_ATAPI; }

using EndTransferFunc = void (*)(IDEState* s);
using DMAStartFunc = void (*)(IDEDMA* dma, IDEState* s, void (*cb)(IDEState* s, int ret));

/// A controller's way of moving data for the drives of its bus. Every slot may be empty, except `restart_dma`
/// on a provider whose commands can be stopped and resumed.
struct IDEDMAOps {
    DMAStartFunc start_dma = nullptr;
    void (*pio_transfer)(IDEDMA* dma) = nullptr;
    int32_t (*prepare_buf)(IDEDMA* dma, int32_t limit) = nullptr;
    void (*commit_buf)(IDEDMA* dma, uint32_t tx_bytes) = nullptr;
    int (*rw_buf)(IDEDMA* dma, bool to_memory) = nullptr;
    void (*restart)(IDEDMA* dma) = nullptr;
    void (*restart_dma)(IDEDMA* dma) = nullptr;
    void (*set_inactive)(IDEDMA* dma, bool more) = nullptr;
    void (*cmd_done)(IDEDMA* dma) = nullptr;
    void (*reset)(IDEDMA* dma) = nullptr;
};

struct IDEDMA {
    const IDEDMAOps* ops = nullptr;
    ZovaIovec ziov;          ///< What the packet DMA path reads into.
    Aiocb* aiocb = nullptr;  ///< The block request in flight.
};

/// The provider of a bus without a DMA engine: commands that need one never start. Never destroyed.
IDEDMA* ide_dma_nop();

/// One PIO or packet sector read in flight, through a bounce buffer so that a cancelled read cannot write into a
/// buffer that has moved on.
struct IDEBufferedRequest {
    ListLink link;
    ZovaIovec* original_ziov = nullptr;
    AioCompletion original_cb;
    ZovaIovec ziov;
    void* bounce = nullptr;
    bool abandoned = false;
};

struct IDEState {
    IDEBus* bus = nullptr;
    uint8_t unit = 0;
    IDEDriveKind drive_kind = IDE_HD;
    int32_t power_on_heads = 0;
    int32_t power_on_sectors = 0;
    int32_t cylinders = 0;
    int32_t heads = 0;
    int32_t sectors = 0;
    int32_t chs_translation = 0;
    int64_t nb_sectors = 0;
    int32_t mult_sectors = 0;
    int32_t identify_set = 0;
    uint8_t identify_data[512] = {};
    int32_t serial_number = 0;
    char serial_text[21] = {};
    char model_text[41] = {};
    uint64_t wwn = 0;
    // The task file.
    uint8_t feature = 0;
    uint8_t error = 0;
    uint32_t nsector = 0;
    uint8_t sector = 0;
    uint8_t lcyl = 0;
    uint8_t hcyl = 0;
    uint8_t hob_feature = 0;
    uint8_t hob_nsector = 0;
    uint8_t hob_sector = 0;
    uint8_t hob_lcyl = 0;
    uint8_t hob_hcyl = 0;
    uint8_t select = 0;
    uint8_t status = 0;
    bool reset_restores_geometry = false;
    uint8_t lba48 = 0;
    BlockBackend* backend = nullptr;
    char version_text[9] = {};
    // Packet commands.
    struct {
        bool eject_request = false;
        bool new_media = false;
    } events;
    uint8_t sense_key = 0;
    uint8_t asc = 0;
    bool tray_open = false;
    bool tray_locked = false;
    uint8_t cdrom_changed = 0;
    int32_t packet_transfer_size = 0;
    int32_t elementary_transfer_size = 0;
    int32_t io_buffer_index = 0;
    /// The next block of a read, or -1 when the reply is not blocks; a block address takes 32 unsigned bits.
    int64_t cd_lba = 0;
    int32_t cd_block_size = 0;
    /// The packet of the ATAPI command last run: its DMA data overwrites the buffer the packet came in, and a
    /// transfer stopped by an error runs it again from here.
    uint8_t atapi_packet[12] = {};
    int32_t packet_dma = 0;
    BlockAcctCookie acct;
    Aiocb* pio_request = nullptr;
    ZovaIovec ziov;
    IntrusiveList<IDEBufferedRequest, &IDEBufferedRequest::link> buffered_reads;
    // DMA.
    uint64_t dma_offset = 0;
    int32_t dma_prepared_bytes = 0;
    SgList sg;
    // PIO.
    int32_t req_nb_sectors = 0;
    EndTransferFunc end_transfer_func = nullptr;
    uint8_t* pio_cursor = nullptr;
    uint8_t* pio_end = nullptr;
    std::span<uint8_t> io_buffer;
    int32_t io_buffer_total_len = 0;
    int32_t cur_io_buffer_offset = 0;
    int32_t cur_io_buffer_len = 0;
    uint8_t end_transfer_fn_idx = 0;
    Timer write_timer;
    uint32_t irq_counter = 0;
    // CompactFlash.
    uint8_t cf_ext_error = 0;
    uint32_t metadata_size = 0;
    std::string metadata;
    int32_t cf_media_changed = 0;
    IDEDMACmd dma_kind = IDE_DMA_READ;
    // SMART.
    uint8_t smart_on = 0;
    uint8_t smart_autosave_on = 0;
    int32_t smart_error_count = 0;
    uint8_t selftest_count = 0;
    uint8_t* selftest_log = nullptr;
    int32_t ncq_depth = 0;
};

struct IDEDevice;

struct IDEBus : Bus {
    IDEDevice* unit0_device = nullptr;
    IDEDevice* unit1_device = nullptr;
    IDEState ifs[2];
    BottomHalfPtr restart_bh;
    /// Held weakly by a soft reset that waits for its turn in the main loop, or under record and replay for the
    /// point the log gives it: one asked for before the bus went then does nothing.
    std::shared_ptr<IDEBus*> soft_reset_target = std::make_shared<IDEBus*>(this);
    int32_t bus_index = 0;
    int32_t unit_count = 0;
    IDEDMA* dma = nullptr;
    uint8_t unit = 0;
    uint8_t cmd = 0;
    IRQ* irq = nullptr;
    int32_t error_status = 0;
    uint8_t retry_unit = 0xff;
    int64_t retry_sector_num = 0;
    uint32_t retry_nsector = 0;
    VMStateChangeEntry* run_state_entry = nullptr;
};

struct IDEDevice : Device {
    uint32_t unit = UINT32_MAX;
    BlockConf conf;
    BiosAtaTranslation chs_translation{};
    std::optional<std::string> version;
    std::optional<std::string> serial;
    std::optional<std::string> model;
    uint64_t wwn = 0;
    uint16_t rotation_rate = 0;
};

struct IDEDeviceClass : DeviceClass {
    void (*realize)(IDEDevice* dev, Error** errp) = nullptr;
};

inline constexpr ObjectCast<IDEBus> IDE_BUS{TYPE_IDE_BUS};
inline constexpr ObjectCast<IDEDevice> IDE_DEVICE{TYPE_IDE_DEVICE};
inline constexpr ClassCast<IDEDeviceClass> IDE_DEVICE_CLASS{TYPE_IDE_DEVICE};
inline constexpr ClassOf<IDEDeviceClass> IDE_DEVICE_GET_CLASS{TYPE_IDE_DEVICE};

extern const VMStateDescription vmstate_ide_bus;
extern const VMStateDescription vmstate_ide_drive;

inline IDEState* idebus_active_if(IDEBus* bus) { return &bus->ifs[bus->unit]; }

// ---- The bus and its drives ----

/// Makes the bus in `bus`, which the controller owns, a child of `parent`.
void ide_bus_create(IDEBus* bus, size_t size, Device* parent, int bus_index, int unit_count);
/// Sets up both drive states, whether or not a drive is plugged, and gives the bus its interrupt line.
void ide_bus_init_drives(IDEBus* bus, IRQ* irq);
void ide_release_drive(IDEState* s);
/// Creates "ide-cd" or "ide-hd" for a legacy drive at `unit`; any failure ends the program.
IDEDevice* ide_bus_add_drive(IDEBus* bus, int unit, DriveInfo* drive);
void ide_legacy_drives(DriveInfo** list, int n);
int ide_drive_geometry(IDEBus* bus, int unit, uint16_t* cylinders, uint8_t* heads, uint8_t* sectors);
int ide_drive_chs_translation(IDEBus* bus, int unit);
/// For controllers whose provider can be stopped and resumed.
void ide_bus_watch_run_state(IDEBus* bus);
int ide_init_drive(IDEState* s, BlockBackend* blk, IDEDriveKind kind, const char* version, const char* serial,
                   const char* model, uint64_t wwn, uint32_t cylinders, uint32_t heads, uint32_t sectors, int chs_trans,
                   Error** errp);

// ---- Registers ----

uint32_t ide_ioport_read(IDEBus* bus, uint32_t addr);
void ide_ioport_write(IDEBus* bus, uint32_t addr, uint32_t val);
uint32_t ide_status_read(IDEBus* bus, uint32_t addr);
void ide_ctrl_write(IDEBus* bus, uint32_t addr, uint32_t val);
void ide_data_writew(IDEBus* bus, uint32_t addr, uint32_t val);
uint32_t ide_data_readw(IDEBus* bus, uint32_t addr);
void ide_data_writel(IDEBus* bus, uint32_t addr, uint32_t val);
uint32_t ide_data_readl(IDEBus* bus, uint32_t addr);

void ide_raise_irq(IDEBus* bus);
void ide_reset(IDEState* s);
void ide_reset_bus(IDEBus* bus);
void ide_resize_cb(IDEState* s);
int64_t ide_read_lba(IDEState* s);
void ide_write_lba(IDEState* s, int64_t sector_num);
void ide_apply_lba48(IDEState* s, bool lba48);
void ide_put_signature(IDEState* s);
void ide_build_identify(IDEState* s);
void ide_build_cfa_identify(IDEState* s);
void ide_build_packet_identify(IDEState* s);
void ide_execute_diagnostic(IDEState* s);

// ---- Commands ----

void ide_exec_cmd(IDEBus* bus, uint32_t val);
void ide_command_abort(IDEState* s);
void ide_fail_rw(IDEState* s);

// ---- The transfer engine ----

bool ide_start_pio_transfer_nocall(IDEState* s, uint8_t* buf, int size, EndTransferFunc end);
void ide_start_pio_transfer(IDEState* s, uint8_t* buf, int size, EndTransferFunc end);
void ide_end_pio_transfer(IDEState* s);
void ide_pio_dummy_end(IDEState* s);
void ide_halt_pio(IDEState* s);
void ide_sector_read(IDEState* s);
void ide_sector_write(IDEState* s);
void ide_flush(IDEState* s);
void ide_begin_dma(IDEState* s, void (*cb)(IDEState* s, int ret));
void ide_begin_sector_dma(IDEState* s, IDEDMACmd kind);
void ide_dma_cb(IDEState* s, int ret);
void ide_commit_dma_buffer(IDEState* s, uint32_t tx_bytes);
void ide_end_dma(IDEState* s, bool more);
void ide_fail_dma(IDEState* s);
void ide_cancel_dma_sync(IDEState* s);
void ide_set_retry(IDEState* s);
int ide_handle_rw_error(IDEState* s, int error, int op);
Aiocb* ide_buffered_read(IDEState* s, int64_t sector_num, ZovaIovec* iov, int nb_sectors, AioCompletion cb);
/// Cancels a block request of a drive of `bus` and waits until it has completed. The drives' I/O limits, and those
/// of the throttle filters below them, let it and what follows it go at once meanwhile: the machine waits here,
/// which they could make last as long as they say.
void ide_cancel_request_sync(IDEBus* bus, Aiocb* acb);
const char* ide_dma_cmd_str(IDEDMACmd kind);

/// Whether interrupts of written sectors are spread out ("-win2k-hack").
extern bool ide_slow_write_mode;

// ---- Packet commands ----

void ide_atapi_cmd(IDEState* s);
void ide_atapi_cmd_reply_end(IDEState* s);
void atapi_ok(IDEState* s);
void atapi_read_dma_done(IDEState* s, int ret);
void ide_atapi_cmd_error(IDEState* s, int sense_key, int asc);
void atapi_io_error(IDEState* s, int ret);
void atapi_resume_dma(IDEState* s);
void ide_cd_media_changed(IDEState* s, bool load, Error** errp);
void ide_cd_eject_requested(IDEState* s, bool force);

}  // namespace zova
