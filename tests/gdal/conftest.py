# Fixtures of the GDAL driver tests: the plug-in loaded from the build tree,
# Orvex files written by the project's own encoder, and helpers to run the tools.
import json
import os
import shutil
import struct
import subprocess
from pathlib import Path

import numpy as np
import pytest

PLUGIN_DIR = os.environ.get("ORVEX_GDAL_PLUGIN_DIR", "")
ORVEX = os.environ.get("ORVEX_TOOL", "")
SAMPLES = Path(os.environ.get("ORVEX_SAMPLES", Path(__file__).resolve().parents[2] / "samples"))

# GDAL reads the driver path when its drivers are first registered, so it is
# set before osgeo is imported.
if PLUGIN_DIR:
    os.environ["GDAL_DRIVER_PATH"] = PLUGIN_DIR
os.environ.setdefault("GDAL_PAM_ENABLED", "YES")

from osgeo import gdal  # noqa: E402

gdal.UseExceptions()
gdal.AllRegister()


def tool_env(**extra):
    env = dict(os.environ)
    env["GDAL_DRIVER_PATH"] = PLUGIN_DIR
    env.update({k: str(v) for k, v in extra.items()})
    return env


def run(args, check=True, **env):
    """Runs a program; returns the completed process (text output)."""
    p = subprocess.run([str(a) for a in args], capture_output=True, text=True, env=tool_env(**env),
                       timeout=300)
    if check and p.returncode != 0:
        raise AssertionError(f"{args} failed ({p.returncode}):\n{p.stdout}\n{p.stderr}")
    return p


def orvex(*args, **kw):
    return run([ORVEX, *args], **kw)


def read_image(path):
    """All bands of an image as an int array (bands, rows, columns)."""
    ds = gdal.Open(str(path))
    a = ds.ReadAsArray()
    if a.ndim == 2:
        a = a[np.newaxis]
    return a.astype(np.int32)


def orvex_decode(src, out_dir, scale=0, region=None):
    """What `orvex decode` gives for a file at a scale, as an array."""
    name = f"{Path(src).stem}_s{scale}" + ("" if region is None else "_" + "_".join(map(str, region)))
    out = Path(out_dir) / f"{name}.tif"
    if not out.exists():
        args = [src, "-o", out, "--scale", str(scale), "-q"]
        if region is not None:
            args += ["--region", ",".join(map(str, region))]
        orvex("decode", *args)
    return read_image(out)


def orvex_info(path):
    return json.loads(orvex("info", "--json", path).stdout)


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


def be32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def metadata_block(records):
    """A metadata block: (key, type, dims, packed values) records between the
    start and end records."""
    out = bytearray(b"\xff\xd1" + struct.pack(">HH", 1, 0))

    def record(key, type_, dims, values, count):
        k = key.encode() + b"\0"
        out.extend(be32(len(key) + 12 + 4 * len(dims)) + k + be32(type_) + be32(count) + be32(len(dims)))
        for d in dims:
            out.extend(be32(d))
        out.extend(values)

    record("IMAGE::SOM", 2, [1], struct.pack(">H", 1), 1)
    for key, type_, dims, values, count in records:
        record(key, type_, dims, values, count)
    record("IMAGE::EOM", 2, [1], struct.pack(">H", 1), 1)
    out.extend(b"\xff\xd2")
    return bytes(out)


def replace_metadata(path, records):
    """Appends a new metadata block to a file and points the header at it.
    The old block stays in place, unused."""
    data = bytearray(Path(path).read_bytes())
    nlev = struct.unpack(">i", data[11:15])[0]
    at = 27 + 12 * nlev
    assert data[at:at + 2] == b"\xff\xd0"
    data[at + 2:at + 6] = be32(len(data))
    data.extend(metadata_block(records))
    Path(path).write_bytes(bytes(data))


@pytest.fixture(scope="session", autouse=True)
def driver():
    """The plug-in must load: a missing driver fails every test."""
    assert PLUGIN_DIR and Path(PLUGIN_DIR, "gdal_Orvex.so").exists(), \
        f"gdal_Orvex.so not found in ORVEX_GDAL_PLUGIN_DIR={PLUGIN_DIR!r}"
    drv = gdal.GetDriverByName("Orvex")
    assert drv is not None, "GDAL did not load the Orvex driver from " + PLUGIN_DIR
    assert ORVEX and Path(ORVEX).exists(), f"orvex tool not found at ORVEX_TOOL={ORVEX!r}"
    return drv


@pytest.fixture(scope="session")
def work(tmp_path_factory):
    return tmp_path_factory.mktemp("gdal")


@pytest.fixture(scope="session")
def earth(work):
    """RGB 1024 x 512, georeferenced in EPSG:32633, no-data 0,0,0 (one tile
    wide at level 1)."""
    tif = work / "earth_src.tif"
    run(["gdal_translate", "-q", "-a_srs", "EPSG:32633", "-a_ullr", "500000", "4100000", "602400",
         "4048800", SAMPLES / "earth_cmap.png", tif])
    out = work / "earth.orx"
    orvex("encode", tif, "-o", out, "--nodata", "0,0,0", "-q")
    return out


@pytest.fixture(scope="session")
def flower(work):
    """RGB 2268 x 1512: many tiles, 5 levels, not georeferenced."""
    out = work / "flower.orx"
    orvex("encode", SAMPLES / "flower.png", "-o", out, "-q")
    return out


@pytest.fixture(scope="session")
def flower_grey(work):
    """Grey 2268 x 1512 without dither, 3 levels, no-data 7."""
    out = work / "flower_grey.orx"
    orvex("encode", SAMPLES / "flower.png", "--grey", "--no-dither", "--levels", "3", "--nodata", "7",
          "-o", out, "-q")
    return out


@pytest.fixture(scope="session")
def palette(work):
    """A grey image whose metadata is a 4-entry lookup table."""
    src = work / "index_src.tif"
    mem = gdal.GetDriverByName("MEM").Create("", 300, 200, 1)
    idx = (np.arange(300)[np.newaxis, :] // 75 + np.zeros((200, 1), int)).astype(np.uint8)
    mem.GetRasterBand(1).WriteArray(idx)
    gdal.GetDriverByName("GTiff").CreateCopy(str(src), mem)
    out = work / "palette.orx"
    orvex("encode", src, "-o", out, "--ratio", "2", "-q")
    lut = bytes([0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255])
    replace_metadata(out, [("IMAGE::INPUT_LUT", 1, [3, 4], lut, 12)])
    return out
