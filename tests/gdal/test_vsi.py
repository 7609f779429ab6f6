# GDAL's virtual file systems: files inside zip archives, in memory and behind
# HTTP range requests are read through the same stream source.
import json
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import numpy as np
import pytest

from conftest import gdal, orvex_decode

HERE = Path(__file__).resolve().parent


def test_vsizip_reads_levels_and_windows(flower, work):
    archive = work / "flower.zip"
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        z.write(flower, "inner/flower.orx")
    ds = gdal.Open(f"/vsizip/{archive}/inner/flower.orx")
    assert np.array_equal(ds.GetRasterBand(1).GetOverview(1).GetDataset().ReadAsArray(),
                          orvex_decode(flower, work, 2))
    assert np.array_equal(ds.ReadAsArray(1000, 600, 700, 500),
                          orvex_decode(flower, work, 0)[:, 600:1100, 1000:1700])


@pytest.fixture
def range_server(tmp_path, flower):
    root = tmp_path / "www"
    root.mkdir()
    shutil.copy(flower, root / "flower.orx")
    log = tmp_path / "requests.jsonl"
    log.touch()
    proc = subprocess.Popen([sys.executable, str(HERE / "range_server.py"), str(root), str(log), "120"],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        yield f"http://127.0.0.1:{port}", log
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def requests_in(log):
    return [json.loads(line) for line in log.read_text().splitlines()]


@pytest.mark.parametrize("readdir", ["EMPTY_DIR", "YES"])
def test_vsicurl_opens_and_reads_a_coarse_level_with_few_requests(range_server, flower, work, readdir):
    base, log = range_server
    options = {"GDAL_DISABLE_READDIR_ON_OPEN": readdir, "CPL_VSIL_CURL_NON_CACHED": None,
               "GDAL_HTTP_MAX_RETRY": "0"}
    for k, v in options.items():
        gdal.SetConfigOption(k, v)
    try:
        gdal.VSICurlClearCache()
        ds = gdal.Open(f"/vsicurl/{base}/flower.orx")
        opened = len(requests_in(log))
        coarsest = ds.GetRasterBand(1).GetOverview(ds.GetRasterBand(1).GetOverviewCount() - 1)
        pixels = coarsest.GetDataset().ReadAsArray()
        coarse = len(requests_in(log)) - opened
        window = ds.ReadAsArray(600, 400, 256, 256)
        windowed = len(requests_in(log)) - opened - coarse
        ds = None
    finally:
        for k in options:
            gdal.SetConfigOption(k, None)
    assert np.array_equal(pixels, orvex_decode(flower, work, 5))
    assert np.array_equal(window, orvex_decode(flower, work, 0)[:, 400:656, 600:856])
    served = sum(r["bytes"] for r in requests_in(log))
    print(f"\n/vsicurl/ with GDAL_DISABLE_READDIR_ON_OPEN={readdir}: open {opened} requests, "
          f"coarsest level +{coarse}, 256x256 window at full resolution +{windowed}; "
          f"{served} of {flower.stat().st_size} bytes served")
    # Opening reads the header and the metadata at the end; the coarsest
    # level lies in the next bytes. Without a directory listing, GDAL probes
    # for side files (and the driver for the world file) with HEAD requests.
    log_entries = requests_in(log)
    gets = [r for r in log_entries[:opened + coarse] if r["method"] == "GET"]
    probes = [r["path"] for r in log_entries[:opened + coarse] if r["method"] == "HEAD"]
    print("    data requests:", [r["range"] for r in gets], "probes:", probes)
    assert len(gets) <= 3
    assert len(probes) <= (1 if readdir == "EMPTY_DIR" else 10)
