// Block sizes, backend options and disk geometry for the devices that embed a BlockConf.

#include "hw/block/block_conf.h"

#include <algorithm>
#include <cerrno>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "host/block/core/accounting.h"
#include "host/block/core/block.h"

namespace zova {
namespace {

// Turns the settings of a disk device into usable values: block sizes, backend permissions and
// policies, and a cylinders/heads/sectors geometry. The three blkconf functions work on one
// BlockConf, fill in what was left open, and return false with an error set when a value can't be
// accepted. Geometry is found in steps: what the backend reports, then what a PC partition table
// implies, then a shape computed from the size. The same steps pick the BIOS translation that goes
// with the result.
ZOVA_TRACE_EVENT(hd_geometry_lchs_guess, "blk %p LCHS %d %d %d");
ZOVA_TRACE_EVENT(hd_geometry_guess, "blk %p CHS %u %u %u trans %d");

constexpr uint32_t DEFAULT_BLOCK_SIZE = 512;
constexpr uint32_t MAX_MIN_IO_BLOCKS = 65535;

/// The block sizes of a host device; a regular file has none to offer.
bool probe_blocksizes(BlockBackend* blk, uint32_t* physical, uint32_t* logical) {
    BlockSizes sizes;
    // The outputs are written only after a successful probe, so a caller must look at the result
    // before it uses them.
    if (blk_probe_blocksizes(blk, &sizes) < 0) {
        return false;
    }
    *physical = sizes.phys;
    *logical = sizes.log;
    return true;
}

/// 16 heads and 63 sectors, with as many cylinders as the size gives.
void guess_chs_for_size(BlockBackend* blk, uint32_t* pcyls, uint32_t* pheads, uint32_t* psecs) {
    // One cylinder is 16 * 63 = 1008 sectors: 2097152 sectors give 2080 cylinders, and the
    // remainder is left out of the geometry. An empty medium still gets 2 cylinders from the
    // clamp.
    const int32_t cylinders = int32_t(blk_get_geometry(blk) / (16 * 63));
    *pcyls = uint32_t(std::clamp(cylinders, 2, 16383));
    *pheads = 16;
    *psecs = 63;
}

}  // namespace

// A size that was given is kept. Open ones are filled first, so that the checks also cover values
// that came from the backend. On failure conf keeps what was already filled in.
bool blkconf_blocksizes(BlockConf* conf, Error** errp) {
    BlockBackend* blk = conf->blk;
    uint32_t physical = 0;
    uint32_t logical = 0;
    bool use_probe = false;
    bool use_limits = false;
    switch (conf->backend_defaults) {
    case OnOffAuto::ON_OFF_AUTO_AUTO: use_probe = probe_blocksizes(blk, &physical, &logical); break;
    case OnOffAuto::ON_OFF_AUTO_ON:
        use_probe = probe_blocksizes(blk, &physical, &logical);
        use_limits = blk_root_bs(blk) != nullptr;
        break;
    default: break;
    }
    // 0 stands for not given, and the two sizes are settled separately: a logical size of 4096
    // given alone, without a probe, meets a physical size of 512 and is refused below.
    if (!conf->physical_block_size) {
        conf->physical_block_size = use_probe ? physical : DEFAULT_BLOCK_SIZE;
    }
    if (!conf->logical_block_size) {
        conf->logical_block_size = use_probe ? logical : DEFAULT_BLOCK_SIZE;
    }
    if (use_limits) {
        const BlockLimits& bl = blk_root_bs(blk)->bl;
        if (!conf->opt_io_size) {
            conf->opt_io_size = bl.preferred_transfer;
        }
        // UINT32_MAX is the open value here, so a 0 that was given is kept. A request alignment of
        // 1 sets no constraint and leaves the field open.
        if (conf->discard_granularity == UINT32_MAX) {
            if (bl.discard_alignment) {
                conf->discard_granularity = bl.discard_alignment;
            } else if (bl.request_alignment != 1) {
                conf->discard_granularity = bl.request_alignment;
            }
        }
    }
    const uint32_t lbs = conf->logical_block_size;
    if (lbs > conf->physical_block_size) {
        error_set_msg(errp, "logical_block_size > physical_block_size not supported");
        return false;
    }
    if (conf->min_io_size % lbs) {
        error_set_msg(errp, "min_io_size must be a multiple of logical_block_size");
        return false;
    }
    // With 512-byte logical blocks the largest accepted value is 65535 * 512 = 33553920 bytes. 0
    // passes both this check and the one before.
    if (conf->min_io_size / lbs > MAX_MIN_IO_BLOCKS) {
        error_set_msg(errp, "min_io_size must not exceed %u logical blocks", MAX_MIN_IO_BLOCKS);
        return false;
    }
    if (conf->opt_io_size % lbs) {
        error_set_msg(errp, "opt_io_size must be a multiple of logical_block_size");
        return false;
    }
    // The open value has to be let through explicitly: UINT32_MAX % 512 is 511 and would fail the
    // test.
    if (conf->discard_granularity != UINT32_MAX && conf->discard_granularity % lbs) {
        error_set_msg(errp, "discard_granularity must be a multiple of logical_block_size");
        return false;
    }
    return true;
}

// Permissions come first: if they are refused, the cache, error and accounting settings are not
// applied.
bool blkconf_apply_backend_options(BlockConf* conf, bool readonly, bool resizable, Error** errp) {
    BlockBackend* blk = conf->blk;
    uint64_t perm = BLK_PERM_CONSISTENT_READ;
    if (!readonly) {
        perm |= BLK_PERM_WRITE;
    }
    // Other users of the node may read, and may write what leaves the contents unchanged. Real
    // writes by others need share_rw.
    uint64_t shared = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED;
    if (resizable) {
        shared |= BLK_PERM_RESIZE;
    }
    if (conf->share_rw) {
        shared |= BLK_PERM_WRITE;
    }
    if (blk_set_perm(blk, perm, shared, errp) < 0) {
        return false;
    }
    bool wce = blk_enable_write_cache(blk);
    if (conf->wce == OnOffAuto::ON_OFF_AUTO_ON) {
        wce = true;
    } else if (conf->wce == OnOffAuto::ON_OFF_AUTO_OFF) {
        wce = false;
    }
    BlockdevOnError rerror = conf->rerror;
    BlockdevOnError werror = conf->werror;
    // AUTO is resolved in the local copy, so conf still says AUTO afterwards.
    if (rerror == BlockdevOnError::BLOCKDEV_ON_ERROR_AUTO) {
        rerror = blk_on_error_for(blk, true);
    }
    if (werror == BlockdevOnError::BLOCKDEV_ON_ERROR_AUTO) {
        werror = blk_on_error_for(blk, false);
    }
    blk_set_enable_write_cache(blk, wce);
    blk_set_on_error(blk, rerror, werror);
    block_acct_setup(blk_get_stats(blk), conf->account_invalid, conf->account_failed);
    return true;
}

// The largest disk that needs no translation has 1024 * 16 * 63 sectors, which is 504 MiB with
// 512-byte sectors.
BiosAtaTranslation hd_geometry_auto_translation(uint32_t cyls, uint32_t heads, uint32_t secs) {
    if (cyls <= 1024 && heads <= 16 && secs <= 63) {
        return BiosAtaTranslation::BIOS_ATA_TRANSLATION_NONE;
    }
    return BiosAtaTranslation::BIOS_ATA_TRANSLATION_LBA;
}

int hd_geometry_lchs_guess(BlockBackend* blk, uint32_t* pcyls, uint32_t* pheads, uint32_t* psecs) {
    const uint64_t sectors = blk_get_geometry(blk);
    uint8_t buf[512];
    if (blk_pread(blk, 0, sizeof(buf), buf, 0) < 0) {
        return -1;
    }
    if (buf[510] != 0x55 || buf[511] != 0xaa) {
        return -1;
    }
    // The four 16-byte entries begin at 0x1be and end at 0x1fe, right where the signature starts.
    for (int i = 0; i < 4; i++) {
        const uint8_t* entry = &buf[0x1be + 16 * i];
        const uint32_t count =
            uint32_t(entry[12]) | uint32_t(entry[13]) << 8 | uint32_t(entry[14]) << 16 | uint32_t(entry[15]) << 24;
        const uint32_t end_head = entry[5];
        if (!count || !end_head) {
            continue;
        }
        const uint32_t heads = end_head + 1;
        const uint32_t secs = entry[6] & 63;
        if (!secs) {
            continue;
        }
        // Heads count from 0, so an end head of 254 with end sector 63 makes a cylinder of 255 *
        // 63 = 16065 sectors, and 16777216 sectors give 1044 cylinders. An entry whose result is
        // out of range is passed over for the next one.
        const uint64_t cyls = sectors / (uint64_t(heads) * secs);
        if (cyls < 1 || cyls > 16383) {
            continue;
        }
        *pcyls = uint32_t(cyls);
        *pheads = heads;
        *psecs = secs;
        trace_hd_geometry_lchs_guess(static_cast<void*>(blk), int(cyls), int(heads), int(secs));
        return 0;
    }
    return -1;
}

void hd_geometry_guess(BlockBackend* blk, uint32_t* pcyls, uint32_t* pheads, uint32_t* psecs,
                       BiosAtaTranslation* ptrans) {
    uint32_t cyls = 0;
    uint32_t heads = 0;
    uint32_t secs = 0;
    BiosAtaTranslation translation;
    HDGeometry geo;
    if (blk_probe_geometry(blk, &geo) == 0) {
        // A host device knows its own geometry.
        *pcyls = geo.cylinders;
        *pheads = geo.heads;
        *psecs = geo.sectors;
        translation = BiosAtaTranslation::BIOS_ATA_TRANSLATION_NONE;
    } else if (hd_geometry_lchs_guess(blk, &cyls, &heads, &secs) < 0) {
        guess_chs_for_size(blk, pcyls, pheads, psecs);
        translation = hd_geometry_auto_translation(*pcyls, *pheads, *psecs);
    } else if (heads > 16) {
        // The partition table uses a translated geometry.
        guess_chs_for_size(blk, pcyls, pheads, psecs);
        // With 16 heads the limit of 131072 is reached at 8192 cylinders; a larger disk gets LBA.
        translation = uint64_t(*pcyls) * *pheads <= 131072 ? BiosAtaTranslation::BIOS_ATA_TRANSLATION_LARGE
                                                           : BiosAtaTranslation::BIOS_ATA_TRANSLATION_LBA;
    } else {
        *pcyls = cyls;
        *pheads = heads;
        *psecs = secs;
        translation = BiosAtaTranslation::BIOS_ATA_TRANSLATION_NONE;
    }
    // The guess replaces only AUTO. A translation that the caller fixed is kept, and is the one
    // traced.
    if (ptrans) {
        if (*ptrans == BiosAtaTranslation::BIOS_ATA_TRANSLATION_AUTO) {
            *ptrans = translation;
        } else {
            translation = *ptrans;
        }
    }
    trace_hd_geometry_guess(static_cast<void*>(blk), *pcyls, *pheads, *psecs, int(translation));
}

bool blkconf_geometry(BlockConf* conf, BiosAtaTranslation* ptrans, unsigned cyls_max, unsigned heads_max,
                      unsigned secs_max, Error** errp) {
    // The guess needs all three values open. If just some are given, the missing ones stay 0 and
    // fail the range checks below, which a guessed geometry has to pass as well.
    if (!conf->cyls && !conf->heads && !conf->secs) {
        hd_geometry_guess(conf->blk, &conf->cyls, &conf->heads, &conf->secs, ptrans);
    } else if (ptrans && *ptrans == BiosAtaTranslation::BIOS_ATA_TRANSLATION_AUTO) {
        *ptrans = hd_geometry_auto_translation(conf->cyls, conf->heads, conf->secs);
    }
    if (conf->cyls || conf->heads || conf->secs) {
        if (conf->cyls < 1 || conf->cyls > cyls_max) {
            error_set_msg(errp, "cyls must be between 1 and %u", cyls_max);
            return false;
        }
        if (conf->heads < 1 || conf->heads > heads_max) {
            error_set_msg(errp, "heads must be between 1 and %u", heads_max);
            return false;
        }
        if (conf->secs < 1 || conf->secs > secs_max) {
            error_set_msg(errp, "secs must be between 1 and %u", secs_max);
            return false;
        }
    }
    return true;
}

}  // namespace zova
