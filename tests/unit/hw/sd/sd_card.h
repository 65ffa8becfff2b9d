// What the SD controller tests share: a card image whose sectors tell themselves apart, and a card over an image
// plugged into a controller.

#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/util/error.h"
#include "host/block/core/block_prop.h"
#include "machine/device/device.h"
#include "machine/device/properties.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {

/// Writes 64 sectors to `path`, every byte of sector i being i.
inline void sd_image_fill(const std::string& path) {
    std::ofstream file(path, std::ios::binary);
    for (int i = 0; i < 64; i++) {
        file << std::string(512, char(i));
    }
}

/// Plugs a card over a raw drive of `path` into the "sd-bus" of `host` and returns it; `spi` is its property.
inline Device* sd_card_insert(Device* host, const std::string& path, bool spi = false) {
    Device* card = zdev_new("sd-card");
    zdev_prop_set_drive(card, "drive", raw_drive(path));
    if (spi) {
        zdev_prop_set_bit(card, "spi", true);
    }
    EXPECT_TRUE(zdev_realize_and_unref(card, zdev_get_child_bus(host, "sd-bus"), &error_abort));
    return card;
}

}  // namespace zova
