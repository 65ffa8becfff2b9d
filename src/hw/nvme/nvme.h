// The NVM Express controller: its queue records, the commands in flight and the namespaces that it serves.
// Everything here runs in the main loop or on a vCPU thread, always under the global lock.

#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/async/aiocb.h"
#include "base/async/bottom_half.h"
#include "base/async/event_notifier.h"
#include "base/util/byte_order.h"
#include "base/util/intrusive_list.h"
#include "base/util/iovec.h"
#include "base/util/uuid.h"
#include "host/block/core/accounting.h"
#include "hw/block/block_conf.h"
#include "hw/pci/pci.h"

namespace zova {

inline constexpr char TYPE_NVME[] = "nvme";
inline constexpr char TYPE_NVME_BUS[] = "nvme-bus";
inline constexpr char TYPE_NVME_SUBSYS[] = "nvme-subsys";
inline constexpr unsigned NVME_MAX_CONTROLLERS = 256;
inline constexpr unsigned NVME_MAX_NAMESPACES = 256;
/// A handler's status for a command whose completion follows later.
inline constexpr uint16_t NVME_NO_COMPLETE = 0xffff;

/// A submission queue entry as the guest writes it.
struct NvmeSqe {
    uint8_t opcode;
    uint8_t flags;
    le16 cid;
    le32 nsid;
    le32 cdw2;
    le32 cdw3;
    le64 mptr;
    le64 prp1;
    le64 prp2;
    le32 cdw10;
    le32 cdw11;
    le32 cdw12;
    le32 cdw13;
    le32 cdw14;
    le32 cdw15;
};
static_assert(sizeof(NvmeSqe) == 64);

/// A completion queue entry as the guest reads it.
struct NvmeCqe {
    le32 result;
    le32 dw1;
    le16 sq_head;
    le16 sq_id;
    le16 cid;
    le16 status;
};
static_assert(sizeof(NvmeCqe) == 16);

struct NvmeCtrl;
struct NvmeNamespace;
struct NvmeRequest;
struct NvmeSubmissionQueue;
struct NvmeCompletionQueue;

/// One range of a command's data: a guest address in a DMA list, a host address in a host vector.
struct NvmeSgEntry {
    uint64_t addr = 0;
    uint64_t len = 0;
};

/// The mapping holds an initialised list or vector.
inline constexpr uint32_t NVME_SG_ALLOC = 1u << 0;
/// The mapping is a DMA list of guest addresses; without it, a host vector into the controller memory buffer or
/// the persistent memory region, which are copied directly.
inline constexpr uint32_t NVME_SG_DMA = 1u << 1;

/// The data mapping of one command: the ranges, in order, and their total. Its kind is chosen once, from its
/// first address (nvme_sg_init); every further range must be of the same kind.
struct NvmeSg {
    uint32_t flags = 0;
    std::vector<NvmeSgEntry> entries;
    uint64_t size = 0;
};

inline void nvme_sg_init(NvmeSg* sg, bool dma) {
    sg->entries.clear();
    sg->size = 0;
    sg->flags = NVME_SG_ALLOC | (dma ? NVME_SG_DMA : 0);
}

/// Forgets the ranges; the memory they describe stays.
inline void nvme_sg_unmap(NvmeSg* sg) {
    if (sg->flags & NVME_SG_ALLOC) {
        *sg = {};
    }
}

/// The buffers a read, write, compare or verify moves its blocks through, between guest memory and the backend:
/// one for the data and one for the metadata, each with the vector that covers it.
struct NvmeBounceContext {
    NvmeRequest* req = nullptr;
    struct Buffer {
        ZovaIovec iov;
        std::vector<uint8_t> bounce;
    } data, mdata;
};

/// One command in flight: owned by its submission queue, on that queue's free list while unused.
struct NvmeRequest {
    NvmeSubmissionQueue* sq = nullptr;
    NvmeNamespace* ns = nullptr;
    NvmeSqe cmd = {};
    NvmeCqe cqe = {};
    uint16_t status = 0;
    NvmeSg sg;
    NvmeSg msg;              ///< Separate metadata, through MPTR.
    Aiocb* aiocb = nullptr;  ///< The chain of block requests a command runs, while it runs.
    NvmeBounceContext bctx;
    unsigned aio_pending = 0;  ///< Backend requests not yet completed.
    int aio_error = 0;         ///< The first failure among them.
    bool to_host = false;      ///< The bounce buffer goes to guest memory at completion.
    BlockAcctCookie acct;      ///< Reads, writes and compares count in the backend's statistics.
    // Copy: the source ranges as the host gave them, the next one, their count and the next destination block.
    std::vector<uint8_t> copy_ranges;
    unsigned copy_idx = 0;
    unsigned copy_nr = 0;
    uint64_t copy_slba = 0;
};

struct NvmeSubmissionQueue {
    NvmeCtrl* ctrl = nullptr;
    uint16_t sqid = 0;
    uint16_t cqid = 0;
    uint32_t head = 0;
    uint32_t tail = 0;
    uint32_t size = 0;
    uint64_t dma_addr = 0;
    uint64_t db_addr = 0;
    uint64_t ei_addr = 0;
    BottomHalfPtr bh;
    EventNotifier notifier;  ///< Its doorbell, with "ioeventfd" and the shadow doorbell buffer.
    bool ioeventfd_enabled = false;
    std::unique_ptr<NvmeRequest[]> io_req;
    std::vector<NvmeRequest*> req_list;      ///< Free requests.
    std::vector<NvmeRequest*> out_req_list;  ///< Requests that were fetched and are not yet posted.
};

struct NvmeCompletionQueue {
    NvmeCtrl* ctrl = nullptr;
    uint8_t phase = 1;
    uint16_t cqid = 0;
    uint16_t irq_enabled = 0;
    uint32_t head = 0;
    uint32_t tail = 0;
    uint32_t vector = 0;
    uint32_t size = 0;
    uint64_t dma_addr = 0;
    uint64_t db_addr = 0;
    uint64_t ei_addr = 0;
    BottomHalfPtr bh;
    EventNotifier notifier;
    bool ioeventfd_enabled = false;
    std::vector<NvmeSubmissionQueue*> sq_list;  ///< The submission queues that complete here.
    std::deque<NvmeRequest*> req_list;          ///< Completed requests waiting for a free entry.
};

/// The properties of a namespace.
struct NvmeNamespaceParams {
    bool detached = false;
    bool shared = true;
    uint32_t nsid = 0;
    ZovaUUID uuid;
    bool eui64_default = false;
    uint64_t eui64 = 0;
    uint16_t ms = 0;
    uint8_t mset = 0;
    uint8_t pi = 0;
    uint8_t pil = 0;
    uint8_t pif = 0;
    uint16_t mssrl = 128;
    uint32_t mcl = 128;
    uint8_t msrc = 127;
    bool zoned = false;
    bool cross_zone_read = false;
    uint64_t zone_size_bs = 128ull << 20;
    uint64_t zone_cap_bs = 0;
    uint32_t max_active_zones = 0;
    uint32_t max_open_zones = 0;
    uint32_t zd_extension_size = 0;
    uint32_t numzrwa = 0;
    uint64_t zrwas = 0;
    uint64_t zrwafg = UINT64_MAX;  ///< Not given: the logical block size.
};

/// Zone states, as bits 7:4 of a zone descriptor's state byte.
enum NvmeZoneState : uint8_t {
    NVME_ZONE_STATE_RESERVED = 0x00,
    NVME_ZONE_STATE_EMPTY = 0x01,
    NVME_ZONE_STATE_IMPLICITLY_OPEN = 0x02,
    NVME_ZONE_STATE_EXPLICITLY_OPEN = 0x03,
    NVME_ZONE_STATE_CLOSED = 0x04,
    NVME_ZONE_STATE_READ_ONLY = 0x0d,
    NVME_ZONE_STATE_FULL = 0x0e,
    NVME_ZONE_STATE_OFFLINE = 0x0f,
};

/// A zone descriptor as Zone Management Receive reports it.
struct NvmeZoneDescr {
    uint8_t zt;
    uint8_t zs;
    uint8_t za;
    uint8_t rsvd3[5];
    le64 zcap;
    le64 zslba;
    le64 wp;
    uint8_t rsvd32[32];
};
static_assert(sizeof(NvmeZoneDescr) == 64);

/// The zoned command set's identify namespace data.
struct NvmeIdNsZoned {
    le16 zoc;
    le16 ozcs;
    le32 mar;
    le32 mor;
    le32 rrl;
    le32 frl;
    le32 rrl1;
    le32 rrl2;
    le32 rrl3;
    le32 frl1;
    le32 frl2;
    le32 frl3;
    le32 numzrwa;
    le16 zrwafg;
    le16 zrwasz;
    uint8_t zrwacap;
    uint8_t rsvd53[2763];
    struct {
        le64 zsze;
        uint8_t zdes;
        uint8_t rsvd9[7];
    } lbafe[16];
    uint8_t rsvd3072[768];
    uint8_t vs[256];
};
static_assert(sizeof(NvmeIdNsZoned) == 4096);

inline constexpr uint16_t NVME_ID_NS_ZONED_OZCS_RAZB = 1 << 0;
inline constexpr uint16_t NVME_ID_NS_ZONED_OZCS_ZRWASUP = 1 << 1;

inline constexpr uint8_t NVME_ZA_ZRWA_VALID = 1 << 3;
inline constexpr uint8_t NVME_ZA_ZD_EXT_VALID = 1 << 7;

/// One zone of a zoned namespace: its descriptor, the write pointer that accepted writes have reached (`w_ptr`,
/// ahead of the descriptor's, which moves as writes complete) and its place on the list of its state.
struct NvmeZone {
    NvmeZoneDescr d = {};
    uint64_t w_ptr = 0;
    ListLink entry;
};

using NvmeZoneList = IntrusiveList<NvmeZone, &NvmeZone::entry>;

/// A namespace: a block backend seen through one logical block format. The "nvme-ns" device holds one, and a
/// controller holds one for its own "drive".
struct NvmeNamespace {
    BlockConf blkconf;
    NvmeNamespaceParams params;
    uint32_t nsid = 0;
    int64_t size = 0;     ///< Bytes of the backend.
    uint64_t nlbas = 0;   ///< Logical blocks.
    uint8_t lbaf_ds = 9;  ///< log2 of the logical block size.
    uint16_t ms = 0;      ///< Metadata bytes of a block in the current format.
    uint64_t moff = 0;    ///< Where the metadata of block 0 is in the backend: after all the data.
    uint8_t csi = 0;      ///< The command set: 0, NVM.
    std::array<uint8_t, 4096> id_ns = {};
    std::array<uint8_t, 4096> id_ns_nvm = {};  ///< The NVM command set's identify namespace data.
    uint32_t error_recovery = 0;               ///< The Error Recovery feature.
    unsigned attached = 0;                     ///< The controllers it is attached to.
    uint16_t status = 0;                       ///< Non-zero (Format In Progress) while a format zeroes it.
    const uint32_t* iocs = nullptr;  ///< Its I/O commands' effects by opcode, chosen at enable; null accepts none.
    // Zoned namespaces.
    std::unique_ptr<NvmeIdNsZoned> id_ns_zoned;
    std::unique_ptr<NvmeZone[]> zone_array;
    NvmeZoneList exp_open_zones;
    NvmeZoneList imp_open_zones;
    NvmeZoneList closed_zones;
    NvmeZoneList full_zones;
    uint32_t num_zones = 0;
    uint64_t zone_size = 0;      ///< In logical blocks.
    uint64_t zone_capacity = 0;  ///< In logical blocks.
    uint32_t zone_size_log2 = 0;
    std::vector<uint8_t> zd_extensions;
    int32_t nr_open_zones = 0;
    int32_t nr_active_zones = 0;
    uint16_t zrwas = 0;   ///< In logical blocks.
    uint16_t zrwafg = 0;  ///< In logical blocks.
    int32_t numzrwa = 0;
};

struct NvmeBus : Bus {};

/// A secondary controller (a virtual function) as the physical function's Identify reports it.
struct NvmeSecondaryCtrlEntry {
    le16 scid;  ///< Its controller identifier, kept for it in the subsystem; 0 until then.
    le16 pcid;
    uint8_t scs;  ///< Bit 0: online.
    uint8_t rsvd5[3];
    le16 vfn;  ///< Its virtual function number, from 1.
    le16 nvq;  ///< Queue resources assigned to it.
    le16 nvi;  ///< Interrupt resources assigned to it.
    uint8_t rsvd14[18];
};
static_assert(sizeof(NvmeSecondaryCtrlEntry) == 32);

struct NvmeSecondaryCtrlList {
    uint8_t numcntl;
    uint8_t rsvd1[31];
    NvmeSecondaryCtrlEntry sec[127];
};
static_assert(sizeof(NvmeSecondaryCtrlList) == 4096);

/// The resources of a primary controller: private (PRT) and flexible ones, of queues (VQ) and interrupts (VI).
struct NvmePrimaryCtrlCaps {
    le16 cntlid;
    le16 portid;
    uint8_t crt;
    uint8_t rsvd5[27];
    le32 vqfrt;   ///< Flexible queue resources in total.
    le32 vqrfa;   ///< Those assigned to secondary controllers.
    le16 vqrfap;  ///< Those allocated to this controller.
    le16 vqprt;   ///< Private queue resources.
    le16 vqfrsm;  ///< At most this many per secondary controller.
    le16 vqgran;
    uint8_t rsvd48[16];
    le32 vifrt;
    le32 virfa;
    le16 virfap;
    le16 viprt;
    le16 vifrsm;
    le16 vigran;
    uint8_t rsvd80[4016];
};
static_assert(sizeof(NvmePrimaryCtrlCaps) == 4096);

/// One controller identifier of a subsystem: free, held by a controller, or kept for a secondary controller.
struct NvmeSubsysSlot {
    NvmeCtrl* ctrl = nullptr;
    bool reserved = false;
};

/// An "nvme-subsys" device: the controllers that share its qualified name and the namespaces on its bus, which
/// may be attached to several of them.
struct NvmeSubsys : Device {
    NvmeBus bus;
    std::array<char, 256> subnqn = {};
    std::string serial;  ///< Shared by its controllers; empty until the first one registers.
    std::array<NvmeSubsysSlot, NVME_MAX_CONTROLLERS> ctrls = {};
    std::array<NvmeNamespace*, NVME_MAX_NAMESPACES + 1> namespaces = {};
    std::string nqn;  ///< The "nqn" property.
};

/// Gives the controller an identifier in its subsystem, reserving those of its secondary controllers; returns
/// it, or -1 with an error.
int nvme_subsys_register_ctrl(NvmeCtrl* n, Error** errp);
/// The controller leaves the subsystem: its identifier becomes free, and so do its secondary reservations.
void nvme_subsys_release_ctrl(NvmeSubsys* subsys, NvmeCtrl* n);
/// The namespace of the subsystem at `nsid` (1 to 256), or null.
NvmeNamespace* nvme_subsys_ns(NvmeSubsys* subsys, uint32_t nsid);

/// The subsystem the controller is linked to, or null.
NvmeSubsys* nvme_ctrl_subsys(NvmeCtrl* n);
/// The controller's "serial" property.
const std::string& nvme_ctrl_serial(NvmeCtrl* n);
/// The controller's identifier, set from its subsystem.
void nvme_ctrl_set_cntlid(NvmeCtrl* n, uint16_t cntlid);
/// The controller's secondary controllers, one per virtual function; their SCID is 0 while not reserved.
std::span<NvmeSecondaryCtrlEntry> nvme_ctrl_secondary_ctrls(NvmeCtrl* n);
/// For a virtual function, its entry in its physical function's secondary controller list; else null.
NvmeSecondaryCtrlEntry* nvme_sctrl(NvmeCtrl* n);

/// Checks a namespace's properties, takes its backend and builds its identify data.
bool nvme_ns_setup(NvmeNamespace* ns, Error** errp);
/// Derives the block size and count from the current LBA format of the identify data (FLBAS).
void nvme_ns_init_format(NvmeNamespace* ns);
/// The zone that holds `slba`, which the caller has checked against the namespace's size.
NvmeZone* nvme_get_zone_by_slba(NvmeNamespace* ns, uint64_t slba);
uint32_t nvme_zone_idx(NvmeNamespace* ns, uint64_t slba);
inline NvmeZoneState nvme_get_zone_state(const NvmeZone* zone) { return NvmeZoneState(zone->d.zs >> 4); }
/// Closes or empties the zones of a namespace that goes away or whose controller shuts down.
void nvme_zoned_ns_shutdown(NvmeNamespace* ns);

/// Waits for the namespace's requests in flight.
void nvme_ns_drain(NvmeNamespace* ns);
/// Flushes the backend: the controller is shut down or the namespace goes.
void nvme_ns_shutdown(NvmeNamespace* ns);

/// The controller that provides an "nvme-bus".
NvmeCtrl* nvme_bus_ctrl(Bus* bus);
/// The namespace attached at `nsid` (1 to 256), or null.
NvmeNamespace* nvme_ns(NvmeCtrl* n, uint32_t nsid);
/// Attaches the namespace at its nsid, which must be free.
void nvme_attach_ns(NvmeCtrl* n, NvmeNamespace* ns);

}  // namespace zova
