"""The monitor's virtio queries, on a disk that Debian's driver is using."""

import pytest

from harness.channels import ZmpError
from harness.guests import LinuxVm, guest_image


def test_queries_show_devices_queues_and_chains(tmp_path):
    disk = tmp_path / "disk.img"
    disk.write_bytes(bytes(1 << 20))
    image = guest_image(modules=["virtio_pci", "virtio_blk"])
    options = f"-M virt -cpu cortex-a57 -m 512M -nic none -blockdev driver=file,filename={disk},node-name=d0 " \
              "-device virtio-blk-pci,drive=d0,id=disk0"
    with LinuxVm(options, image=image) as vm:
        devices = vm.zmp("x-query-virtio")
        assert [d["name"] for d in devices] == ["virtio-blk"]
        path = devices[0]["path"]
        status = vm.zmp("x-query-virtio-status", path=path)
        assert status["device-id"] == 2 and status["device-endian"] == "little"
        assert status["status"]["statuses"] == [
            "VIRTIO_CONFIG_S_ACKNOWLEDGE: Valid virtio device found",
            "VIRTIO_CONFIG_S_DRIVER: Guest OS compatible with device",
            "VIRTIO_CONFIG_S_FEATURES_OK: Feature negotiation complete",
            "VIRTIO_CONFIG_S_DRIVER_OK: Driver setup and ready",
        ]
        assert "VIRTIO_F_VERSION_1: Device compliant for v1 spec (legacy)" in status["guest-features"]["transports"]
        assert "VIRTIO_BLK_F_FLUSH: Flush command supported" in status["host-features"]["dev-features"]
        assert "vhost-dev" not in status

        queue = vm.zmp("x-query-virtio-queue-status", path=path, queue=0)
        assert queue["vring-num"] == 256 and queue["vring-desc"] != 0
        assert queue["used-idx"] == queue["last-avail-idx"] > 0
        # The chain the driver made available first; its descriptors may have been reused since.
        element = vm.zmp("x-query-virtio-queue-element", path=path, queue=0, index=0)
        assert element["name"] == "virtio-blk" and element["descs"] and element["index"] < 256
        assert element["avail"]["idx"] == queue["last-avail-idx"]

        for command, arguments, message in [
            ("x-query-virtio-status", {"path": "/machine/nothing"}, "Path /machine/nothing is not a VirtIODevice"),
            ("x-query-virtio-queue-status", {"path": path, "queue": 1}, "Invalid virtqueue number 1"),
            ("x-query-virtio-vhost-queue-status", {"path": path, "queue": 0},
             "Error: vhost device has not started yet"),
        ]:
            with pytest.raises(ZmpError, match=message):
                vm.zmp(command, arguments)

        text = vm.zmp("human-monitor-command", command_line="info virtio")
        assert text == f"{path} [virtio-blk]\r\n" or text == f"{path} [virtio-blk]\n"
        text = vm.zmp("human-monitor-command", command_line=f"info virtio-queue-status {path} 0")
        assert "  device_name:          virtio-blk" in text and "    num:          256" in text
        text = vm.zmp("human-monitor-command", command_line="info virtio-status /machine/nothing")
        assert text.startswith("Error: Path /machine/nothing is not a VirtIODevice")
