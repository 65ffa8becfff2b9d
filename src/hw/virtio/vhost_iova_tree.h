// The I/O addresses at which a vDPA device sees host buffers that are not guest memory: a tree of mappings
// from device address ranges to host ranges, and the search for a free range.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "machine/memory/iommu.h"

namespace zova {

/// One mapping; `size` is the length less one, so that a range may end at the top of the address space.
struct DMAMap {
    uint64_t iova = 0;
    uint64_t translated_addr = 0;
    uint64_t size = 0;
    IOMMUAccessFlags perm = IOMMU_NONE;
};

inline constexpr int IOVA_OK = 0;
inline constexpr int IOVA_ERR_INVALID = -1;
inline constexpr int IOVA_ERR_OVERLAP = -2;
inline constexpr int IOVA_ERR_NOMEM = -3;

/// Mappings by the first device address of each.
using IovaTree = std::map<uint64_t, DMAMap>;

struct VhostIOVATree {
    uint64_t iova_first = 0;
    uint64_t iova_last = 0;
    IovaTree iova_map;
};

std::unique_ptr<VhostIOVATree> vhost_iova_tree_new(uint64_t iova_first, uint64_t iova_last);
void vhost_iova_tree_delete(std::unique_ptr<VhostIOVATree> tree);
/// The mapping whose host range holds the whole of `map`'s.
const DMAMap* vhost_iova_tree_find_iova(const VhostIOVATree* tree, const DMAMap& map);
/// Chooses a free device range for `map`, inserts it and writes its address into `map->iova`.
int vhost_iova_tree_map_alloc(VhostIOVATree* tree, DMAMap* map);
void vhost_iova_tree_remove(VhostIOVATree* tree, const DMAMap& map);

}  // namespace zova
