// The device address allocator for host buffers of vDPA devices.

#include "hw/virtio/vhost_iova_tree.h"

#include <algorithm>

#include "base/util/host_memory.h"

namespace zova {

std::unique_ptr<VhostIOVATree> vhost_iova_tree_new(uint64_t iova_first, uint64_t iova_last) {
    auto tree = std::make_unique<VhostIOVATree>();
    // Some devices refuse address 0.
    tree->iova_first = std::max<uint64_t>(iova_first, zova_real_host_page_size());
    tree->iova_last = iova_last;
    return tree;
}

void vhost_iova_tree_delete(std::unique_ptr<VhostIOVATree> tree) { tree.reset(); }

const DMAMap* vhost_iova_tree_find_iova(const VhostIOVATree* tree, const DMAMap& map) {
    for (const auto& [iova, m] : tree->iova_map) {
        if (m.translated_addr <= map.translated_addr && map.translated_addr + map.size <= m.translated_addr + m.size) {
            return &m;
        }
    }
    return nullptr;
}

int vhost_iova_tree_map_alloc(VhostIOVATree* tree, DMAMap* map) {
    if (map->translated_addr + map->size < map->translated_addr || map->perm == IOMMU_NONE) {
        return IOVA_ERR_INVALID;
    }
    // The lowest hole of size + 1 bytes between the existing ranges.
    uint64_t candidate = tree->iova_first;
    for (const auto& [iova, m] : tree->iova_map) {
        if (iova > candidate && iova - candidate > map->size) {
            break;
        }
        if (m.iova + m.size >= candidate) {
            if (m.iova + m.size == UINT64_MAX) {
                return IOVA_ERR_NOMEM;
            }
            candidate = m.iova + m.size + 1;
        }
    }
    if (candidate + map->size < candidate || candidate + map->size > tree->iova_last) {
        return IOVA_ERR_NOMEM;
    }
    map->iova = candidate;
    tree->iova_map.emplace(candidate, *map);
    return IOVA_OK;
}

void vhost_iova_tree_remove(VhostIOVATree* tree, const DMAMap& map) {
    // Every mapping that overlaps the range goes.
    for (auto it = tree->iova_map.begin(); it != tree->iova_map.end();) {
        const DMAMap& m = it->second;
        if (m.iova <= map.iova + map.size && map.iova <= m.iova + m.size) {
            it = tree->iova_map.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace zova
