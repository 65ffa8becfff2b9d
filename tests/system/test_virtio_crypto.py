"""The virtio crypto device under Debian's own driver: the kernel registers the device's AES-CBC, passes its
self-test, and a small program runs a published vector through the kernel's crypto sockets with the device's
driver; and the configurations that cannot work are refused."""

import shutil
import subprocess
from pathlib import Path

import pytest

from harness.guests import LinuxVm, guest_image
from harness.vm import run_zova

SOURCE = Path(__file__).parent / "crypto" / "alg_cipher.c"


@pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")
def test_guest_kernel_ciphers_through_the_device(tmp_path):
    program = tmp_path / "alg-cipher"
    subprocess.run(["aarch64-linux-gnu-gcc", "-O2", "-static", "-o", program, SOURCE], check=True)
    image = guest_image(modules=["virtio_pci", "virtio_crypto", "algif_skcipher"],
                        files={"/bin/alg-cipher": program})
    with LinuxVm("-M virt -cpu cortex-a57 -m 512M -object cryptodev-backend-builtin,id=c0 "
                 "-device virtio-crypto-pci,cryptodev=c0", image=image) as vm:
        drivers = vm.run("grep -A6 virtio_crypto_aes_cbc /proc/crypto")
        assert "selftest     : passed" in drivers
        assert vm.run("cat /sys/bus/virtio/drivers/virtio_crypto/virtio*/device") == "0x0014"
        # NIST's AES-128-CBC vector, by the device's driver by name.
        assert vm.run("alg-cipher virtio_crypto_aes_cbc").splitlines() == ["7649abac8119b246cee98e9b12e9197d",
                                                                         "roundtrip ok"]
        assert "Accelerator device is ready" in vm.run("dmesg")


@pytest.mark.parametrize("options, message", [
    ("-device virtio-crypto-pci", "'cryptodev' parameter expects a valid object"),
    ("-object cryptodev-backend-builtin,id=c0 -device virtio-crypto-pci,cryptodev=c0 "
     "-device virtio-crypto-pci,cryptodev=c0", "can't use already used cryptodev backend: c0"),
    ("-object cryptodev-backend-builtin,id=c0,queues=2", "Only support one queue in cryptdov-builtin backend"),
    ("-object cryptodev-backend-builtin,id=c0,queues=0", "Property 'cryptodev-backend-builtin.queues' doesn't take value '0'"),
    ("-object cryptodev-vhost-user,id=c0", "Parameter 'chardev' is missing"),
    ("-object cryptodev-vhost-user,id=c0,chardev=nothere", "Device 'nothere' not found"),
    ("-chardev socket,id=s0,path={socket},server=on,wait=off -object cryptodev-vhost-user,id=c0,chardev=s0,queues=64",
     "Property 'cryptodev-vhost-user.queues' doesn't take value '64'"),
])
def test_refused_configurations(tmp_path, options, message):
    options = options.format(socket=tmp_path / "socket")
    result = run_zova(f"-M virt -display none -nodefaults -S {options}")
    assert result.returncode != 0
    assert message in result.stderr


def test_queues_stay_as_the_back_end_was_made(launch, tmp_path):
    vm = launch(f"-M virt -display none -nodefaults -S -chardev socket,id=s0,path={tmp_path / 'socket'},server=on,"
                "wait=off -object cryptodev-vhost-user,id=c0,chardev=s0,queues=2")
    for value in (5, 64, 1000):
        with pytest.raises(Exception, match="cannot be changed|doesn't take value"):
            vm.zmp("zom-set", path="/objects/c0", property="queues", value=value)
    assert vm.zmp("zom-get", path="/objects/c0", property="queues") == 2


def test_used_back_end_cannot_be_deleted(launch):
    vm = launch("-M virt -display none -nodefaults -S -object cryptodev-backend-builtin,id=c0 "
                "-device virtio-crypto-pci,cryptodev=c0,id=dev")
    with pytest.raises(Exception, match="cannot be deleted|can't be deleted|in use"):
        vm.zmp("object-del", id="c0")
