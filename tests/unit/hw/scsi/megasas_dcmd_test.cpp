// The drive information of the RAID adapter's firmware, asked of a drive made up here that answers standard
// INQUIRY and either refuses the identification page or answers it with data of its own choosing; and, through
// frames the adapter takes from guest memory, of a drive that answers only when the test lets it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/rcu.h"
#include "base/zom/object.h"
#include "host/block/core/block_backend.h"
#include "hw/pci/pci.h"
#include "hw/pci_host/gpex.h"
#include "hw/scsi/megasas_internal.h"
#include "hw/scsi/scsi.h"
#include "machine/device/device.h"
#include "machine/device/properties.h"
#include "machine/memory/memop.h"
#include "machine/memory/mmio.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/support/guest_ram.h"

namespace zova {
namespace {

int page_first_byte = -1;    ///< The first byte of the drive's identification page, or -1 to refuse the page.
std::vector<uint8_t> asked;  ///< Byte 1 of every INQUIRY the drive was sent.

struct StandInReq : SCSIRequest {
    uint8_t data[64] = {};
    int len = 0;
    bool sent = false;
};

int32_t stand_in_send_command(SCSIRequest* req, uint8_t* buf) {
    auto* r = static_cast<StandInReq*>(req);
    asked.push_back(buf[1]);
    if (buf[1] & 1) {
        if (page_first_byte < 0) {
            scsi_req_build_sense(req, sense_code_INVALID_FIELD);
            scsi_req_complete(req, CHECK_CONDITION);
            return 0;
        }
        r->data[0] = uint8_t(page_first_byte);
        r->data[1] = buf[2];
        r->data[3] = 4;
        r->len = 8;
    } else {
        r->data[2] = 5;
        std::memcpy(&r->data[8], "STANDIN ", 8);
        r->len = 36;
    }
    return r->len;
}

void stand_in_read_data(SCSIRequest* req) {
    auto* r = static_cast<StandInReq*>(req);
    if (r->sent) {
        scsi_req_complete(req, GOOD);
        return;
    }
    r->sent = true;
    scsi_req_data(req, r->len);
}

const SCSIReqOps stand_in_ops{
    .size = sizeof(StandInReq),
    .create = scsi_req_create<StandInReq>,
    .send_command = stand_in_send_command,
    .read_data = stand_in_read_data,
    .get_buf = [](SCSIRequest* req) { return static_cast<StandInReq*>(req)->data; },
};

void stand_in_class_init(SCSIDeviceClass* k) {
    k->alloc_req = [](SCSIDevice* d, uint32_t tag, uint32_t lun, const uint8_t*, void* hba_private) {
        return scsi_req_alloc(&stand_in_ops, d, tag, lun, hba_private);
    };
}

const TypeRegistration<SCSIDevice, SCSIDeviceClass> stand_in_type{{
    .name = "unit-test-megasas-drive",
    .parent = TYPE_SCSI_DEVICE,
    .class_init = hook<stand_in_class_init>,
}};

int steps = 0;
int last_status = -1;

// What the adapter does with its internal requests: the data goes into the slot's information buffer, and each
// completion runs the next step, up to a bound that a sequence without end would pass.
const SCSIBusInfo adapter_info{
    .tcq = true,
    .max_target = 1,
    .max_lun = 255,
    .transfer_data =
        [](SCSIRequest* req, uint32_t len) {
            megasas_dcmd_internal_data(static_cast<MegasasCmd*>(req->hba_private), scsi_req_get_buf(req), len);
            scsi_req_continue(req);
        },
    .complete =
        [](SCSIRequest* req, size_t) {
            auto* cmd = static_cast<MegasasCmd*>(req->hba_private);
            req->hba_private = nullptr;
            scsi_req_unref(cmd->req);
            cmd->req = nullptr;
            if (++steps <= 4) {
                const int status = megasas_dcmd_internal_step(cmd->state, cmd);
                if (status != MFI_STAT_INVALID_STATUS) {
                    last_status = status;
                }
            }
        },
};

class MegasasDriveInfoTest : public MainLoopTest {
protected:
    void SetUp() override {
        hba_ = static_cast<MegasasState*>(zdev_new("megasas"));
        scsi_bus_init(&hba_->bus, sizeof hba_->bus, hba_, &adapter_info);
        dev_ = static_cast<SCSIDevice*>(zdev_new("unit-test-megasas-drive"));
        // An empty backend: the bus waits on its context when the drive goes.
        blk_ = blk_new(zova_get_aio_context(), 0, BLK_PERM_ALL);
        dev_->conf.blk = blk_;
        object_property_parse(dev_, "scsi-id", "0", &error_abort);
        object_property_parse(dev_, "lun", "0", &error_abort);
        ASSERT_TRUE(zdev_realize(dev_, &hba_->bus, &error_abort));
        object_unref(dev_);
    }

    void TearDown() override {
        object_unparent(dev_);
        object_unparent(hba_);
        rcu_drain_callbacks();
        object_unref(hba_);
        blk_unref(blk_);
    }

    MegasasState* hba_ = nullptr;
    SCSIDevice* dev_ = nullptr;
    BlockBackend* blk_ = nullptr;
};

TEST_F(MegasasDriveInfoTest, EachInquiryIsSentOnceWhateverThePageGives) {
    const struct {
        const char* name;
        int page_first_byte;
    } cases[] = {
        {"page refused", -1},
        {"page whose first byte is the marker's", 0x7f},
        {"page of a disk", 0x00},
    };
    for (const auto& c : cases) {
        page_first_byte = c.page_first_byte;
        asked.clear();
        steps = 0;
        last_status = -1;
        MegasasCmd cmd;
        cmd.state = hba_;
        cmd.dcmd_opcode = MFI_DCMD_PD_GET_INFO;
        cmd.frame = std::make_unique<uint8_t[]>(64);
        std::fill_n(cmd.frame.get(), 64, 0);
        ASSERT_EQ(megasas_dcmd_internal_step(hba_, &cmd), MFI_STAT_INVALID_STATUS) << c.name;
        EXPECT_EQ(asked, (std::vector<uint8_t>{0x00, 0x01})) << c.name;
        EXPECT_EQ(steps, 2) << c.name;
        EXPECT_EQ(last_status, MFI_STAT_OK) << c.name;
        EXPECT_FALSE(cmd.iov_buf) << c.name;
        EXPECT_EQ(cmd.iov_size, 512u) << c.name;
        if (cmd.req) {
            cmd.req->hba_private = nullptr;
            scsi_req_unref(cmd.req);
        }
    }
}

// A drive that keeps each INQUIRY until the test answers it, as a drive behind a host's SCSI device does.

std::vector<SCSIRequest*> waiting;  ///< The INQUIRYs the slow drive keeps, each with a reference of its own.

struct SlowReq : SCSIRequest {
    uint8_t data[96] = {};
    int len = 0;
    bool sent = false;
};

int32_t slow_send_command(SCSIRequest* req, uint8_t* buf) {
    auto* r = static_cast<SlowReq*>(req);
    if (buf[1] & 1) {
        r->data[1] = buf[2];
        r->data[3] = 4;
    } else {
        r->data[2] = 5;
        std::memcpy(&r->data[8], "SLOWDRV ", 8);
    }
    r->len = std::min<int>(buf[4], int(sizeof r->data));
    return r->len;
}

void slow_read_data(SCSIRequest* req) {
    auto* r = static_cast<SlowReq*>(req);
    if (r->sent) {
        scsi_req_complete(req, GOOD);
        return;
    }
    r->sent = true;
    waiting.push_back(scsi_req_ref(req));
}

const SCSIReqOps slow_ops{
    .size = sizeof(SlowReq),
    .create = scsi_req_create<SlowReq>,
    .send_command = slow_send_command,
    .read_data = slow_read_data,
    .get_buf = [](SCSIRequest* req) { return static_cast<SlowReq*>(req)->data; },
};

void slow_reset(SCSIDevice* s) { scsi_device_purge_requests(s, sense_code_RESET); }

void slow_class_init(SCSIDeviceClass* k) {
    k->alloc_req = [](SCSIDevice* d, uint32_t tag, uint32_t lun, const uint8_t*, void* hba_private) {
        return scsi_req_alloc(&slow_ops, d, tag, lun, hba_private);
    };
    k->DeviceClass::reset = hook<slow_reset>;
}

const TypeRegistration<SCSIDevice, SCSIDeviceClass> slow_type{{
    .name = "unit-test-megasas-slow-drive",
    .parent = TYPE_SCSI_DEVICE,
    .class_init = hook<slow_class_init>,
}};

class MegasasSlowDriveTest : public MainLoopTest {
protected:
    MegasasSlowDriveTest() : ram_(0x10000, "megasas-test-ram") {
        host_ = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        sysbus_realize_and_unref(host_, &error_abort);
        pci_ = pci_new(PCI_DEVFN(5, 0), "megasas");
        pci_realize_and_unref(pci_, host_->bus, &error_abort);
        device_cold_reset(pci_);
        // The machine is never made ready here, which would give the adapter its way to memory.
        pci_init_bus_master(pci_);
        pci_default_write_config(pci_, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
        hba_ = MEGASAS(pci_);
        port_ = pci_->io_regions[MEGASAS_GET_CLASS(hba_)->ioport_bar].memory;
        plug();
    }
    ~MegasasSlowDriveTest() override {
        forget_cancelled();
        for (SCSIRequest* req : waiting) {
            scsi_req_unref(req);
        }
        waiting.clear();
        object_unparent(host_);
        rcu_drain_callbacks();
        for (BlockBackend* blk : blks_) {
            blk_unref(blk);
        }
    }

    void plug() {
        drive_ = static_cast<SCSIDevice*>(zdev_new("unit-test-megasas-slow-drive"));
        blks_.push_back(blk_new(zova_get_aio_context(), 0, BLK_PERM_ALL));
        drive_->conf.blk = blks_.back();
        object_property_parse(drive_, "scsi-id", "0", &error_abort);
        object_property_parse(drive_, "lun", "0", &error_abort);
        ASSERT_TRUE(zdev_realize(drive_, &hba_->bus, &error_abort));
        object_unref(drive_);
    }
    void unplug() {
        object_unparent(std::exchange(drive_, nullptr));
        rcu_drain_callbacks();
    }

    /// Posts a DCMD frame at `at` whose one SGL element, when `len` is set, is `len` bytes at `buf`.
    void post(uint32_t at, uint32_t opcode, uint8_t mbox0, uint32_t buf, uint32_t len) {
        std::fill_n(ram_.data() + at, MEGASAS_FRAME_SIZE, 0);
        ram_[at + MFI_FRAME_CMD] = 5;
        ram_[at + MFI_FRAME_CMD_STATUS] = 0xff;
        ram_[at + MFI_FRAME_SGE_COUNT] = len ? 1 : 0;
        ram_.put<uint32_t>(at + MFI_DCMD_OPCODE, opcode);
        ram_[at + MFI_DCMD_MBOX] = mbox0;
        ram_.put<uint32_t>(at + MFI_DCMD_SGL, buf);
        ram_.put<uint32_t>(at + MFI_DCMD_SGL + 4, len);
        memory_region_io_write(port_, 0x40, at, MO_32, MEMTXATTRS_UNSPECIFIED);
    }
    uint8_t status(uint32_t at) { return ram_[at + MFI_FRAME_CMD_STATUS]; }

    /// Answers the oldest INQUIRY the drive keeps.
    void answer() {
        ASSERT_FALSE(waiting.empty());
        SCSIRequest* req = waiting.front();
        waiting.erase(waiting.begin());
        scsi_req_data(req, static_cast<SlowReq*>(req)->len);
        scsi_req_unref(req);
    }
    void forget_cancelled() {
        std::erase_if(waiting, [](SCSIRequest* req) {
            if (!req->io_canceled) {
                return false;
            }
            scsi_req_unref(req);
            return true;
        });
    }

    GuestRam ram_;
    GPEXHost* host_ = nullptr;
    PCIDevice* pci_ = nullptr;
    MegasasState* hba_ = nullptr;
    MemoryRegion* port_ = nullptr;
    SCSIDevice* drive_ = nullptr;
    std::vector<BlockBackend*> blks_;
};

// LD_GET_INFO whose INQUIRY is cancelled, by a reset of the drive or by the drive going, fails; the next
// PD_GET_INFO in that slot asks the drive again and answers with a whole block of its own, not with what the
// cut-short command left behind.
TEST_F(MegasasSlowDriveTest, DriveInformationCutShortLeavesNothingForTheNextCommand) {
    constexpr uint32_t FIRST = 0x1000, RESET = 0x2000, NEXT = 0x3000, BUF = 0x8000;
    for (const char* way : {"reset of the drive", "drive unplugged"}) {
        SCOPED_TRACE(way);
        post(FIRST, MFI_DCMD_LD_GET_INFO, 0, BUF, 384);
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_EQ(status(FIRST), 0xff);
        if (way[0] == 'r') {
            post(RESET, 0x08010200, 0, 0, 0);  // CLUSTER_RESET_LD of target 0
            EXPECT_EQ(status(RESET), MFI_STAT_OK);
        } else {
            unplug();
            plug();
        }
        EXPECT_EQ(status(FIRST), MFI_STAT_SCSI_IO_FAILED);
        forget_cancelled();
        ASSERT_TRUE(waiting.empty());

        std::fill_n(ram_.data() + BUF, 512, 0xee);
        post(NEXT, MFI_DCMD_PD_GET_INFO, 0, BUF, 512);
        EXPECT_EQ(status(NEXT), 0xff);
        ASSERT_EQ(waiting.size(), 1u);  // the standard INQUIRY
        answer();
        ASSERT_EQ(waiting.size(), 1u);  // the identification page
        answer();
        EXPECT_EQ(status(NEXT), MFI_STAT_OK);
        EXPECT_EQ(ram_.bytes(BUF + 4 + 8, 8), "SLOWDRV ");
        EXPECT_EQ(ram_[BUF + 511], 0);
    }
}

}  // namespace
}  // namespace zova
