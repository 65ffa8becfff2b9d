// The I/O addresses at which a vDPA device sees host buffers that are not guest memory: an IOVA tree over the
// device's address window, from which free ranges are handed out.

#pragma once

#include <cstdint>
#include <memory>

#include "base/util/iova_tree.h"
#include "machine/memory/iommu.h"

namespace zova {

/// One mapping, its perm an IOMMUAccessFlags value; `size` is the length less one.
using DMAMap = IovaMapping;

struct VhostIOVATree {
    uint64_t iova_first = 0;
    uint64_t iova_last = 0;
    std::unique_ptr<IovaTree> iova_map = iova_tree_new();
};

std::unique_ptr<VhostIOVATree> vhost_iova_tree_new(uint64_t iova_first, uint64_t iova_last);
void vhost_iova_tree_delete(std::unique_ptr<VhostIOVATree> tree);
/// The first mapping whose host range overlaps `map`'s.
const DMAMap* vhost_iova_tree_find_iova(const VhostIOVATree* tree, const DMAMap& map);
/// Chooses a free device range for `map`, inserts it and writes its address into `map->iova`: 0, or one of the
/// IOVA_TREE_ errors.
int vhost_iova_tree_map_alloc(VhostIOVATree* tree, DMAMap* map);
void vhost_iova_tree_remove(VhostIOVATree* tree, const DMAMap& map);

}  // namespace zova
