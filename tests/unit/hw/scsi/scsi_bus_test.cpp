// The SCSI bus with a disk and a small adapter made up here: which command a pending unit attention is reported
// to and cleared by, a command beyond a full task set, requests in flight loaded from a saved state, REPORT LUNS,
// REQUEST SENSE, and the disk's WRITE SAME and UNMAP.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/async/rcu.h"
#include "base/options/opts.h"
#include "base/util/byte_order.h"
#include "base/vmstate/stream.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/object.h"
#include "base/zom/property.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/drive.h"
#include "hw/scsi/scsi.h"
#include "machine/device/device.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

using Bytes = std::vector<uint8_t>;

struct BusTestHost : Device {
    SCSIBus bus;
};

const TypeRegistration<BusTestHost> bus_test_host_type{{.name = "unit-test-scsi-bus-host", .parent = TYPE_DEVICE}};

struct Outcome {
    Bytes out;  ///< What the adapter sends for a command with data to the device.
    Bytes data;
    int status = -1;
    Bytes sense;
    bool done = false;
};
Outcome* outcome = nullptr;
int adapter_record;  ///< What the adapter ties a loaded request to.

const SCSIBusInfo test_bus_info{
    .tcq = 1,
    .max_target = 1,
    .max_lun = 0,
    .transfer_data =
        [](SCSIRequest* req, uint32_t len) {
            if (outcome && req->cmd.mode == SCSI_XFER_FROM_DEV) {
                const uint8_t* buf = scsi_req_get_buf(req);
                outcome->data.insert(outcome->data.end(), buf, buf + len);
            }
            if (outcome && req->cmd.mode == SCSI_XFER_TO_DEV) {
                std::memcpy(scsi_req_get_buf(req), outcome->out.data(), std::min<size_t>(len, outcome->out.size()));
            }
            scsi_req_continue(req);
        },
    .complete =
        [](SCSIRequest* req, size_t) {
            if (!outcome) {
                return;
            }
            outcome->status = req->status;
            uint8_t sense[SCSI_SENSE_BUF_SIZE];
            const int n = scsi_req_get_sense(req, sense, sizeof sense);
            outcome->sense.assign(sense, sense + std::max(n, 0));
            outcome->done = true;
        },
    .load_request = [](ZOVAFile*, SCSIRequest*) -> void* { return &adapter_record; },
};

/// An adapter that keeps no record of its requests in a saved state.
SCSIBusInfo without_load_info() {
    SCSIBusInfo info = test_bus_info;
    info.load_request = nullptr;
    return info;
}
const SCSIBusInfo test_bus_without_load_info = without_load_info();

/// An adapter that runs one command at a time, and so refuses a second loaded request.
SCSIRequest* held_request = nullptr;
SCSIBusInfo one_at_a_time_info() {
    SCSIBusInfo info = test_bus_info;
    info.load_request = [](ZOVAFile* f, SCSIRequest* req) -> void* {
        if (held_request) {
            zova_file_set_error(f, -EINVAL);
            return nullptr;
        }
        held_request = req;
        return &adapter_record;
    };
    return info;
}
const SCSIBusInfo test_bus_one_at_a_time_info = one_at_a_time_info();

/// An adapter with LUNs.
SCSIBusInfo with_luns_info() {
    SCSIBusInfo info = test_bus_info;
    info.max_lun = 7;
    return info;
}
const SCSIBusInfo test_bus_with_luns_info = with_luns_info();

class ScsiBusTest : public MainLoopTest {
protected:
    void plug(const SCSIBusInfo* info = &test_bus_info, const char* lun = "0") {
        hba_ = static_cast<BusTestHost*>(zdev_new("unit-test-scsi-bus-host"));
        scsi_bus_init(&hba_->bus, sizeof hba_->bus, hba_, info);
        static int count;
        const std::string id = "bus-test" + std::to_string(count++);
        drive_new(zova_opts_parse_text(&zova_drive_opts, "if=none,format=raw,id=" + id + ",file=" + image_.path(),
                                       false, &error_abort),
                  IF_NONE, &error_abort);
        dev_ = static_cast<SCSIDevice*>(zdev_new("scsi-hd"));
        object_property_parse(dev_, "drive", id.c_str(), &error_abort);
        object_property_parse(dev_, "scsi-id", "0", &error_abort);
        object_property_parse(dev_, "lun", lun, &error_abort);
        ASSERT_TRUE(zdev_realize(dev_, &hba_->bus, &error_abort));
        object_unref(dev_);
        device_cold_reset(dev_);
    }

    void TearDown() override {
        if (dev_) {
            object_unparent(dev_);
        }
        if (hba_) {
            object_unparent(hba_);
            rcu_drain_callbacks();
            object_unref(hba_);
        }
    }

    SCSIRequest* start(const Bytes& cdb, Outcome* result, uint32_t lun = 0) {
        outcome = result;
        SCSIRequest* req = scsi_req_new(dev_, tag_++, lun, cdb.data(), cdb.size(), nullptr);
        if (scsi_req_enqueue(req)) {
            scsi_req_continue(req);
        }
        return req;
    }
    Outcome run(const Bytes& cdb, uint32_t lun = 0, Bytes out = {}) {
        Outcome result;
        result.out = std::move(out);
        SCSIRequest* req = start(cdb, &result, lun);
        run_until([&] { return result.done; });
        scsi_req_unref(req);
        outcome = nullptr;
        return result;
    }
    /// The additional sense code and qualifier of a CHECK CONDITION, or 0 for GOOD.
    int asc_of(const Outcome& o) {
        if (o.status == 0) {
            return 0;
        }
        EXPECT_EQ(o.status, 2);
        EXPECT_GE(o.sense.size(), 14u);
        return o.sense.size() >= 14 ? o.sense[12] << 8 | o.sense[13] : -1;
    }

    TempImage image_{1 << 20};
    BusTestHost* hba_ = nullptr;
    SCSIDevice* dev_ = nullptr;
    uint32_t tag_ = 1;
};

const Bytes TEST_UNIT_READY{0x00, 0, 0, 0, 0, 0};
const Bytes READ_10{0x28, 0, 0, 0, 0, 16, 0, 0, 8, 0};

TEST_F(ScsiBusTest, AUnitAttentionIsClearedOnlyByTheCommandThatReportsIt) {
    plug();
    EXPECT_EQ(asc_of(run(TEST_UNIT_READY)), 0x2900);  // the power-on reset
    EXPECT_EQ(asc_of(run(TEST_UNIT_READY)), 0);
    // Raised while a read is in flight: the read's completion does not take it.
    Outcome read;
    SCSIRequest* req = start(READ_10, &read);
    EXPECT_FALSE(read.done);
    scsi_device_set_ua(dev_, sense_code_CAPACITY_CHANGED);
    run_until([&] { return read.done; });
    scsi_req_unref(req);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(asc_of(run(TEST_UNIT_READY)), 0x2a09);
    EXPECT_EQ(asc_of(run(TEST_UNIT_READY)), 0);
    // INQUIRY passes a pending one by; REPORT LUNS clears only a change of the LUNs.
    scsi_device_set_ua(dev_, sense_code_MEDIUM_CHANGED);
    EXPECT_EQ(asc_of(run({0x12, 0, 0, 0, 36, 0})), 0);
    EXPECT_EQ(asc_of(run({0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0})), 0);
    EXPECT_EQ(asc_of(run(TEST_UNIT_READY)), 0x2800);
    scsi_device_set_ua(dev_, sense_code_REPORTED_LUNS_CHANGED);
    EXPECT_EQ(asc_of(run({0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0})), 0);
    EXPECT_EQ(asc_of(run(TEST_UNIT_READY)), 0);
}

/// A saved device whose request list holds one READ(10) held for retry, as the disk saves it.
Bytes saved_with_a_read(SCSIDevice* dev) {
    Bytes bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, &vmstate_scsi_device, dev, nullptr); });
    EXPECT_EQ(bytes.back(), 0);  // the end of the empty list
    Bytes request{1};
    Bytes cdb = READ_10;
    cdb.resize(16);
    request.insert(request.end(), cdb.begin(), cdb.end());
    for (const uint32_t word : {7u, 0u}) {  // tag, LUN
        for (int i = 0; i < 4; i++) {
            request.push_back(uint8_t(word >> (24 - 8 * i)));
        }
    }
    // The disk's part: sector 128 (LBA 16), 64 sectors, no buffer.
    const Bytes disk{0, 0, 0, 0, 0, 0, 0, 128, 0, 0, 0, 64, 0, 0, 0, 0};
    request.insert(request.end(), disk.begin(), disk.end());
    bytes.insert(bytes.end() - 1, request.begin(), request.end());
    bytes.push_back(0);  // no subsections
    return bytes;
}

TEST_F(ScsiBusTest, ALoadedRequestKeepsItsKindWhileAUnitAttentionIsPending) {
    plug();
    scsi_device_set_ua(dev_, sense_code_MEDIUM_CHANGED);
    const Bytes bytes = saved_with_a_read(dev_);
    ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, &vmstate_scsi_device, dev_, 1); }), 0);
    ASSERT_EQ(dev_->requests.size(), 1u);
    SCSIRequest* req = dev_->requests.front();
    EXPECT_NE(req->ops, &reqops_unit_attention);
    EXPECT_EQ(req->cmd.buf[0], 0x28);
    EXPECT_EQ(req->hba_private, &adapter_record);
    EXPECT_TRUE(req->retry);
    // The unit attention is still there for the next command.
    EXPECT_EQ(dev_->unit_attention.key, UNIT_ATTENTION);
    scsi_req_cancel(req);
}

TEST_F(ScsiBusTest, RequestsInFlightAreRefusedByAnAdapterThatCannotTakeThem) {
    plug(&test_bus_without_load_info);
    const Bytes bytes = saved_with_a_read(dev_);
    EXPECT_LT(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, &vmstate_scsi_device, dev_, 1); }), 0);
    EXPECT_TRUE(dev_->requests.empty());
}

TEST_F(ScsiBusTest, ARequestTheAdapterRefusesFailsTheLoadAndIsNotTakenUp) {
    plug(&test_bus_one_at_a_time_info);
    Bytes bytes = saved_with_a_read(dev_);
    // A second READ(10), tag 8, in the list after the first.
    const size_t request = bytes.size() - 2 - (1 + 16 + 8 + 16);
    Bytes second(bytes.begin() + ptrdiff_t(request), bytes.end() - 2);
    second[1 + 16 + 3] = 8;
    bytes.insert(bytes.end() - 2, second.begin(), second.end());
    held_request = nullptr;
    EXPECT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, &vmstate_scsi_device, dev_, 1); }),
              -EINVAL);
    ASSERT_EQ(dev_->requests.size(), 1u);
    EXPECT_EQ(dev_->requests.front(), held_request);
    EXPECT_EQ(held_request->tag, 7u);
    scsi_req_cancel(held_request);
    held_request = nullptr;
}

TEST_F(ScsiBusTest, RequestSenseAtTheDevicesOwnLunReturnsItsSense) {
    plug(&test_bus_with_luns_info, "3");
    EXPECT_EQ(asc_of(run(TEST_UNIT_READY, 3)), 0x2900);
    // A read past the end leaves its sense with the device, not with the adapter.
    const Outcome past = run({0x28, 0, 0, 0x10, 0, 0, 0, 0, 1, 0}, 3);
    EXPECT_EQ(past.status, 2);
    struct Case {
        uint32_t lun;
        int asc;
    };
    for (const Case c : {Case{3, 0x2100}, Case{3, 0}, Case{5, 0x2500}}) {
        const Outcome sense = run({0x03, 0, 0, 0, 18, 0}, c.lun);
        EXPECT_EQ(sense.status, 0) << c.lun;
        ASSERT_GE(sense.data.size(), 14u);
        EXPECT_EQ(sense.data[12] << 8 | sense.data[13], c.asc) << c.lun;
    }
}

TEST_F(ScsiBusTest, ReportLunsDeliversWholeEntriesFromABufferOfTheAnswersSize) {
    plug(&test_bus_with_luns_info, "3");
    EXPECT_EQ(asc_of(run(TEST_UNIT_READY, 3)), 0x2900);
    // The answer: the header and the entries of LUN 0 and LUN 3, 24 bytes.
    const Bytes answer = {0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0};
    const struct {
        uint32_t room;
        size_t delivered;
    } cases[] = {{20, 16}, {24, 24}, {31, 24}, {1u << 20, 24}};
    for (const auto& c : cases) {
        Outcome o;
        const Bytes cdb = {
            0xa0, 0, 0, 0, 0, 0, uint8_t(c.room >> 24), uint8_t(c.room >> 16), uint8_t(c.room >> 8), uint8_t(c.room),
            0,    0};
        SCSIRequest* req = start(cdb, &o, 3);
        run_until([&] { return o.done; });
        outcome = nullptr;
        EXPECT_EQ(o.status, 0) << c.room;
        EXPECT_EQ(o.data, Bytes(answer.begin(), answer.begin() + ptrdiff_t(c.delivered))) << c.room;
        // The room the initiator offers is no measure of what the target keeps for it.
        EXPECT_LE(scsi_req_get_buf_size(req), 512u) << c.room;
        scsi_req_unref(req);
    }
}

TEST_F(ScsiBusTest, RequestSenseKeepsTheDevicesOwnBytesInTheirOwnFormat) {
    plug();
    EXPECT_EQ(asc_of(run(TEST_UNIT_READY)), 0x2900);
    // Fixed-format sense as a pass-through disk reports a read error: the valid bit, the failing block in
    // INFORMATION and a sense-key specific field, none of which the key, ASC and ASCQ alone carry.
    const Bytes reported = {0xf0, 0, 0x03, 0, 0, 0x12, 0x34, 10, 0, 0, 0, 0, 0x11, 0x00, 0, 0x80, 0x00, 0x07};
    const struct {
        uint8_t desc;
        Bytes answer;
    } cases[] = {{0, reported}, {1, {0x72, 0x03, 0x11, 0x00, 0, 0, 0, 0}}};
    for (const auto& c : cases) {
        std::memcpy(dev_->sense, reported.data(), reported.size());
        dev_->sense_len = uint32_t(reported.size());
        const Outcome o = run({0x03, c.desc, 0, 0, 18, 0});
        EXPECT_EQ(o.status, 0) << int(c.desc);
        EXPECT_EQ(o.data, c.answer) << int(c.desc);
        EXPECT_EQ(dev_->sense_len, 0u);
    }
}

TEST_F(ScsiBusTest, ACommandBeyondAFullTaskSetEndsWithTaskSetFullAndChangesNothing) {
    plug();
    EXPECT_EQ(asc_of(run(TEST_UNIT_READY)), 0x2900);
    // Reads that wait for their data fill the task set.
    std::vector<SCSIRequest*> reads;
    for (size_t i = 0; i < SCSI_TASK_SET_SIZE; i++) {
        reads.push_back(start(READ_10, nullptr));
    }
    ASSERT_EQ(dev_->requests.size(), SCSI_TASK_SET_SIZE);
    scsi_device_set_ua(dev_, sense_code_MEDIUM_CHANGED);
    for (const Bytes& cdb : {READ_10, TEST_UNIT_READY, Bytes{0x12, 0, 0, 0, 36, 0}}) {
        Outcome full;
        SCSIRequest* req = start(cdb, &full);
        EXPECT_TRUE(full.done) << int(cdb[0]);
        EXPECT_EQ(full.status, TASK_SET_FULL) << int(cdb[0]);
        EXPECT_TRUE(full.sense.empty()) << int(cdb[0]);
        EXPECT_TRUE(full.data.empty()) << int(cdb[0]);
        EXPECT_EQ(req->cmd.buf[0], cdb[0]);
        scsi_req_unref(req);
    }
    outcome = nullptr;
    EXPECT_EQ(dev_->requests.size(), SCSI_TASK_SET_SIZE);
    // The unit attention is still there, for the first command that finds room.
    run_until([&] { return dev_->requests.empty(); });
    for (SCSIRequest* req : reads) {
        scsi_req_unref(req);
    }
    EXPECT_EQ(asc_of(run(TEST_UNIT_READY)), 0x2800);
    EXPECT_EQ(asc_of(run(TEST_UNIT_READY)), 0);
}

TEST_F(ScsiBusTest, WriteSameRepeatsItsBlockOrWritesZeros) {
    plug();
    EXPECT_EQ(asc_of(run(TEST_UNIT_READY)), 0x2900);
    Bytes pattern(512);
    for (size_t i = 0; i < pattern.size(); i++) {
        pattern[i] = uint8_t(i * 7 + 1);
    }
    const Bytes zeros(512);
    const auto read = [&](uint32_t lba) {
        const Outcome o =
            run({0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, 0, 1, 0});
        EXPECT_EQ(o.status, 0) << lba;
        return o.data;
    };
    // WRITE SAME(10) of three blocks from block 2.
    EXPECT_EQ(run({0x41, 0, 0, 0, 0, 2, 0, 0, 3, 0}, 0, pattern).status, 0);
    EXPECT_EQ(read(1), zeros);
    EXPECT_EQ(read(2), pattern);
    EXPECT_EQ(read(4), pattern);
    EXPECT_EQ(read(5), zeros);
    // A block of zeros, and no data at all (NDOB, WRITE SAME(16)), both clear what was there.
    EXPECT_EQ(run({0x41, 0, 0, 0, 0, 2, 0, 0, 1, 0}, 0, zeros).status, 0);
    EXPECT_EQ(read(2), zeros);
    EXPECT_EQ(run({0x93, 0x01, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0}).status, 0);
    EXPECT_EQ(read(3), zeros);
    EXPECT_EQ(read(4), pattern);
    // The whole medium, more than one piece of the repeated buffer.
    EXPECT_EQ(run({0x93, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x00, 0, 0}, 0, pattern).status, 0);
    EXPECT_EQ(read(0), pattern);
    EXPECT_EQ(read(1500), pattern);
    EXPECT_EQ(read(2047), pattern);
    // No blocks, LBDATA, or a range past the last block.
    EXPECT_EQ(asc_of(run({0x41, 0, 0, 0, 0, 2, 0, 0, 0, 0}, 0, pattern)), 0x2400);
    EXPECT_EQ(asc_of(run({0x41, 0x02, 0, 0, 0, 2, 0, 0, 1, 0}, 0, pattern)), 0x2400);
    EXPECT_EQ(asc_of(run({0x41, 0, 0, 0, 0x07, 0xff, 0, 0, 2, 0}, 0, pattern)), 0x2100);
}

TEST_F(ScsiBusTest, UnmapChecksItsParameterList) {
    plug();
    EXPECT_EQ(asc_of(run(TEST_UNIT_READY)), 0x2900);
    /// An UNMAP parameter list of one descriptor: `nb` blocks from `lba`.
    const auto list = [](uint64_t lba, uint32_t nb) {
        Bytes p = {0, 22, 0, 16, 0, 0, 0, 0};
        for (int i = 7; i >= 0; i--) {
            p.push_back(uint8_t(lba >> (8 * i)));
        }
        for (int i = 3; i >= 0; i--) {
            p.push_back(uint8_t(nb >> (8 * i)));
        }
        p.resize(24);
        return p;
    };
    const auto unmap = [&](uint8_t byte1, const Bytes& p) {
        return run({0x42, byte1, 0, 0, 0, 0, 0, 0, uint8_t(p.size()), 0}, 0, p);
    };
    EXPECT_EQ(unmap(0, list(16, 8)).status, 0);
    EXPECT_EQ(asc_of(unmap(0, list(2047, 2))), 0x2100);
    EXPECT_EQ(asc_of(unmap(1, list(16, 8))), 0x2400);  // ANCHOR
    Bytes odd = list(16, 8);
    odd[3] = 15;  // a descriptor length that is no multiple of 16
    EXPECT_EQ(asc_of(unmap(0, odd)), 0x1a00);
    EXPECT_EQ(asc_of(unmap(0, Bytes{0, 6, 0, 0, 0, 0, 0})), 0x1a00);  // shorter than its header
}

}  // namespace
}  // namespace zova
