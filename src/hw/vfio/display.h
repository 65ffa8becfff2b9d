// The display of an assigned function that scans out through the graphics-plane interface: a graphic console
// fed from dma-bufs or from a region of the device, the EDID that follows the console's window, and the RAM
// framebuffer shown while the function shows nothing. Main-loop thread, under the global lock.

#pragma once

#include <cstdint>

namespace zova {

struct Error;
struct VFIOPCIDevice;

/// At realize: gives the device a console when it has a display method. 0, or -1 with `errp` set.
int vfio_display_probe(VFIOPCIDevice* vdev, Error** errp);
/// At device reset: drops the dma-bufs of the scan-out.
void vfio_display_reset_state(VFIOPCIDevice* vdev);
/// Whether the display drives an EDID region.
bool vfio_display_has_edid(const VFIOPCIDevice* vdev);
/// At finalize: detaches the console and frees the display.
void vfio_display_release(VFIOPCIDevice* vdev);
/// Rewrites the EDID for a window of `prefx` by `prefy` (0: the device's xres and yres) and raises the link again
/// after a short while; with `enabled` false only takes the link down.
void vfio_display_edid_update(VFIOPCIDevice* vdev, bool enabled, uint32_t prefx, uint32_t prefy);

}  // namespace zova
