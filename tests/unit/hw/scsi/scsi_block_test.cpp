// "scsi-block" over a host disk made up here behind the ioctl layer: which commands pass through, the READ and
// WRITE that each chunk of a transfer becomes, and what the guest sees when a chunk fails.

#include <gtest/gtest.h>
#include <scsi/sg.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/async/rcu.h"
#include "base/options/opts.h"
#include "base/util/byte_order.h"
#include "base/vmstate/stream.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/object.h"
#include "host/block/core/accounting.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "host/block/core/drive.h"
#include "hw/scsi/scsi.h"
#include "hw/scsi/scsi_disk.h"
#include "hw/scsi/scsi_generic.h"
#include "machine/device/device.h"
#include "machine/dma/dma.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/host/block/test_nodes.h"
#include "tests/unit/support/host_ram.h"

namespace zova {
namespace {

using Bytes = std::vector<uint8_t>;

// Sends whole SCSI commands to a device while the SG ioctls are answered from memory. A test
// prepares the FakeHost, plug() realizes a device over a temporary image, and run() issues one
// CDB: its ioctl reaches fake_answer, which fills in the header, and the loop then completes the
// request into the bus callbacks, which record an Outcome. The two ends meet in the globals
// `host`, `outcome`, `write_source` and `next_sg`, so commands run one at a time. The tests at the
// end call two functions directly, without a bus.
constexpr uint64_t DISK_BLOCKS = 0x40000;  // 128 MiB, past the reach of a 6-byte CDB as the data path uses it

// The content of a block nobody wrote: byte 3 of block 5 is 5 * 7 + 3 = 38. A read shifted by one
// block shows up as a difference of 7, but values wrap at 256, so blocks 256 apart look alike and
// the tests compare the CDBs as well.
uint8_t pattern(uint64_t lba, size_t i) { return uint8_t(lba * 7 + i); }

/// The host disk: answers INQUIRY, moves blocks for READ and WRITE, and fails the next data command when asked.
struct FakeHost {
    std::map<uint64_t, Bytes> written;  ///< Blocks written; the others read as `pattern`.
    std::vector<Bytes> data_cdbs;       ///< The CDBs of the chunks of the data path.
    std::vector<Bytes> passed_cdbs;     ///< READ and WRITE passed through whole.
    uint8_t inquiry_version = 5;
    uint8_t type = 0;
    uint8_t removable = 0;
    // This and the two fields after it arm one failure. Either status being nonzero triggers it;
    // sense bytes alone do not. fake_answer clears what it delivers, so the following command
    // succeeds.
    uint8_t fail_status = 0;
    Bytes fail_sense;
    uint16_t fail_host_status = 0;
    int sg_version = 30536;
    std::map<uint8_t, Bytes> answers;  ///< What other commands return, by operation code.
    size_t answer_limit = SIZE_MAX;    ///< The most it returns of an answer; the residual tells the rest.
};
// The ioctl hooks receive no pointer of the test's own, so they find the fake through this global.
// SetUp points it at the fixture's member and TearDown clears it.
FakeHost* host = nullptr;

/// The block address and count of a READ or WRITE CDB of any size.
std::pair<uint64_t, uint32_t> cdb_range(const uint8_t* cdb) {
    // The top three bits of the operation code give the CDB's size: 0x28 is group 1 with 10 bytes,
    // 0xa8 is group 5 with 12, and 0x88 is group 4, which takes the default branch with 16.
    switch (cdb[0] >> 5) {
    // The address of a 6-byte CDB has 21 bits and shares its first word with the operation code,
    // hence the mask: 08 01 00 00 gives 0x10000. A count of 0 means 256 blocks.
    case 0: return {load_be<uint32_t>(cdb) & 0x1fffff, cdb[4] ? cdb[4] : 256};
    case 1: return {load_be<uint32_t>(cdb + 2), load_be<uint16_t>(cdb + 7)};
    case 5: return {load_be<uint32_t>(cdb + 2), load_be<uint32_t>(cdb + 6)};
    default: return {load_be<uint64_t>(cdb + 2), load_be<uint32_t>(cdb + 10)};
    }
}

// Plays the device for one SG_IO header. INQUIRY is answered first, then commands that are neither
// READ nor WRITE, then READ and WRITE passed through whole, and last the chunks of the data path,
// which alone can be made to fail.
void fake_answer(sg_io_hdr_t* hdr) {
    const uint8_t* cdb = hdr->cmdp;
    // The result fields start out as a success with nothing left over, so each branch below sets
    // just what differs.
    hdr->status = 0;
    hdr->host_status = 0;
    hdr->driver_status = 0;
    hdr->resid = 0;
    hdr->sb_len_wr = 0;
    if (cdb[0] == 0x12) {
        Bytes answer(36);
        // Bit 0 of byte 1 asks for a vital product data page. Page 0 lists the supported pages,
        // and any page other than 0 and 0xb0 gets an empty 0x83 page.
        if (cdb[1] & 1) {
            answer = cdb[2] == 0x00   ? Bytes{0, 0, 0, 3, 0x00, 0x83, 0xb0}
                     : cdb[2] == 0xb0 ? Bytes{0, 0xb0, 0, 0x3c, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}
                                      : Bytes{0, 0x83, 0, 0};
        } else {
            answer[0] = host->type;
            answer[1] = host->removable;
            answer[2] = host->inquiry_version;
            // The additional length counts the bytes after byte 4: 5 + 31 is the 36 of the whole
            // answer.
            answer[4] = 31;
        }
        // The answer is cut to the shortest of its own length, the buffer and the limit, and the
        // residual reports the rest: a 36-byte INQUIRY under a limit of 2 copies 2 bytes and
        // leaves 34.
        const size_t n = std::min({answer.size(), size_t{hdr->dxfer_len}, host->answer_limit});
        std::memcpy(hdr->dxferp, answer.data(), n);
        hdr->resid = int(hdr->dxfer_len - n);
        return;
    }
    // The low five bits are the same for every CDB size: 0x08, 0x28, 0xa8 and 0x88 all give 0x08,
    // and the matching writes give 0x0a.
    const bool is_read = (cdb[0] & 0x1f) == 0x08;
    const bool is_write = (cdb[0] & 0x1f) == 0x0a;
    if (!is_read && !is_write) {
        if (const auto it = host->answers.find(cdb[0]); it != host->answers.end()) {
            const size_t n = std::min({it->second.size(), size_t{hdr->dxfer_len}, host->answer_limit});
            std::memcpy(hdr->dxferp, it->second.data(), n);
            hdr->resid = int(hdr->dxfer_len - n);
        }
        return;  // Nothing else to move.
    }
    // The vector count tells the two routes apart. The data path hands over an iovec array, while
    // a command passed through has one flat buffer. For the latter the CDB is recorded and no data
    // is moved.
    if (hdr->iovec_count == 0) {
        host->passed_cdbs.emplace_back(cdb, cdb + hdr->cmd_len);
        return;
    }
    // Recorded before the failure check, so an attempt that fails is counted too; the retry test
    // relies on finding both attempts here.
    host->data_cdbs.emplace_back(cdb, cdb + hdr->cmd_len);
    if (host->fail_status || host->fail_host_status) {
        hdr->status = std::exchange(host->fail_status, 0);
        hdr->host_status = std::exchange(host->fail_host_status, 0);
        // The sense is delivered with its length and then dropped, so that a later failure armed
        // without sense does not carry the old bytes.
        if (!host->fail_sense.empty()) {
            std::memcpy(hdr->sbp, host->fail_sense.data(), host->fail_sense.size());
            hdr->sb_len_wr = uint8_t(host->fail_sense.size());
            hdr->driver_status = 0x08;
            host->fail_sense.clear();
        }
        return;
    }
    const auto [lba, count] = cdb_range(cdb);
    // The byte length in the header has to agree with the block count in the CDB that was built
    // for this chunk.
    EXPECT_EQ(hdr->dxfer_len, count * 512u);
    const auto* vec = static_cast<const iovec*>(hdr->dxferp);
    // Counts bytes across all the pieces, so a piece does not restart the block address. With two
    // pieces of 1024 bytes from block 3, the second one begins at done = 1024, which is block 5.
    size_t done = 0;
    for (int e = 0; e < hdr->iovec_count; e++) {
        auto* base = static_cast<uint8_t*>(vec[e].iov_base);
        for (size_t i = 0; i < vec[e].iov_len; i++, done++) {
            const uint64_t block = lba + done / 512;
            if (is_write) {
                // The first byte written creates the block and sizes it to 512; for the later
                // bytes the resize changes nothing.
                Bytes& b = host->written[block];
                b.resize(512);
                b[done % 512] = base[i];
            } else {
                const auto it = host->written.find(block);
                base[i] = it != host->written.end() ? it->second[done % 512] : pattern(block, done % 512);
            }
        }
    }
    EXPECT_EQ(done, hdr->dxfer_len);
}

// Serves the synchronous requests. The return value tells whether the ioctl itself worked; a SCSI
// command that fails still returns 0 and carries its failure in the header.
int fake_ioctl(BlockBackend*, unsigned long req, void* arg) {
    if (req == SG_GET_VERSION_NUM) {
        *static_cast<int*>(arg) = host->sg_version;
        return 0;
    }
    if (req == SG_GET_SCSI_ID) {
        static_cast<sg_scsi_id*>(arg)->scsi_type = host->type;
        return 0;
    }
    if (req != SG_IO) {
        return -ENOTTY;
    }
    fake_answer(static_cast<sg_io_hdr_t*>(arg));
    return 0;
}

// The header is filled in at once and just the callback is deferred to the loop. The final 0 makes
// the completion a success of the ioctl, whatever SCSI status the header holds.
Aiocb* fake_aio_ioctl(BlockBackend* blk, unsigned long req, void* arg, AioCompletion cb) {
    EXPECT_EQ(req, unsigned(SG_IO));
    fake_answer(static_cast<sg_io_hdr_t*>(arg));
    // Completes from the loop, as the host's would.
    return blk_fail_aio_request(blk, cb, 0);
}

// A device that embeds its bus, so the bus is initialized in place and its storage lasts exactly
// as long as the adapter's.
struct TestScsiHost : Device {
    SCSIBus bus;
};

const TypeRegistration<TestScsiHost> test_scsi_host_type{{.name = "unit-test-scsi-host", .parent = TYPE_DEVICE}};

/// What the adapter saw of one command.
struct Outcome {
    // Bytes that passed through the adapter in either direction: what the device returned, or what
    // was handed to it for a write.
    Bytes data;
    Bytes buffer;  ///< All of the buffer that held the data from the device, at its last transfer.
    // The length of each transfer_data call, in order. It stays empty when the data moves by
    // scatter-gather list or when the command ends before any transfer.
    std::vector<size_t> transfers;
    int status = -1;
    Bytes sense;
    bool done = false;
};
// The bus callbacks get the request and no test context, so this points them at the result being
// collected. It has to be set for as long as a command can still transfer or complete.
Outcome* outcome = nullptr;
// What the guest writes. It must hold at least as many bytes as the write command asks for, since
// each chunk is copied from it by offset.
Bytes write_source;
SgList* next_sg = nullptr;  ///< The guest's scatter-gather list for the next command, on the adapter that has them.

// The adapter side of the bus. Each transfer is recorded and the request continued from inside the
// callback, which brings the next chunk or the completion, so a command needs no further push once
// started.
const SCSIBusInfo test_bus_info{
    .tcq = 1,
    .max_target = 1,
    .max_lun = 0,
    .transfer_data =
        [](SCSIRequest* req, uint32_t len) {
            uint8_t* buf = scsi_req_get_buf(req);
            outcome->transfers.push_back(len);
            if (req->cmd.mode == SCSI_XFER_TO_DEV) {
                // The bytes handed over so far are also the offset of the next piece in
                // write_source, so a write in several chunks needs no separate position.
                const size_t at = outcome->data.size();
                outcome->data.insert(outcome->data.end(), write_source.begin() + long(at),
                                     write_source.begin() + long(at + len));
                std::memcpy(buf, write_source.data() + at, len);
            } else {
                outcome->data.insert(outcome->data.end(), buf, buf + len);
                outcome->buffer.assign(buf, buf + scsi_req_get_buf_size(req));
            }
            // Comes after the copy, because for a write this is what sends the buffer on to the
            // device.
            scsi_req_continue(req);
        },
    .complete =
        [](SCSIRequest* req, size_t) {
            outcome->status = req->status;
            uint8_t sense[SCSI_SENSE_BUF_SIZE];
            const int n = scsi_req_get_sense(req, sense, sizeof sense);
            // A negative length is taken as no sense at all.
            outcome->sense.assign(sense, sense + std::max(n, 0));
            outcome->done = true;
        },
    .load_request = [](ZOVAFile*, SCSIRequest*) -> void* {
        // Stands for the adapter's own record of a loaded request. Nothing here looks inside it,
        // so one static serves for all of them.
        static int record;
        return &record;
    },
};

/// The same adapter, moving data by DMA over a scatter-gather list.
SCSIBusInfo sg_bus_info() {
    SCSIBusInfo info = test_bus_info;
    // The pointer is read anew for each call, so a test can set or change the list after the bus
    // exists.
    info.get_sg_list = [](SCSIRequest*) { return next_sg; };
    return info;
}
// Initialized after test_bus_info, which it copies: dynamic initialization follows the order of
// definition within a file, and the bus is given this object's address.
const SCSIBusInfo test_sg_bus_info = sg_bus_info();

// Owns the fake host, the adapter and at most one plugged device. The ioctl hooks are replaced
// before any device exists and put back after the last one is gone, so that no request reaches the
// real functions.
class ScsiBlockTest : public MainLoopTest {
protected:
    void SetUp() override {
        host = &fake_;
        saved_ = scsi_generic_ioctl;
        scsi_generic_ioctl = {.ioctl = fake_ioctl, .aio_ioctl = fake_aio_ioctl};
        hba_ = static_cast<TestScsiHost*>(zdev_new("unit-test-scsi-host"));
        // The subclass sets use_sg_ in its constructor, which has run by the time SetUp chooses
        // the adapter.
        scsi_bus_init(&hba_->bus, sizeof hba_->bus, hba_, use_sg_ ? &test_sg_bus_info : &test_bus_info);
    }

    void TearDown() override {
        // The pointer is null when nothing was plugged or the last plug() failed. A device that is
        // there has to go before the bus it sits on.
        if (dev_) {
            object_unparent(dev_);
        }
        object_unparent(hba_);
        rcu_drain_callbacks();  // the bus lets its last child go
        object_unref(hba_);     // never realized, so never parented: this is the last reference
        scsi_generic_ioctl = saved_;
        host = nullptr;
    }

    /// Realizes "scsi-block" over the image with extra properties; false with the error's text in `why`.
    bool plug(const std::string& drive_options = "", std::string* why = nullptr, const char* type = TYPE_SCSI_BLOCK) {
        // Each call creates another drive, so the id has to differ from those of earlier calls,
        // including calls from other tests in the same process and calls whose realize failed.
        static int count;
        const std::string id = "blk" + std::to_string(count++);
        ZovaOpts* opts = zova_opts_parse_text(&zova_drive_opts,
                                              "if=none,format=raw,id=" + id + ",file=" + image_.path() + drive_options,
                                              false, &error_abort);
        drive_new(opts, IF_NONE, &error_abort);
        dev_ = static_cast<SCSIDevice*>(zdev_new(type));
        // Drive and address are properties, so they have to be set before realize, which uses
        // them.
        object_property_parse(dev_, "drive", id.c_str(), &error_abort);
        object_property_parse(dev_, "scsi-id", "0", &error_abort);
        object_property_parse(dev_, "lun", "0", &error_abort);
        LocalError err;
        if (!zdev_realize(dev_, &hba_->bus, err.out())) {
            if (why) {
                *why = err.message();
            }
            // Realize failed, so this drops the reference from zdev_new, and the null pointer
            // keeps TearDown away from the device. Another plug() may follow.
            object_unref(dev_);
            dev_ = nullptr;
            return false;
        }
        // Once realized, the device is kept by its parent bus. The creation reference goes, and
        // dev_ remains as a borrowed pointer until TearDown unparents the device.
        object_unref(dev_);
        device_cold_reset(dev_);
        // The first command after the reset gets its unit attention.
        run({0x00, 0, 0, 0, 0, 0});
        return true;
    }

    // Issues one command and waits for it. The result is a local that the callbacks fill through
    // `outcome`, so the loop must run until `done` before the pointer is cleared and the value
    // returned.
    Outcome run(Bytes cdb, Bytes to_write = {}) {
        Outcome result;
        outcome = &result;
        write_source = std::move(to_write);
        SCSIRequest* req = scsi_req_new(dev_, tag_++, 0, cdb.data(), cdb.size(), nullptr);
        // A nonzero result means there is data to move, and the first step has to be started here;
        // the transfer callback keeps it going after that. A command without data needs no such
        // start.
        if (scsi_req_enqueue(req)) {
            scsi_req_continue(req);
        }
        run_until([&] { return result.done; });
        // Gives back the reference that scsi_req_new returned, which kept the request valid
        // through its completion.
        scsi_req_unref(req);
        outcome = nullptr;
        return result;
    }

    bool use_sg_ = false;
    FakeHost fake_;
    ScsiGenericIoctl saved_{};
    // Gives the drive its size. Commands that go through the ioctl layer get their data from the
    // fake instead, while the emulated disk really reads and writes this file.
    TempImage image_{DISK_BLOCKS * 512};
    TestScsiHost* hba_ = nullptr;
    SCSIDevice* dev_ = nullptr;
    uint32_t tag_ = 1;
};

// Holds for blocks no test has written; it does not look at FakeHost::written.
Bytes expected_blocks(uint64_t lba, uint32_t count) {
    Bytes out;
    for (uint64_t b = lba; b < lba + count; b++) {
        for (size_t i = 0; i < 512; i++) {
            out.push_back(pattern(b, i));
        }
    }
    return out;
}

// Checks both ends of the data path: the CDBs that reach the host and the bytes that reach the
// adapter. Block 0x10000 keeps its 6-byte form, while 0x30000 is reissued as a 10-byte READ
// although its address would fit in 21 bits. The 600 blocks are split into 256, 256 and 88, each
// CDB starting where the one before it ended.
TEST_F(ScsiBlockTest, ChunksBecomeReadsAndWritesOfTheirOwnBlocks) {
    ASSERT_TRUE(plug());
    const struct {
        const char* what;
        Bytes cdb;
        uint64_t lba;
        uint32_t count;
        std::vector<Bytes> issued;
    } cases[] = {
        {"READ(6) within reach of a 6-byte CDB",
         {0x08, 0x01, 0x00, 0x00, 0x08, 0x00},
         0x10000,
         8,
         {{0x08, 0x01, 0x00, 0x00, 0x08, 0x00}}},
        {"READ(6) beyond it",
         {0x08, 0x03, 0x00, 0x00, 0x08, 0x00},
         0x30000,
         8,
         {{0x28, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00}}},
        {"READ(10) keeps byte 1 and the group number",
         {0x28, 0x10, 0, 0, 0, 5, 0x05, 0, 2, 0},
         5,
         2,
         {{0x28, 0x10, 0, 0, 0, 5, 0x05, 0, 2, 0}}},
        {"READ(12)", {0xa8, 0, 0, 0, 0, 5, 0, 0, 0, 2, 0x07, 0}, 5, 2, {{0xa8, 0, 0, 0, 0, 5, 0, 0, 0, 2, 0x07, 0}}},
        {"READ(16)",
         {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 1, 0x03, 0},
         7,
         1,
         {{0x88, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 1, 0x03, 0}}},
        {"300 KiB in chunks of the bounce buffer",
         {0x28, 0, 0, 0, 0, 0, 0, 0x02, 0x58, 0},
         0,
         600,
         {{0x28, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0},
          {0x28, 0, 0, 0, 0x01, 0, 0, 0x01, 0x00, 0},
          {0x28, 0, 0, 0, 0x02, 0, 0, 0x00, 0x58, 0}}},
    };
    for (const auto& c : cases) {
        fake_.data_cdbs.clear();
        const Outcome o = run(c.cdb);
        EXPECT_EQ(o.status, GOOD) << c.what;
        EXPECT_EQ(fake_.data_cdbs, c.issued) << c.what;
        // Compared as a bool, so that a mismatch does not print up to 300 KiB of bytes.
        EXPECT_TRUE(o.data == expected_blocks(c.lba, c.count)) << c.what;
    }
    // The last case reached the adapter in three pieces.
    fake_.data_cdbs.clear();
    // The chunks of 256, 256 and 88 blocks, times 512 bytes.
    EXPECT_EQ(run({0x28, 0, 0, 0, 0, 0, 0, 0x02, 0x58, 0}).transfers, (std::vector<size_t>{131072, 131072, 45056}));

    // A write reaches the host's blocks, and a read brings it back.
    Bytes data(1024);
    // Differs from the pattern of block 9, whose first byte is 63 where this one is 0, so the read
    // below cannot match unless the write took effect.
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = uint8_t(i * 3);
    }
    fake_.data_cdbs.clear();
    EXPECT_EQ(run({0x2a, 0, 0, 0, 0, 9, 0, 0, 2, 0}, data).status, GOOD);
    EXPECT_EQ(fake_.data_cdbs, (std::vector<Bytes>{{0x2a, 0, 0, 0, 0, 9, 0, 0, 2, 0}}));
    EXPECT_EQ(run({0x28, 0, 0, 0, 0, 9, 0, 0, 2, 0}).data, data);
}

class ScsiBlockSgTest : public ScsiBlockTest {
protected:
    // The RAM region is the root of the address space, so a guest address in a list is also an
    // offset into ram_. The base class's SetUp runs later and sees use_sg_ already set.
    ScsiBlockSgTest() : ram_(0x10000) {
        use_sg_ = true;
        memory_region_init_ram_ptr(&region_, nullptr, "ram", ram_.size(), ram_.data());
        space_ = new AddressSpace;  // Its views are released after a grace period.
        address_space_setup(space_, &region_, "dma");
    }
    ~ScsiBlockSgTest() override {
        // Teardown leaves views to be released after a grace period, so the callbacks are drained
        // before the space is deleted, and the region that those views refer to goes last.
        address_space_teardown(space_);
        rcu_drain_callbacks();
        delete space_;
        object_unparent(&region_);
    }

    HostRam ram_;
    MemoryRegion region_;
    AddressSpace* space_;
};

TEST_F(ScsiBlockSgTest, AListGoesToTheDeviceAsOneCommandOverItsPieces) {
    ASSERT_TRUE(plug());
    // The pieces add up to 2048 bytes, the 4 blocks that both CDBs ask for. They lie apart in
    // memory, so data placed as one run would miss the second.
    SgList sg;
    sglist_init(&sg, hba_, 2, space_);
    sglist_append(&sg, 0x100, 1024);
    sglist_append(&sg, 0x4000, 1024);
    // Stays set for both commands. It is cleared at the end, because it points at a local.
    next_sg = &sg;
    fake_.data_cdbs.clear();
    const Outcome read = run({0x28, 0, 0, 0, 0, 3, 0, 0, 4, 0});
    EXPECT_EQ(read.status, GOOD);
    // The data went straight to guest memory, so the adapter's transfer callback was never called.
    EXPECT_TRUE(read.transfers.empty());
    EXPECT_EQ(fake_.data_cdbs, (std::vector<Bytes>{{0x28, 0, 0, 0, 0, 3, 0, 0, 4, 0}}));
    const Bytes blocks = expected_blocks(3, 4);
    EXPECT_TRUE(Bytes(ram_.begin() + 0x100, ram_.begin() + 0x500) == Bytes(blocks.begin(), blocks.begin() + 1024));
    EXPECT_TRUE(Bytes(ram_.begin() + 0x4000, ram_.begin() + 0x4400) == Bytes(blocks.begin() + 1024, blocks.end()));

    // And back: a write from the same two pieces lands on the device's blocks 20 to 23.
    std::memset(ram_.begin() + 0x100, 0xa5, 1024);
    fake_.data_cdbs.clear();
    EXPECT_EQ(run({0x2a, 0, 0, 0, 0, 20, 0, 0, 4, 0}).status, GOOD);
    EXPECT_EQ(fake_.data_cdbs, (std::vector<Bytes>{{0x2a, 0, 0, 0, 0, 20, 0, 0, 4, 0}}));
    EXPECT_EQ(fake_.written[20], Bytes(512, 0xa5));
    EXPECT_EQ(fake_.written[22], Bytes(blocks.begin() + 1024, blocks.begin() + 1536));
    next_sg = nullptr;
    sglist_destroy(&sg);
}

// Each case arms one failure and then sends the same READ twice. The first has to end with the
// expected status and no data, and the second has to succeed, which shows that nothing of the
// failure is left in the device.
TEST_F(ScsiBlockTest, FailedChunksEndTheirCommandAndTheNextOneWorks) {
    ASSERT_TRUE(plug());
    // Fixed-format sense: the key is in byte 2 and the additional code and its qualifier are in
    // bytes 12 and 13. The length of 10 in byte 7 makes 18 bytes in all.
    const Bytes invalid_field = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x00, 0, 0, 0, 0};
    const Bytes medium_error = {0x70, 0, 0x03, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0x00, 0, 0, 0, 0};
    const struct {
        const char* what;
        uint8_t status;
        Bytes sense;
        uint16_t host_status;
        int guest_status;
        SCSISense guest_sense;
    } cases[] = {
        {"sense the guest acts on", CHECK_CONDITION, invalid_field, 0, CHECK_CONDITION, {0x05, 0x24, 0x00}},
        {"sense for the error policy, which reports it",
         CHECK_CONDITION,
         medium_error,
         0,
         CHECK_CONDITION,
         {0x03, 0x11, 0x00}},
        {"a busy device", BUSY, {}, 0, BUSY, {}},
        {"a transport failure", 0, {}, SCSI_HOST_TIME_OUT, CHECK_CONDITION, sense_code_COMMAND_TIMEOUT},
    };
    for (const auto& c : cases) {
        // Used up by the first run below. The transport failure has a status of 0 and is triggered
        // by the host status alone.
        fake_.fail_status = c.status;
        fake_.fail_sense = c.sense;
        fake_.fail_host_status = c.host_status;
        const Outcome o = run({0x28, 0, 0, 0, 0, 4, 0, 0, 1, 0});
        EXPECT_EQ(o.status, c.guest_status) << c.what;
        if (c.guest_status == CHECK_CONDITION) {
            // The comparison reads up to byte 13, so a shorter sense stops the test here.
            ASSERT_GE(o.sense.size(), 14u) << c.what;
            EXPECT_EQ((SCSISense{uint8_t(o.sense[2] & 0x0f), o.sense[12], o.sense[13]}), c.guest_sense) << c.what;
        }
        EXPECT_TRUE(o.data.empty()) << c.what;
        const Outcome again = run({0x28, 0, 0, 0, 0, 4, 0, 0, 1, 0});
        EXPECT_EQ(again.status, GOOD) << c.what;
        EXPECT_TRUE(again.data == expected_blocks(4, 1)) << c.what;
    }
}

TEST_F(ScsiBlockTest, AChunkHeldForRetryIsIssuedAgainFromItsBlock) {
    ASSERT_TRUE(plug(",rerror=stop"));
    fake_.fail_status = CHECK_CONDITION;
    fake_.fail_sense = {0x70, 0, 0x03, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0x00, 0, 0, 0, 0};
    // Spelled out instead of calling run(), which would wait for a completion that does not come
    // while the request is held.
    Outcome o;
    outcome = &o;
    const Bytes cdb = {0x28, 0, 0, 0, 0, 6, 0, 0, 2, 0};
    SCSIRequest* req = scsi_req_new(dev_, tag_++, 0, cdb.data(), cdb.size(), nullptr);
    ASSERT_NE(scsi_req_enqueue(req), 0);
    scsi_req_continue(req);
    // Both conditions matter: the request is marked for retry, and its failed ioctl has finished,
    // so it can be issued again.
    run_until([&] { return req->retry && !req->aiocb; });
    EXPECT_FALSE(o.done);
    // Starts as a state other than the expected one, so the check below proves that the stop
    // request filled it in.
    RunState stop = RunState::RUN_STATE_RUNNING;
    EXPECT_TRUE(vmstop_request_take(&stop));
    EXPECT_EQ(stop, RunState::RUN_STATE_IO_ERROR);
    // What the restart after the stop does: the same chunk again, from the same block.
    req->retry = false;
    scsi_req_continue(req);
    run_until([&] { return o.done; });
    EXPECT_EQ(o.status, GOOD);
    EXPECT_TRUE(o.data == expected_blocks(6, 2));
    // Two equal CDBs: the failed attempt and its repetition. Had the first one advanced the
    // position, the second would name a later block.
    EXPECT_EQ(fake_.data_cdbs, (std::vector<Bytes>(2, cdb)));
    scsi_req_unref(req);
    outcome = nullptr;
}

TEST_F(ScsiBlockTest, ProtectionBitsAreRefusedOnceTheDeviceClaimsAVersionAboveTwo) {
    ASSERT_TRUE(plug());
    // No standard INQUIRY has passed yet: the bits go to the device.
    EXPECT_EQ(run({0x28, 0x20, 0, 0, 0, 1, 0, 0, 1, 0}).status, GOOD);
    EXPECT_EQ(fake_.data_cdbs.back()[1], 0x20);
    // Passing this answer through is what teaches the device its version, 5 from byte 2. The READ
    // sent before it with 0x20 in byte 1 was let through, and the identical one after it is
    // refused.
    const Outcome inquiry = run({0x12, 0, 0, 0, 36, 0});
    EXPECT_EQ(inquiry.status, GOOD);
    EXPECT_EQ(inquiry.data.size(), 36u);
    const Outcome refused = run({0x28, 0x20, 0, 0, 0, 1, 0, 0, 1, 0});
    EXPECT_EQ(refused.status, CHECK_CONDITION);
    EXPECT_EQ((SCSISense{uint8_t(refused.sense[2] & 0x0f), refused.sense[12], refused.sense[13]}),
              sense_code_INVALID_FIELD);
}

TEST_F(ScsiBlockTest, RealizeTakesTypeAndBlockSizeFromTheDevice) {
    // Set before plug(), since realize is what asks the host for the type.
    fake_.type = TYPE_ROM;
    fake_.removable = 0x80;
    ASSERT_TRUE(plug());
    const auto* s = static_cast<SCSIDiskState*>(dev_);
    EXPECT_EQ(s->type, TYPE_ROM);
    // Follows from the CD type alone, as the fake host has been given no answer to READ CAPACITY.
    EXPECT_EQ(s->blocksize, 2048);
    EXPECT_EQ(s->features & 5u, 5u);  // removable, and no media callbacks
    // The version is unknown until a standard INQUIRY has passed through.
    EXPECT_EQ(s->scsi_version, -1);
    // A CD writer's reads and writes pass through whole.
    EXPECT_EQ(run({0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}).status, GOOD);
    EXPECT_TRUE(fake_.data_cdbs.empty());
    EXPECT_EQ(fake_.passed_cdbs, (std::vector<Bytes>{{0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}}));
}

// Each attempt gets one step further into realize: a version that is too old, a version request
// that fails, and a good version followed by a failing INQUIRY. A failed plug() leaves no device
// behind, so the attempts can share a fixture.
TEST_F(ScsiBlockTest, RealizeRefusesWhatIsNoScsiDevice) {
    std::string why;
    fake_.sg_version = 20000;
    EXPECT_FALSE(plug("", &why));
    EXPECT_EQ(why, "scsi generic interface too old");
    fake_.sg_version = 30536;
    // Replaces the hook that SetUp installed; TearDown restores the one saved before that.
    scsi_generic_ioctl.ioctl = [](BlockBackend*, unsigned long, void*) { return -ENOTTY; };
    EXPECT_FALSE(plug("", &why));
    EXPECT_EQ(why, std::string("cannot get SG_IO version number: ") + strerror(ENOTTY));
    scsi_generic_ioctl.ioctl = [](BlockBackend*, unsigned long req, void* arg) {
        if (req == SG_GET_VERSION_NUM) {
            *static_cast<int*>(arg) = 30536;
            return 0;
        }
        // The ioctl succeeds and the SCSI command inside it fails, so realize has to look at the
        // status and not just the return value.
        static_cast<sg_io_hdr_t*>(arg)->status = CHECK_CONDITION;
        return 0;
    };
    EXPECT_FALSE(plug("", &why));
    EXPECT_EQ(why, "INQUIRY failed");
}

TEST_F(ScsiBlockTest, TheDiskEmulatesForceUnitAccessWithFlushes) {
    ASSERT_TRUE(plug("", nullptr, TYPE_SCSI_HD));
    // Points at the live counter, which keeps growing through the cases; each one is therefore
    // judged by the difference from the value before it.
    const uint64_t* flushes = &blk_get_stats(dev_->conf.blk)->op_count[BLOCK_IO_FLUSH];
    const struct {
        const char* what;
        Bytes cdb;
        uint64_t flushes;
    } cases[] = {
        {"READ(10)", {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 0},
        {"READ(10) with FUA", {0x28, 0x08, 0, 0, 0, 1, 0, 0, 1, 0}, 1},
        {"WRITE(10)", {0x2a, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 0},
        {"WRITE(10) with FUA", {0x2a, 0x08, 0, 0, 0, 1, 0, 0, 1, 0}, 1},
        {"WRITE AND VERIFY(10)", {0x2e, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 1},
        {"WRITE(6), which has no FUA bit", {0x0a, 0, 0, 1, 1, 0}, 0},
    };
    for (const auto& c : cases) {
        const uint64_t before = *flushes;
        // The 512 bytes feed the one-block writes, and the reads ignore them.
        const Outcome o = run(c.cdb, Bytes(512, 0x5a));
        EXPECT_EQ(o.status, GOOD) << c.what;
        EXPECT_EQ(*flushes - before, c.flushes) << c.what;
    }
    // None of it went to the host device's pass-through.
    EXPECT_TRUE(fake_.data_cdbs.empty());
}

TEST_F(ScsiBlockTest, GenericAnswersShorterThanTheirFieldsAreLeftAlone) {
    // The guest's allocation length, or the host's residual, cuts an answer short. What lies beyond the answer is
    // neither read nor written: a buffer of the guest's length ends there, and a longer one keeps its zeros.
    Bytes capacity16(32);
    // The last block address is 0xfff and the block length at byte 8 is 4096. An answer cut to 4
    // bytes contains neither in full.
    store_be<uint64_t>(capacity16.data(), 0xfff);
    store_be<uint32_t>(capacity16.data() + 8, 4096);
    fake_.answers[0x9e] = capacity16;
    fake_.answers[0x1a] = {3, 0, 0, 0};
    fake_.answers[0x5a] = {0, 6, 0, 0, 0, 0, 0, 0};
    std::string why;
    // The read-only drive matters for MODE SENSE: the device sets 0x80 in byte 2 of the 6-byte
    // form's answer, which it may do only if that byte was returned.
    ASSERT_TRUE(plug(",readonly=on", &why, TYPE_SCSI_GENERIC)) << why;
    // The order of the cases counts. The block size stays in the device from one command to the
    // next, so the cut answers come first, while 512 still proves that they were ignored, and the
    // two whole READ CAPACITY answers that change it come last.
    const struct {
        const char* what;
        Bytes capacity10;  ///< What the host returns for READ CAPACITY(10).
        size_t limit;      ///< The most the host returns.
        Bytes cdb;
        Bytes data;
        int blocksize;
    } cases[] = {
        {"READ CAPACITY(16) of 4 bytes",
         {},
         SIZE_MAX,
         {0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0},
         Bytes(4),
         512},
        {"READ CAPACITY(16) answered with 4 bytes",
         {},
         4,
         {0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0},
         Bytes(4),
         512},
        {"READ CAPACITY(10) answered with 4 bytes",
         {0, 0, 0x0f, 0xff},
         SIZE_MAX,
         {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0, 0, 0x0f, 0xff},
         512},
        {"Block Limits page of 4 bytes", {}, SIZE_MAX, {0x12, 0x01, 0xb0, 0, 4, 0}, {0, 0xb0, 0, 0x3c}, 512},
        {"Block Limits page answered with 4 bytes", {}, 4, {0x12, 0x01, 0xb0, 0, 64, 0}, {0, 0xb0, 0, 0x3c}, 512},
        {"standard INQUIRY answered with 2 bytes", {}, 2, {0x12, 0, 0, 0, 36, 0}, {0, 0}, 512},
        {"MODE SENSE(6) of 2 bytes on a read-only drive", {}, SIZE_MAX, {0x1a, 0, 0x3f, 0, 2, 0}, {3, 0}, 512},
        {"MODE SENSE(6) answered with 2 bytes on a read-only drive", {}, 2, {0x1a, 0, 0x3f, 0, 255, 0}, {3, 0}, 512},
        {"MODE SENSE(10) answered with 3 bytes on a read-only drive",
         {},
         3,
         {0x5a, 0, 0x3f, 0, 0, 0, 0, 0, 255, 0},
         {0, 6, 0},
         512},
        {"MODE SENSE(6) of 4 bytes on a read-only drive", {}, SIZE_MAX, {0x1a, 0, 0x3f, 0, 4, 0}, {3, 0, 0x80, 0}, 512},
        {"READ CAPACITY(10) whole",
         {0, 0, 0x0f, 0xff, 0, 0, 0x08, 0},
         SIZE_MAX,
         {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0, 0, 0x0f, 0xff, 0, 0, 0x08, 0},
         2048},
        {"READ CAPACITY(16) whole",
         {},
         SIZE_MAX,
         {0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0},
         capacity16,
         4096},
    };
    for (const auto& c : cases) {
        // Set for every case, though READ CAPACITY(10) alone looks at it; the limit applies to
        // whichever command the case sends.
        fake_.answers[0x25] = c.capacity10;
        fake_.answer_limit = c.limit;
        const Outcome o = run(c.cdb);
        EXPECT_EQ(o.status, GOOD) << c.what;
        EXPECT_EQ(o.data, c.data) << c.what;
        // Keeps the subtraction and the iterator range in the next check valid.
        ASSERT_GE(o.buffer.size(), o.data.size()) << c.what;
        // Whatever lies past the answer has to be zero still. For an answer of 4 bytes in a
        // 32-byte buffer, that is the other 28.
        EXPECT_EQ(Bytes(o.buffer.begin() + long(o.data.size()), o.buffer.end()), Bytes(o.buffer.size() - o.data.size()))
            << c.what;
        EXPECT_EQ(dev_->blocksize, c.blocksize) << c.what;
    }
    // No answer held the version of the standard the device follows.
    EXPECT_EQ(dev_->scsi_version, -1);
}

TEST_F(ScsiBlockTest, TransfersBeyondTheHostDevicesLimitAreRefusedBeforeAnyBuffer) {
    std::string why;
    ASSERT_TRUE(plug("", &why, TYPE_SCSI_GENERIC)) << why;
    // A reference into the drive's root node, so each case changes the limits that the device
    // consults for its next command.
    BlockLimits& bl = blk_root_bs(dev_->conf.blk)->bl;
    const uint64_t page = uint64_t(getpagesize());
    // With 512-byte blocks, 65536 bytes are 128 blocks, so 129 is the first count refused. Two
    // segments hold two pages: with 4096-byte pages that is 16 blocks, and the case asks for 17. A
    // limit of 0 restricts nothing, as the first case shows for the segments.
    const struct {
        const char* what;
        uint64_t hw_max_transfer;
        int32_t hw_max_iov;
        Bytes cdb;
        bool refused;
    } cases[] = {
        {"READ(10) of the limit", 65536, 0, {0x28, 0, 0, 0, 0, 0, 0, 0, 128, 0}, false},
        {"READ(10) one block past the limit", 65536, 0, {0x28, 0, 0, 0, 0, 0, 0, 0, 129, 0}, true},
        {"WRITE(10) one block past the limit", 65536, 0, {0x2a, 0, 0, 0, 0, 0, 0, 0, 129, 0}, true},
        {"READ(10) past what the segments hold",
         65536,
         2,
         {0x28, 0, 0, 0, 0, 0, 0, uint8_t(2 * page / 512 >> 8), uint8_t(2 * page / 512 + 1), 0},
         true},
        // 2 GiB, more than a command's buffer length can say.
        {"READ(16) of 4 Mi blocks", 0, 0, {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0}, true},
    };
    for (const auto& c : cases) {
        bl.hw_max_transfer = c.hw_max_transfer;
        bl.hw_max_iov = c.hw_max_iov;
        fake_.passed_cdbs.clear();
        // 128 KiB covers the largest write in the table, 129 blocks or 66048 bytes, should it go
        // through.
        const Outcome o = run(c.cdb, Bytes(1 << 17, 0x5a));
        if (!c.refused) {
            EXPECT_EQ(o.status, GOOD) << c.what;
            EXPECT_EQ(fake_.passed_cdbs.size(), 1u) << c.what;
            continue;
        }
        EXPECT_EQ(o.status, CHECK_CONDITION) << c.what;
        ASSERT_GE(o.sense.size(), 14u) << c.what;
        EXPECT_EQ(o.sense[2] & 0x0f, ILLEGAL_REQUEST) << c.what;
        EXPECT_EQ(o.sense[12], 0x24) << c.what;  // invalid field in the CDB
        EXPECT_EQ(o.sense[13], 0x00) << c.what;
        // No transfer and no CDB at the host: the command was refused before either end saw any of
        // it.
        EXPECT_TRUE(o.transfers.empty()) << c.what;
        EXPECT_TRUE(fake_.passed_cdbs.empty()) << c.what;
    }
}

TEST_F(ScsiBlockTest, ALoadedRequestBeyondTheHostDevicesLimitFailsTheLoad) {
    std::string why;
    ASSERT_TRUE(plug("", &why, TYPE_SCSI_GENERIC)) << why;
    blk_root_bs(dev_->conf.blk)->bl.hw_max_transfer = 65536;
    // Builds a migration stream holding one READ(10) of the given number of blocks, by adding the
    // request by hand to the saved state of the idle device.
    const auto saved_with = [&](uint8_t blocks) {
        Bytes bytes =
            saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, &vmstate_scsi_device, dev_, nullptr); });
        Bytes request{2};  // a request in flight, not held for retry
        Bytes cdb{0x28, 0, 0, 0, 0, 0, 0, 0, blocks, 0};
        // The stream holds a CDB in a field of fixed size, so the 10 bytes are padded to 16.
        cdb.resize(16);
        request.insert(request.end(), cdb.begin(), cdb.end());
        request.insert(request.end(), {0, 0, 0, 9, 0, 0, 0, 0});  // tag, LUN
        request.insert(request.end(), {0, 0, 0, 1});              // the pass-through's buffer length word
        // Goes in ahead of the last saved byte, which ends the list of requests and so has to stay
        // behind this one.
        bytes.insert(bytes.end() - 1, request.begin(), request.end());
        bytes.push_back(0);  // no subsections
        return bytes;
    };
    const auto load = [&](const Bytes& bytes) {
        return load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, &vmstate_scsi_device, dev_, 1); });
    };
    // 128 blocks are exactly the 65536 bytes allowed, so the load succeeds and the request has its
    // full buffer.
    EXPECT_EQ(load(saved_with(128)), 0);
    ASSERT_EQ(dev_->requests.size(), 1u);
    EXPECT_EQ(scsi_req_get_buf_size(dev_->requests.front()), 65536u);
    // Empties the list, so that what is found after the second load comes from that load.
    scsi_req_cancel(dev_->requests.front());
    EXPECT_LT(load(saved_with(129)), 0);
    // A failed load may leave the request in the list, but the refused length must not have been
    // given a buffer.
    for (SCSIRequest* req : dev_->requests) {
        EXPECT_EQ(scsi_req_get_buf_size(req), 0u);
    }
    // Cancelling takes the request off this same list, so the loop starts again from the front
    // instead of iterating over it.
    while (!dev_->requests.empty()) {
        scsi_req_cancel(dev_->requests.front());
    }
}

// The decision depends on the device type and the CDB, so plain unrealized devices are enough.
// READ and WRITE of a disk take the data path and so do not pass, while those of a CD do. For
// VERIFY, bits 1 and 2 of byte 1 decide: 0x02 is 01b and refused for both types, 0x06 is 11b and
// passes.
TEST(ScsiBlock, WhatPassesThrough) {
    SCSIDevice disk;
    disk.type = TYPE_DISK;
    SCSIDevice cd;
    cd.type = TYPE_ROM;
    const struct {
        Bytes cdb;
        bool disk_passes, cd_passes;
    } cases[] = {
        {{0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, false, true},  // READ(10)
        {{0x0a, 0, 0, 0, 1, 0}, false, true},              // WRITE(6)
        {{0x8e, 0}, false, true},                          // WRITE AND VERIFY(16)
        {{0x2f, 0x02}, false, false},                      // VERIFY(10) comparing the guest's data
        {{0x2f, 0x00}, true, true},                        // VERIFY(10) of the medium alone
        {{0xaf, 0x06}, true, true},                        // VERIFY(12), BYTCHK 11b
        {{0x12, 0}, true, true},                           // INQUIRY
        {{0x35, 0}, true, true},                           // SYNCHRONIZE CACHE(10)
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scsi_block_is_passthrough(&disk, c.cdb.data()), c.disk_passes) << int(c.cdb[0]);
        EXPECT_EQ(scsi_block_is_passthrough(&cd, c.cdb.data()), c.cd_passes) << int(c.cdb[0]);
    }
}

TEST(ScsiBlockLimits, PageBody) {
    uint8_t body[64];
    // A filler that is neither zero nor an expected value, so a byte left unwritten is noticed and
    // so is one written past the end.
    std::memset(body, 0xee, sizeof body);
    const SCSIBlockLimits bl{.wsnz = true,
                             .min_io_size = 16,
                             .max_unmap_descr = 255,
                             .opt_io_size = 64,
                             .max_unmap_sectors = 0x200000,
                             .unmap_sectors = 8,
                             .max_io_sectors = 32};
    // The returned length is the page body without its 4-byte header, 0x3c.
    EXPECT_EQ(scsi_emulate_block_limits(body, &bl), 60);
    // Fields are big-endian. The optimal size was given as 64 but appears as 32, because it is
    // capped at the largest transfer; the smallest size, 16, is below that and stays.
    const Bytes expected = {1, 0, 0, 16,  0, 0, 0, 32, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0x20, 0, 0,
                            0, 0, 0, 255, 0, 0, 0, 8,  0, 0, 0, 0,  0, 0, 0, 0, 0, 0,    0, 32};
    EXPECT_EQ(Bytes(body, body + 40), expected);
    EXPECT_EQ(Bytes(body + 40, body + 60), Bytes(20, 0));
    EXPECT_EQ(body[60], 0xee);
    // Without a largest transfer, nothing limits the others and its field stays 0.
    const SCSIBlockLimits unlimited{.min_io_size = 16, .opt_io_size = 64};
    // The buffer still holds the first page, whose field at byte 4 was 32, so reading 0 there
    // shows that the field was written again.
    scsi_emulate_block_limits(body, &unlimited);
    EXPECT_EQ(load_be<uint16_t>(body + 2), 16);
    EXPECT_EQ(load_be<uint32_t>(body + 4), 0u);
    EXPECT_EQ(load_be<uint32_t>(body + 8), 64u);
}

}  // namespace
}  // namespace zova
