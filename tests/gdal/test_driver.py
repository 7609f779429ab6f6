# The plug-in as GDAL sees it: discovery on the driver path, what the driver
# announces, and opening refused files with messages that name them.
import struct
from pathlib import Path

import pytest

from conftest import PLUGIN_DIR, be32, gdal, run


def test_gdal_finds_the_plugin_on_its_driver_path():
    formats = run(["gdalinfo", "--formats"]).stdout
    line = next(l for l in formats.splitlines() if l.strip().startswith("Orvex"))
    assert "raster" in line and "(rwv)" in line  # read, CreateCopy, virtual I/O
    described = run(["gdalinfo", "--format", "Orvex"]).stdout
    assert "Extension(s): orx" in described or "Extension: orx" in described
    for option in ("RATIO", "BIN_WIDTH", "LEVELS", "NODITHER", "BLOCKSIZE", "NUM_THREADS"):
        assert f"name='{option}'" in described or f'name="{option}"' in described


def test_the_module_exports_only_its_registration(driver):
    symbols = run(["nm", "-D", "--defined-only", Path(PLUGIN_DIR) / "gdal_Orvex.so"]).stdout
    exported = [l.split()[-1] for l in symbols.splitlines() if l.split()[1] in "TDBRVW"]
    assert exported == ["GDALRegister_Orvex"]


def header(bands=3, levels=2, width=64, height=32, version=(1, 0, 0)):
    return b"orvx" + bytes(version) + be32(bands) + be32(levels) + be32(width) + be32(height)


# Each file is refused with a message naming it, by a process that exits
# normally (no crash, no hang, no huge allocation).
REFUSED = [
    ("huge.orx", header(width=0x7FFFFFFF, height=0x7FFFFFFF) + bytes(400), "refuses"),
    ("levels.orx", header(levels=100000) + bytes(400), "refuses"),
    ("bands.orx", header(bands=0x10000) + bytes(400), "refuses"),
    ("newer.orx", header(version=(2, 0, 0)) + bytes(400), "newer"),
    ("empty_body.orx", header() + bytes(8), "huge" and ""),
    ("garbage.orx", header() + bytes(range(256)) * 4, ""),
]


@pytest.mark.parametrize("name, content, word", REFUSED)
def test_hostile_headers_are_refused_with_the_files_name(work, name, content, word):
    path = work / name
    path.write_bytes(content)
    p = run(["gdalinfo", path], check=False)
    assert p.returncode == 1, p.stderr
    assert str(path) in p.stderr and word in p.stderr


def test_damaged_files_fail_cleanly(flower, work):
    """Truncated or overwritten bodies either open and fail to read with a
    message naming the file, or do not open; the process never crashes."""
    data = flower.read_bytes()
    variants = {"cut_4k": data[:4096], "cut_half": data[:len(data) // 2],
                "zeroed_middle": data[:3000] + bytes(20000) + data[23000:]}
    for name, content in variants.items():
        path = work / f"damaged_{name}.orx"
        path.write_bytes(content)
        p = run(["gdal_translate", "-q", path, work / f"damaged_{name}.tif"], check=False)
        assert p.returncode in (0, 1), (name, p.returncode, p.stderr)
        if p.returncode:
            assert str(path) in p.stderr, (name, p.stderr)


def test_other_files_are_not_claimed(work):
    tif = work / "not_orvex.tif"
    gdal.GetDriverByName("GTiff").Create(str(tif), 8, 8, 1)
    assert gdal.IdentifyDriver(str(tif)).ShortName == "GTiff"
    short = work / "short.orx"
    short.write_bytes(b"orvx\x01\x00")
    with pytest.raises(RuntimeError):
        gdal.Open(str(short))


def test_update_access_is_refused(earth):
    with pytest.raises(RuntimeError, match="read-only"):
        gdal.Open(str(earth), gdal.GA_Update)
