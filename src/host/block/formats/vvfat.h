// The virtual FAT driver's in-memory image: the growable arrays, the directory entries and the mappings from
// clusters to host files and directories, shared by the image builder and reader (vvfat.cpp) and the write
// path that commits the guest's changes to the host directory (vvfat_write.cpp).

#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <vector>

#include "base/async/co_lock.h"
#include "base/util/byte_order.h"
#include "host/block/core/block.h"

namespace zova {

struct BdrvChild;
struct ZovaIovec;

namespace vvfat {

constexpr int SECTOR = 512;
constexpr uint8_t ATTR_READ_ONLY = 0x01;
constexpr uint8_t ATTR_DIRECTORY = 0x10;
constexpr uint8_t ATTR_ARCHIVE = 0x20;
constexpr uint8_t ATTR_VOLUME = 0x28;
constexpr uint8_t ATTR_LONG_NAME = 0x0f;

enum VvfatMode : int { MODE_UNDEFINED = 0, MODE_NORMAL = 1, MODE_DIRECTORY = 4, MODE_DELETED = 8 };

/// A growable array of fixed-size items, zero-filled as it grows.
struct VvfatArray {
    std::vector<uint8_t> pointer;
    unsigned next = 0;
    unsigned item_size = 1;

    void init(unsigned size) {
        pointer.clear();
        next = 0;
        item_size = size;
    }
    uint8_t* get(unsigned index) {
        assert(index < next);
        return pointer.data() + size_t(index) * item_size;
    }
    void ensure_allocated(unsigned index) {
        if (pointer.size() < size_t(index + 1) * item_size) {
            pointer.resize(size_t(index + 1 + 31) * item_size, 0);
        }
    }
    uint8_t* get_next() {
        ensure_allocated(next);
        next++;
        return get(next - 1);
    }
};

/// A 32-byte directory entry.
struct FatDirEntry {
    uint8_t name[11];
    uint8_t attributes;
    uint8_t reserved[2];
    le16 ctime;
    le16 cdate;
    le16 adate;
    le16 begin_hi;
    le16 mtime;
    le16 mdate;
    le16 begin;
    le32 size;
};
static_assert(sizeof(FatDirEntry) == 32);

struct VvfatMapping {
    uint32_t begin = 0;
    uint32_t end = 0;
    unsigned dir_index = 0;
    int first_mapping_index = -1;
    struct {
        uint64_t file_offset = 0;
        int parent_mapping_index = -1;
        unsigned first_dir_index = 0;
    } info;
    std::string path;
    int mode = MODE_UNDEFINED;
    bool read_only = false;
};

// Bits of `used_clusters`.
constexpr uint8_t USED_DIRECTORY = 1;
constexpr uint8_t USED_FILE = 2;
constexpr uint8_t USED_ANY = 3;
constexpr uint8_t USED_ALLOCATED = 4;  ///< Written by the guest since the last commit.

enum VvfatAction : int { ACTION_RENAME = 0, ACTION_WRITEOUT = 1, ACTION_NEW_FILE = 2, ACTION_MKDIR = 3 };

/// One host operation that a consistent guest view asks for.
struct VvfatCommit {
    std::string path;  ///< The new host path; empty for write-outs.
    union {
        struct {
            uint32_t cluster;
        } rename;
        struct {
            int dir_index;
            uint32_t modified_offset;
        } writeout;
        struct {
            uint32_t first_cluster;
        } new_file;
        struct {
            uint32_t cluster;
        } mkdir;
    } param{};
    VvfatAction action = ACTION_RENAME;
};

struct VvfatState : DriverState {
    uint8_t first_sectors[64 * SECTOR] = {};
    uint32_t offset_to_bootsector = 0;
    uint32_t offset_to_fat = 0;
    uint32_t offset_to_root_dir = 0;
    int fat_type = 0;
    uint32_t sectors_per_fat = 0;
    uint32_t sectors_per_cluster = 16;
    uint32_t cluster_size = 0;
    uint32_t cluster_count = 0;
    uint32_t max_fat_value = 0;
    uint32_t last_cluster_of_root_directory = 0;
    uint16_t root_entries = 0;
    uint32_t sector_count = 0;
    uint32_t cyls = 0, heads = 0, secs = 0;
    VvfatArray fat;
    VvfatArray directory;
    std::vector<VvfatMapping> mapping;
    char volume_label[11] = {};
    std::vector<uint8_t> cluster_buffer;
    const uint8_t* cluster = nullptr;
    int64_t current_cluster = -1;
    VvfatMapping* current_mapping = nullptr;
    int current_fd = -1;
    std::string path;
    ZovaCoMutex lock;
    // Writing.
    BdrvChild* write_target = nullptr;  ///< The write target; null without "rw".
    std::string write_target_filename;
    std::vector<uint8_t> fat2;           ///< The guest's FAT, read back before every check.
    std::vector<uint8_t> used_clusters;  ///< One byte of USED_* bits per cluster.
    std::vector<VvfatCommit> commits;
    bool downcase_short_names = true;
    Error* migration_blocker = nullptr;

    FatDirEntry* entry(unsigned index) { return reinterpret_cast<FatDirEntry*>(directory.get(index)); }
};

inline VvfatState* vvfat_state(BlockNode* bs) { return driver_state<VvfatState>(bs); }

// Shared by the reader and the writer; the node's mutex is held.
void fat_set(VvfatState* s, unsigned cluster, uint32_t value);
void set_begin_of_direntry(FatDirEntry* entry, uint32_t begin);
uint8_t fat_chksum(const FatDirEntry* entry);
uint8_t to_valid_short_char(uint8_t c);
VvfatMapping* find_mapping_for_cluster(VvfatState* s, uint32_t cluster);
void vvfat_close_current_file(VvfatState* s);
int vvfat_read(BlockNode* bs, int64_t sector_num, uint8_t* buf, int nb_sectors);
/// Reads and writes of the write target, from the node's coroutine.
int vvfat_target_pread(VvfatState* s, int64_t offset, int64_t bytes, void* buf);
int vvfat_target_pwrite(VvfatState* s, int64_t offset, int64_t bytes, const void* buf);

/// The guest's write: refused, stored in the write target, and committed when the result is consistent.
int vvfat_co_pwritev(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags);

}  // namespace vvfat
}  // namespace zova
