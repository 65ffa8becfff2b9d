"""How the virt board describes its TPM in ACPI: the TPM0 device and the TPM2 table with its log area."""

import struct
import subprocess
import sys
from pathlib import Path

from harness.tpm_peer import TpmPeer

sys.path.insert(0, str(Path(__file__).resolve().parent))
import test_acpi  # noqa: E402
from test_acpi import disassemble, read_tables  # noqa: E402

# The tables' tests need what those of the ACPI tables need.
pytestmark = test_acpi.pytestmark

PLATFORM_BUS = 0x0C00_0000


def test_tpm2_table_and_device(tmp_path):
    with TpmPeer(tmp_path / "tpm.sock") as peer:
        loaded = {}
        tables = read_tables(peer.chardev(), "-tpmdev emulator,id=tpm0,chardev=chrtpm",
                             "-device tpm-tis-device,tpmdev=tpm0", check=lambda _, files: loaded.update(files))
    texts = disassemble(tmp_path, {"TPM2": tables["TPM2"], "DSDT": tables["DSDT"]})
    tpm2 = tables["TPM2"]
    assert tpm2[8] == 4  # revision
    # Client platform, no control area for the TIS interface, start method 6, log area of 64 KiB.
    assert struct.unpack_from("<HHQI", tpm2, 36) == (0, 0, 0, 6)
    assert tpm2[52:64] == bytes(12)
    minimum, start = struct.unpack_from("<IQ", tpm2, 64)
    assert minimum == 0x10000
    log_address, log = loaded["etc/tpm/log"]
    assert start == log_address and len(log) == 0x10000
    assert "Start Method : 06" in texts["TPM2"]
    dsdt = texts["DSDT"]
    assert 'Device (TPM0)' in dsdt and '"MSFT0101"' in dsdt and '"TPM 2.0 Device"' in dsdt
    assert f"0x{PLATFORM_BUS:08X},         // Address Base" in dsdt
    assert "0x00005000,         // Address Length" in dsdt
    path = tmp_path / "dsdt.dat"
    result = subprocess.run(["acpiexec", "-b", "Evaluate \\_SB.TPM0._CRS", path], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0 and "AE_" not in (result.stdout + result.stderr).replace("AE_OK", "")


def test_no_tpm2_table_without_a_tpm():
    tables = read_tables()
    assert "TPM2" not in tables
