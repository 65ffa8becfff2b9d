// The image formats: the input is an image file, which the format named by the configuration opens (or, for
// "probe", the one that probing chooses). An image that opens is read at its start and end and in between,
// written, zeroed and discarded, flushed, checked and repaired, and closed; one that fails to open must say why.
// An open image's information is queried and written as the JSON that a client is sent, so that what each format
// reports of itself is reached as well.
// An encrypted volume ("luks") has no key here: its header is opened as an image's information opens it. A VHDX's
// headers, region tables and first log entries get their checksums put right before it opens, as do a Parallels
// image's format extension and a VHD's footer.
// The file lives in memory and grows as the format writes.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/async/main_loop.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/iovec.h"
#include "base/zapi/zobject_visitor.h"
#include "base/zobject/flat_dict.h"
#include "base/zobject/json.h"
#include "host/block/commands/blockdev.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "host/block/formats/vhdx.h"
#include "host/crypto/cipher.h"
#include "schema/block_info.h"
#include "tests/fuzz/fuzz_target.h"

namespace zova::fuzz {
namespace {

constexpr int64_t MAX_FILE = int64_t{64} << 20;
constexpr int64_t IO_SIZE = 64 * 1024;

/// The image file of the input being run. Never destroyed: the process can end from any thread while another still uses
/// it.
std::vector<uint8_t>& file = *new std::vector<uint8_t>;

int image_file_open(BlockNode*, ZDict*, int, Error**) { return 0; }

int image_file_read(BlockNode*, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
    std::vector<uint8_t> buf(static_cast<size_t>(bytes), 0);
    if (offset < static_cast<int64_t>(file.size())) {
        memcpy(buf.data(), file.data() + offset, std::min<size_t>(bytes, file.size() - offset));
    }
    zova_iovec_copy_from_buf(ziov, 0, buf.data(), buf.size());
    return 0;
}

int image_file_write(BlockNode*, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
    if (offset + bytes > MAX_FILE) {
        return -ENOSPC;
    }
    if (offset + bytes > static_cast<int64_t>(file.size())) {
        file.resize(offset + bytes);
    }
    zova_iovec_copy_to_buf(ziov, 0, file.data() + offset, bytes);
    return 0;
}

int image_file_truncate(BlockNode*, int64_t offset, bool, PreallocMode, BdrvReqFlags, Error** errp) {
    if (offset > MAX_FILE) {
        error_set_msg(errp, "The image file cannot grow to %lld bytes", static_cast<long long>(offset));
        return -ENOSPC;
    }
    file.resize(offset);
    return 0;
}

const BlockDriver image_file_driver{
    .format_name = "fuzz-image-file",
    .bdrv_file_open = image_file_open,
    .bdrv_co_preadv = image_file_read,
    .bdrv_co_pwritev = image_file_write,
    .bdrv_co_flush_to_disk = [](BlockNode*) { return 0; },
    .bdrv_co_truncate = image_file_truncate,
    .bdrv_getlength = [](BlockNode*) { return static_cast<int64_t>(file.size()); },
};

/// The format, or empty for probing. Never destroyed, as the file.
std::string& format = *new std::string;

bool image_init(std::string_view config) {
    static const char* const formats[] = {"zcow2",     "zcow",  "zed",   "vmdk", "vdi", "vpc",  "vhdx",
                                          "parallels", "bochs", "cloop", "dmg",  "raw", "luks", "probe"};
    for (const char* known : formats) {
        if (config == known) {
            format = config == "probe" ? "" : known;
            main_loop_setup(&error_abort);
            zova_mutex_lock_iothread();
            bdrv_register(&image_file_driver);
            return true;
        }
    }
    fprintf(stderr, "No image format '%.*s'; the configurations are:\n", static_cast<int>(config.size()),
            config.data());
    for (const char* known : formats) {
        fprintf(stderr, "  image-%s\n", known);
    }
    return false;
}

/// What an image's information shows of the image, written as the JSON that a client would be sent.
void query_information(BlockNode* bs) {
    ImageInfo info;
    LocalError err;
    if (bdrv_query_image_info(bs, &info, err.out())) {
        zobject_to_json_string(zapi_to_zobject(info).get());
    }
}

void exercise(BlockNode* bs, bool writable) {
    const uint64_t perm = BLK_PERM_CONSISTENT_READ | (writable ? BLK_PERM_WRITE | BLK_PERM_RESIZE : 0);
    LocalError err;
    BlockBackend* blk = blk_new_with_bs(bs, perm, BLK_PERM_ALL, err.out());
    if (!blk) {
        return;
    }
    std::vector<uint8_t> buf(IO_SIZE, 0xa5);
    const int64_t length = blk_getlength(blk);
    if (length > 0) {
        const int64_t last = std::max<int64_t>(0, length - IO_SIZE) & ~int64_t{511};
        for (const int64_t at : {int64_t{0}, (length / 2) & ~int64_t{511}, last}) {
            const int64_t bytes = std::min(IO_SIZE, length - at);
            blk_pread(blk, at, bytes, buf.data(), 0);
            if (writable) {
                blk_pwrite(blk, at, std::min<int64_t>(bytes, 4096), buf.data(), 0);
                blk_pread(blk, at, bytes, buf.data(), 0);
            }
        }
        if (writable) {
            blk_pwrite_zeroes(blk, 0, std::min<int64_t>(length, 8192), 0);
            blk_pdiscard(blk, last, std::min<int64_t>(length - last, IO_SIZE));
            blk_flush(blk);
        }
    }
    if (bs->drv && bs->drv->bdrv_co_check) {
        BdrvCheckResult result;
        bdrv_check(bs, &result, writable ? BdrvCheckMode(BDRV_FIX_LEAKS | BDRV_FIX_ERRORS) : BdrvCheckMode(0));
    }
    blk_unref(blk);
}

/// A VHDX stops at the first structure whose checksum a mutation broke, which is nearly every one: the checksums
/// of the headers, the region tables and the log entries that follow one another from the start of each header's
/// log are put right, so that inputs reach what lies behind them.
void vhdx_fix_checksums() {
    const auto fix = [](uint64_t at, uint64_t size, const char(&signature)[5]) {
        if (size <= 8 || at > file.size() || size > file.size() - at || memcmp(file.data() + at, signature, 4) != 0) {
            return false;
        }
        vhdx_update_checksum(file.data() + at, size_t(size), 4);
        return true;
    };
    for (const uint64_t header : {uint64_t{64} << 10, uint64_t{128} << 10}) {
        if (header + 4096 > file.size()) {
            continue;
        }
        uint64_t entry = load_le<uint64_t>(file.data() + header + 72);
        for (int n = 0; n < 16 && entry <= file.size() && file.size() - entry >= 64; n++) {
            const uint32_t length = load_le<uint32_t>(file.data() + entry + 8);
            if (length % 4096 || !fix(entry, length, "loge")) {
                break;
            }
            entry += length;
        }
        fix(header, 4096, "head");
    }
    for (const uint64_t regions : {uint64_t{192} << 10, uint64_t{256} << 10}) {
        fix(regions, uint64_t{64} << 10, "regi");
    }
}

/// A Parallels image's format extension is refused unless the MD5 of its cluster matches, which a mutation of its
/// features nearly always breaks: the digest is put right, so that inputs reach the dirty bitmaps behind it.
void parallels_fix_checksum() {
    constexpr uint64_t EXTENSION_MAGIC = 0xAB234CEF23DCEA87ULL;
    if (file.size() < 64 ||
        (memcmp(file.data(), "WithoutFreeSpace", 16) && memcmp(file.data(), "WithouFreSpacExt", 16))) {
        return;
    }
    const uint64_t cluster = uint64_t(load_le<uint32_t>(file.data() + 28)) * 512;
    const uint64_t at = load_le<uint64_t>(file.data() + 56) << 9;
    if (cluster <= 24 || at >= file.size() || cluster > file.size() - at ||
        load_le<uint64_t>(file.data() + at) != EXTENSION_MAGIC) {
        return;
    }
    std::vector<uint8_t> digest;
    if (zcrypto_hash_bytes(ZCRYPTO_HASH_ALG_MD5, file.data() + at + 24, size_t(cluster - 24), &digest, nullptr) == 0 &&
        digest.size() == 16) {
        memcpy(file.data() + at + 8, digest.data(), 16);
    }
}

/// A VHD's footer is refused unless its checksum, the complement of the sum of its bytes, matches, which nearly
/// every mutation of its fields breaks: the checksum of the footer that the format reads (the copy at the start, or
/// else the one at the end) is put right, so that inputs reach the disk types, sizes and geometries behind it.
void vpc_fix_checksum() {
    constexpr size_t FOOTER = 512;
    constexpr size_t CHECKSUM = 64;
    if (file.size() < FOOTER) {
        return;
    }
    uint8_t* footer = file.data();
    if (memcmp(footer, "conectix", 8) != 0) {
        footer = file.data() + file.size() - FOOTER;
        if (memcmp(footer, "conectix", 8) != 0) {
            return;
        }
    }
    memset(footer + CHECKSUM, 0, 4);
    uint32_t sum = 0;
    for (size_t i = 0; i < FOOTER; i++) {
        sum += footer[i];
    }
    store_be<uint32_t>(footer + CHECKSUM, ~sum);
}

void image_run(std::span<const uint8_t> input) {
    // An encrypted volume opens without its key only as an image's information does, with no I/O: its header and
    // key slots are parsed and checked, and nothing is read through it.
    const bool header_only = format == "luks";
    const std::vector<int> opens = header_only ? std::vector<int>{BDRV_O_NO_IO} : std::vector<int>{0, BDRV_O_RDWR};
    for (const int flags : opens) {
        file.assign(input.begin(), input.end());
        if (format == "vhdx") {
            vhdx_fix_checksums();
        } else if (format == "parallels") {
            parallels_fix_checksum();
        } else if (format == "vpc") {
            vpc_fix_checksum();
        }
        Ref<ZDict> options = zdict_create();
        if (!format.empty()) {
            zdict_put_string(options.get(), "driver", format.c_str());
        }
        zdict_put_string(options.get(), "file.driver", image_file_driver.format_name);
        LocalError err;
        BlockNode* bs = bdrv_open(nullptr, nullptr, std::move(options), flags, err.out());
        if (!bs) {
            if (!err) {
                fprintf(stderr, "An open failed without saying why\n");
                abort();
            }
            continue;
        }
        query_information(bs);
        if (!header_only) {
            exercise(bs, flags & BDRV_O_RDWR);
        }
        bdrv_unref(bs);
    }
    file.clear();
}

const FuzzTargetRegistration image_target{{.name = "image", .init = image_init, .run = image_run}};

}  // namespace
}  // namespace zova::fuzz
