// The device address allocator for host buffers of vDPA devices.

#include "hw/virtio/vhost_iova_tree.h"

#include <algorithm>

#include "base/util/host_memory.h"

namespace zova {

// Keeps one address window and a tree of mappings inside it, so that host buffers can be given
// device addresses and found again by host address.
std::unique_ptr<VhostIOVATree> vhost_iova_tree_new(uint64_t iova_first, uint64_t iova_last) {
    auto tree = std::make_unique<VhostIOVATree>();
    // Some devices refuse address 0.
    tree->iova_first = std::max<uint64_t>(iova_first, zova_real_host_page_size());
    tree->iova_last = iova_last;
    return tree;
}

void vhost_iova_tree_delete(std::unique_ptr<VhostIOVATree> tree) {
    iova_tree_destroy_all(std::move(tree->iova_map));
    tree.reset();
}

const DMAMap* vhost_iova_tree_find_iova(const VhostIOVATree* tree, const DMAMap& map) {
    return iova_tree_find_by_host_address(tree->iova_map.get(), map);
}

int vhost_iova_tree_map_alloc(VhostIOVATree* tree, DMAMap* map) {
    // Since size is the length less one, a buffer ending at the very top of the address space
    // passes: 0xfffffffffffff000 with size 0xfff does not wrap, with size 0x1000 it does.
    if (map->translated_addr + map->size < map->translated_addr || map->perm == IOMMU_NONE) {
        return IOVA_TREE_BAD_RANGE;
    }
    return iova_tree_alloc_range(tree->iova_map.get(), map, tree->iova_first, tree->iova_last);
}

void vhost_iova_tree_remove(VhostIOVATree* tree, const DMAMap& map) {
    iova_tree_remove_range(tree->iova_map.get(), map);
}

}  // namespace zova
