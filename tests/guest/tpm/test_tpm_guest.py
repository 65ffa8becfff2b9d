"""A bare-metal guest sends TPM2_GetRandom through the TPM interface of the virt board and gets the answer of the
tests' own software TPM."""

import shutil

import pytest

from harness.guests import build_guest, run_guest
from harness.tpm_peer import TpmPeer, random_bytes

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")


def test_get_random_from_a_guest(tmp_path):
    program = build_guest(tmp_path, "tpm/tis.c")
    with TpmPeer(tmp_path / "tpm.sock") as peer:
        output = run_guest(program, "-M virt -cpu cortex-a57 -m 128M -nodefaults", peer.chardev(),
                           "-tpmdev emulator,id=tpm0,chardev=chrtpm", "-device tpm-tis-device,tpmdev=tpm0")
    assert f"random: {random_bytes(16).hex(' ')}\n" in output
