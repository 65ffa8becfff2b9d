// The drive information of the RAID adapter's firmware, asked of a drive made up here that answers standard
// INQUIRY and either refuses the identification page or answers it with data of its own choosing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/rcu.h"
#include "base/zom/object.h"
#include "host/block/core/block_backend.h"
#include "hw/scsi/megasas_internal.h"
#include "hw/scsi/scsi.h"
#include "machine/device/device.h"
#include "tests/unit/base/async/loop_fixture.h"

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

}  // namespace
}  // namespace zova
