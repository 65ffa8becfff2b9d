// Legacy drives: ids, buses and units, option errors, and the backends they make; the error policy and I/O
// status of backends; request accounting.

#include "base/options/opts.h"
#include "base/util/error_report.h"
#include "host/block/core/accounting.h"
#include "host/block/core/drive.h"
#include "schema/block_ops.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

// Fixture for drives made from option text. add() records each drive's backend in made_ and the
// destructor releases them, so a test body never drops a drive itself and the next test finds the
// same buses and units free again.
class BlockDriveTest : public MainLoopTest {
protected:
    // Without this release the explicit index=0 of one test would meet the drive that another test
    // left at IDE bus 0, unit 0. Each backend leaves the monitor's list before its reference is
    // dropped, while the pointer is still good.
    ~BlockDriveTest() override {
        for (BlockBackend* blk : made_) {
            monitor_remove_blk(blk);
            blk_unref(blk);
        }
    }

    /// The drive that `text` describes, with IDE as the machine's own interface.
    DriveInfo* add(const std::string& text, Error** errp) {
        // Text that does not parse aborts the test at once, so an error handed back through errp
        // comes from drive_new().
        ZovaOpts* opts = zova_opts_parse_text(&zova_drive_opts, text, false, &error_abort);
        DriveInfo* dinfo = drive_new(opts, IF_IDE, errp);
        if (dinfo) {
            made_.push_back(blk_by_legacy_dinfo(dinfo));
        } else {
            // A refused drive leaves its options with the caller, which must destroy them here.
            // After a success they stay alive with the drive.
            zova_opts_destroy(opts);
        }
        return dinfo;
    }

    // Backends of the drives that add() made successfully, one reference each, given up in the
    // destructor.
    std::vector<BlockBackend*> made_;
};

TEST_F(BlockDriveTest, DrivesGetBusesUnitsAndIds) {
    TempImage image(1 << 20);
    const std::string file = "file=" + image.path() + ",format=raw";
    // Drives without an interface that other cases of the process keep have the first units of their bus.
    int kept = 0;
    // With units 0 and 1 taken the loop ends at 2, which is the unit the "empty" drive below must
    // get.
    while (drive_get(IF_NONE, 0, kept)) {
        kept++;
    }
    // The order of the rows matters, because earlier drives stay in place while later ones are
    // added. IDE has two units to a bus, so three equal option texts land on 0/0, 0/1 and 1/0.
    // SCSI has seven, so index 9 is 1 * 7 + 2, bus 1 unit 2. SD is not split into buses, so index
    // 9 stays unit 9 and the id carries no bus number.
    const struct {
        std::string options;
        DriveInterfaceType type;
        int bus;
        int unit;
        const char* id;
    } cases[] = {
        {file, IF_IDE, 0, 0, "ide0-hd0"},
        {file, IF_IDE, 0, 1, "ide0-hd1"},
        {file, IF_IDE, 1, 0, "ide1-hd0"},
        {file + ",media=cdrom", IF_IDE, 1, 1, "ide1-cd1"},
        {file + ",if=scsi,index=9", IF_SCSI, 1, 2, "scsi1-hd2"},
        {file + ",if=sd,index=9", IF_SD, 0, 9, "sd9"},
        {"if=none,id=empty", IF_NONE, 0, kept, "empty"},
    };
    for (const auto& c : cases) {
        DriveInfo* dinfo = add(c.options, &error_abort);
        EXPECT_EQ(dinfo->type, c.type) << c.options;
        EXPECT_EQ(dinfo->bus, c.bus) << c.options;
        EXPECT_EQ(dinfo->unit, c.unit) << c.options;
        BlockBackend* blk = blk_by_legacy_dinfo(dinfo);
        // Without an id option the name is built from interface, bus, "hd" or "cd", and unit. A
        // given id is used as it is.
        EXPECT_STREQ(blk_name(blk), c.id);
        EXPECT_EQ(drive_get(c.type, c.bus, c.unit), dinfo);
    }
    // The third and fourth rows filled bus 1, the highest IDE bus in use.
    EXPECT_EQ(drive_get_max_bus(IF_IDE), 1);
    EXPECT_EQ(drive_get_by_index(IF_SCSI, 9)->unit, 2);
    // The CD-ROM is read-only; the drive without a file has no medium but keeps its flags for one.
    EXPECT_TRUE(blk_is_read_only(blk_by_name("ide1-cd1")));
    EXPECT_EQ(drive_get(IF_IDE, 1, 1)->media_cd, 1);
    BlockBackend* empty = blk_by_name("empty");
    EXPECT_FALSE(blk_is_inserted(empty));
    EXPECT_TRUE(blk_get_open_flags_from_root_state(empty) & BDRV_O_RDWR);
}

TEST_F(BlockDriveTest, BadDriveOptionsAreRefused) {
    TempImage image(4096);
    const std::string file = "file=" + image.path() + ",format=raw";
    // Each row adds its options to a text that is valid alone, so the message can only be due to
    // the addition. For example, unit=2 fails because an IDE bus has only units 0 and 1.
    const struct {
        std::string options;
        const char* message;
    } cases[] = {
        {file + ",unit=2", "unit 2 too big (max is 1)"},
        {file + ",index=0,bus=1", "index cannot be used with bus and unit"},
        {file + ",if=floppy,werror=stop", "werror is not supported by this bus type"},
        {file + ",if=floppy,rerror=stop", "rerror is not supported by this bus type"},
        {file + ",if=bogus", "unsupported bus type 'bogus'"},
        {file + ",media=tape", "'tape' invalid media"},
        {file + ",cache=sometimes", "invalid cache option"},
        {file + ",iops=5,throttling.iops-total=5", "'throttling.iops-total' and its alias 'iops' can't be used at "
                                                   "the same time"},
        {file + ",werror=whatever", "'whatever' invalid write error action"},
        {file + ",rerror=enospc", "'enospc' invalid read error action"},
        {file + ",aio=io_uring", "invalid aio option"},
        {file + ",driver=raw", "Cannot specify both 'driver' and 'format'"},
        {file + ",stats-intervals.0=0", "Invalid interval length: 0"},
        {file + ",stats-intervals.x=5", "Invalid option stats-intervals.x"},
        {file + ",stats-intervals.0.a=5", "The list of stats-intervals is invalid"},
    };
    for (const auto& c : cases) {
        LocalError err;
        EXPECT_EQ(add(c.options, err.out()), nullptr) << c.options;
        EXPECT_STREQ(err.message(), c.message) << c.options;
    }
    // werror is fine on a drive that waits for its device, and a second drive cannot take the same place.
    add(file + ",if=none,id=spare,werror=stop", &error_abort);
    // This also shows that none of the refused rows above kept bus 0, unit 0 for itself.
    add(file + ",index=0", &error_abort);
    LocalError err;
    EXPECT_EQ(add(file + ",index=0", err.out()), nullptr);
    EXPECT_STREQ(err.message(), "drive with bus=0, unit=0 (index=0) exists");
}

TEST_F(BlockDriveTest, DriveOptionsReachTheBackendAndNode) {
    TempImage image(1 << 20);
    DriveInfo* dinfo = add("file=" + image.path() +
                               ",format=raw,cache=writethrough,werror=stop,rerror=ignore,detect-zeroes=on,"
                               "stats-intervals.0=60,stats-intervals.1=3600,readonly=on,copy-on-read=on",
                           &error_abort);
    BlockBackend* blk = blk_by_legacy_dinfo(dinfo);
    EXPECT_FALSE(blk_enable_write_cache(blk));
    // The second argument is true for reads: false gives the werror policy, true the rerror one.
    EXPECT_EQ(blk_on_error_for(blk, false), BlockdevOnError::BLOCKDEV_ON_ERROR_STOP);
    EXPECT_EQ(blk_on_error_for(blk, true), BlockdevOnError::BLOCKDEV_ON_ERROR_IGNORE);
    EXPECT_EQ(blk_root_bs(blk)->detect_zeroes, 1);
    // Read-only wins over copy-on-read.
    EXPECT_TRUE(blk_is_read_only(blk));
    EXPECT_EQ(blk_root_bs(blk)->copy_on_read, 0);
    BlockAcctStats* stats = blk_get_stats(blk);
    // A null argument starts the walk over the intervals, and null comes back after the last. They
    // come in the reverse order of the options: 3600 from stats-intervals.1, then 60 from
    // stats-intervals.0.
    BlockAcctTimedStats* first = block_acct_interval_next(stats, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->interval_length, 3600u);
    EXPECT_EQ(block_acct_interval_next(stats, first)->interval_length, 60u);
    EXPECT_EQ(block_acct_interval_next(stats, block_acct_interval_next(stats, first)), nullptr);
}

TEST_F(BlockDriveTest, AWriterLetsGoOfADiskWhoseFileIsGone) {
    TempImage image(1 << 20);
    BlockBackend* blk = blk_by_legacy_dinfo(add("if=none,format=raw,file=" + image.path(), &error_abort));
    // No device is attached to this if=none drive, so the test takes the write permission itself
    // before writing.
    ASSERT_EQ(blk_set_perm(blk, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL, &error_abort), 0);
    const std::vector<uint8_t> data(512, 0x5a);
    ASSERT_EQ(blk_pwrite(blk, 0, 512, data.data(), 0), 0);
    // Unlinking removes only the name. The data lives on for as long as a descriptor to the file
    // is open.
    ASSERT_EQ(unlink(image.path().c_str()), 0);
    // The descriptor that it holds serves for what is left; nothing needs the file by its name.
    LocalError err;
    EXPECT_EQ(blk_set_perm(blk, 0, BLK_PERM_ALL, err.out()), 0) << err.message();
    std::vector<uint8_t> back(512);
    // Reading the 512 bytes back after the permission change proves that the node still reaches
    // the old file and did not try to open it again by name.
    ASSERT_EQ(blk_pread(blk, 0, 512, back.data(), 0), 0);
    EXPECT_EQ(back, data);
}

class BlockErrorPolicyTest : public MainLoopTest {};

TEST_F(BlockErrorPolicyTest, ActionsAndIoStatus) {
    BlockBackend* blk = blk_new(nullptr, 0, BLK_PERM_ALL);
    const struct {
        BlockdevOnError policy;
        int error;
        BlockErrorAction action;
    } cases[] = {
        {BlockdevOnError::BLOCKDEV_ON_ERROR_REPORT, ENOSPC, BlockErrorAction::BLOCK_ERROR_ACTION_REPORT},
        {BlockdevOnError::BLOCKDEV_ON_ERROR_IGNORE, EIO, BlockErrorAction::BLOCK_ERROR_ACTION_IGNORE},
        {BlockdevOnError::BLOCKDEV_ON_ERROR_ENOSPC, ENOSPC, BlockErrorAction::BLOCK_ERROR_ACTION_STOP},
        {BlockdevOnError::BLOCKDEV_ON_ERROR_ENOSPC, EIO, BlockErrorAction::BLOCK_ERROR_ACTION_REPORT},
        {BlockdevOnError::BLOCKDEV_ON_ERROR_STOP, EIO, BlockErrorAction::BLOCK_ERROR_ACTION_STOP},
    };
    for (const auto& c : cases) {
        // Only the write policy varies, and the query below passes false for a write. The enospc
        // policy appears twice because it depends on the error: ENOSPC stops, while EIO is
        // reported.
        blk_set_on_error(blk, BlockdevOnError::BLOCKDEV_ON_ERROR_REPORT, c.policy);
        EXPECT_EQ(blk_get_error_action(blk, false, c.error), c.action);
    }
    // With report on both sides nothing is tracked; with enospc writes it is, and the first failure stays.
    blk_set_on_error(blk, BlockdevOnError::BLOCKDEV_ON_ERROR_REPORT, BlockdevOnError::BLOCKDEV_ON_ERROR_REPORT);
    blk_iostatus_enable(blk);
    EXPECT_FALSE(blk_iostatus_is_enabled(blk));
    blk_set_on_error(blk, BlockdevOnError::BLOCKDEV_ON_ERROR_REPORT, BlockdevOnError::BLOCKDEV_ON_ERROR_ENOSPC);
    // No second enable call was needed: the earlier request is remembered, and the current
    // policies decide whether it has effect.
    EXPECT_TRUE(blk_iostatus_is_enabled(blk));
    blk_iostatus_set_err(blk, EIO);
    blk_iostatus_set_err(blk, ENOSPC);
    EXPECT_EQ(blk_iostatus(blk), BlockDeviceIoStatus::BLOCK_DEVICE_IO_STATUS_FAILED);
    // Without the reset the stored EIO failure would hide the ENOSPC that follows, and the status
    // would stay FAILED.
    blk_iostatus_reset(blk);
    blk_iostatus_set_err(blk, ENOSPC);
    EXPECT_EQ(blk_iostatus(blk), BlockDeviceIoStatus::BLOCK_DEVICE_IO_STATUS_NOSPACE);
    // A backend without device has removable media and no tray.
    EXPECT_TRUE(blk_dev_has_removable_media(blk));
    EXPECT_FALSE(blk_dev_reports_tray(blk));
    blk_unref(blk);
}

TEST(BlockAccounting, HistogramsAndFailedRequests) {
    BlockAcctStats stats;
    block_acct_init(&stats);
    // Boundaries must rise strictly and start above zero: {10, 10} repeats a value and {0, 10}
    // would leave the first bin empty.
    EXPECT_EQ(block_latency_histogram_set(&stats, BLOCK_IO_READ, std::vector<uint64_t>{10, 10}), -EINVAL);
    EXPECT_EQ(block_latency_histogram_set(&stats, BLOCK_IO_READ, std::vector<uint64_t>{0, 10}), -EINVAL);
    ASSERT_EQ(block_latency_histogram_set(&stats, BLOCK_IO_READ, std::vector<uint64_t>{10, 50, 100}), 0);
    // Three boundaries make four bins: below 10, 10 to 50, 50 to 100, and above.
    EXPECT_EQ(stats.histograms[BLOCK_IO_READ].bins.size(), 4u);

    // A histogram without boundaries has one bin for everything.
    ASSERT_EQ(block_latency_histogram_set(&stats, BLOCK_IO_WRITE, std::vector<uint64_t>{}), 0);
    BlockAcctCookie cookie;
    block_acct_start(&stats, &cookie, 512, BLOCK_IO_WRITE);
    block_acct_done(&stats, &cookie);
    EXPECT_EQ(stats.histograms[BLOCK_IO_WRITE].bins[0], 1u);
    EXPECT_EQ(stats.byte_count[BLOCK_IO_WRITE], 512u);
    // A finished cookie counts once.
    block_acct_done(&stats, &cookie);
    EXPECT_EQ(stats.op_count[BLOCK_IO_WRITE], 1u);

    // Without counting failures, a failed read shows only in its count and the histogram.
    block_acct_setup(&stats, OnOffAuto::ON_OFF_AUTO_AUTO, OnOffAuto::ON_OFF_AUTO_OFF);
    const int64_t last_access = stats.last_access_ns;
    // Starting again arms the finished cookie for a new request, so one cookie can serve several
    // in turn.
    block_acct_start(&stats, &cookie, 4096, BLOCK_IO_READ);
    block_acct_failed(&stats, &cookie);
    EXPECT_EQ(stats.failed_count[BLOCK_IO_READ], 1u);
    EXPECT_EQ(stats.latency_total_ns[BLOCK_IO_READ], 0u);
    EXPECT_EQ(stats.last_access_ns, last_access);
    // The bin depends on how long the request really took, so the test sums all of them instead of
    // naming one.
    uint64_t in_histogram = 0;
    for (uint64_t bin : stats.histograms[BLOCK_IO_READ].bins) {
        in_histogram += bin;
    }
    EXPECT_EQ(in_histogram, 1u);
    // An invalid request is counted by type alone, with no cookie, as it was never started.
    block_acct_invalid(&stats, BLOCK_IO_FLUSH);
    EXPECT_EQ(stats.invalid_count[BLOCK_IO_FLUSH], 1u);
    block_acct_cleanup(&stats);
}

}  // namespace
}  // namespace zova
