// The settings that every disk-like device takes for its block backend, and the checks and guesses that its
// realize makes with them: block sizes, permissions and write cache, and a cylinders/heads/sectors geometry.
//
//     constexpr Property disk_properties[] = {
//         BLOCK_PROPERTIES(DiskState, conf),
//         BLOCK_ERROR_PROPERTIES(DiskState, conf),
//         BLOCK_GEOMETRY_PROPERTIES(DiskState, conf),
//     };
//
// Main thread, from realize.

#pragma once

#include <cstdint>

#include "host/block/core/block_prop.h"
#include "machine/device/properties_system.h"
#include "schema/block_fwd.h"
#include "schema/block_ops_fwd.h"
#include "schema/common_fwd.h"

namespace zova {

struct BlockConf {
    BlockBackend* blk = nullptr;
    OnOffAuto backend_defaults = OnOffAuto::ON_OFF_AUTO_AUTO;
    uint32_t physical_block_size = 0;
    uint32_t logical_block_size = 0;
    uint32_t min_io_size = 0;
    uint32_t opt_io_size = 0;
    int32_t bootindex = -1;
    uint32_t discard_granularity = UINT32_MAX;  ///< Not given.
    uint32_t cyls = 0;
    uint32_t heads = 0;
    uint32_t secs = 0;
    uint32_t lcyls = 0;
    uint32_t lheads = 0;
    uint32_t lsecs = 0;
    OnOffAuto wce = OnOffAuto::ON_OFF_AUTO_AUTO;
    bool share_rw = false;
    OnOffAuto account_invalid = OnOffAuto::ON_OFF_AUTO_AUTO;
    OnOffAuto account_failed = OnOffAuto::ON_OFF_AUTO_AUTO;
    BlockdevOnError rerror = BlockdevOnError::BLOCKDEV_ON_ERROR_AUTO;
    BlockdevOnError werror = BlockdevOnError::BLOCKDEV_ON_ERROR_AUTO;
};

// clang-format off
#define BLOCK_PROPERTIES(Record, conf)                                                                          \
    PROPERTY(Record, conf.blk, "drive"),                                                                        \
    PROPERTY(Record, conf.backend_defaults, "backend_defaults", ::zova::OnOffAuto::ON_OFF_AUTO_AUTO),           \
    PROPERTY_AS(Record, conf.logical_block_size, "logical_block_size", ::zova::zdev_prop_blocksize),            \
    PROPERTY_AS(Record, conf.physical_block_size, "physical_block_size", ::zova::zdev_prop_blocksize),          \
    PROPERTY_AS(Record, conf.min_io_size, "min_io_size", ::zova::zdev_prop_size32, 0),                          \
    PROPERTY_AS(Record, conf.opt_io_size, "opt_io_size", ::zova::zdev_prop_size32, 0),                          \
    PROPERTY_AS(Record, conf.discard_granularity, "discard_granularity", ::zova::zdev_prop_size32, UINT32_MAX), \
    PROPERTY(Record, conf.wce, "write-cache", ::zova::OnOffAuto::ON_OFF_AUTO_AUTO),                             \
    PROPERTY(Record, conf.share_rw, "share-rw", false),                                                         \
    PROPERTY(Record, conf.account_invalid, "account-invalid", ::zova::OnOffAuto::ON_OFF_AUTO_AUTO),             \
    PROPERTY(Record, conf.account_failed, "account-failed", ::zova::OnOffAuto::ON_OFF_AUTO_AUTO)

#define BLOCK_ERROR_PROPERTIES(Record, conf)                                                                 \
    PROPERTY_AS(Record, conf.rerror, "rerror", ::zova::zdev_prop_blockdev_on_error,                          \
                ::zova::BlockdevOnError::BLOCKDEV_ON_ERROR_AUTO),                                            \
    PROPERTY_AS(Record, conf.werror, "werror", ::zova::zdev_prop_blockdev_on_error,                          \
                ::zova::BlockdevOnError::BLOCKDEV_ON_ERROR_AUTO)

#define BLOCK_GEOMETRY_PROPERTIES(Record, conf) \
    PROPERTY(Record, conf.cyls, "cyls", 0),     \
    PROPERTY(Record, conf.heads, "heads", 0),   \
    PROPERTY(Record, conf.secs, "secs", 0),     \
    PROPERTY(Record, conf.lcyls, "lcyls", 0),   \
    PROPERTY(Record, conf.lheads, "lheads", 0), \
    PROPERTY(Record, conf.lsecs, "lsecs", 0)
// clang-format on

/// Settles the block sizes (the backend's, else 512) and checks the I/O size hints against them.
bool blkconf_blocksizes(BlockConf* conf, Error** errp);
/// Takes the backend's permissions (write unless `readonly`; others may resize the node if `resizable`), and
/// applies the write cache, the error policies and the accounting choices.
bool blkconf_apply_backend_options(BlockConf* conf, bool readonly, bool resizable, Error** errp);
/// Fills the geometry, guessed from the medium when none was given, and checks it against the limits.
bool blkconf_geometry(BlockConf* conf, BiosAtaTranslation* ptrans, unsigned cyls_max, unsigned heads_max,
                      unsigned secs_max, Error** errp);

void hd_geometry_guess(BlockBackend* blk, uint32_t* pcyls, uint32_t* pheads, uint32_t* psecs,
                       BiosAtaTranslation* ptrans);
/// 0 with the geometry that the first usable entry of a PC partition table implies; -1 without one.
int hd_geometry_lchs_guess(BlockBackend* blk, uint32_t* pcyls, uint32_t* pheads, uint32_t* psecs);
BiosAtaTranslation hd_geometry_auto_translation(uint32_t cyls, uint32_t heads, uint32_t secs);

}  // namespace zova
