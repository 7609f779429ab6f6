# Writing through the driver: gdal_translate -of Orvex carries georeference,
# EPSG code and no-data, honours the creation options, reaches the encoder's
# quality, and leaves nothing behind when it fails.
import numpy as np
import pytest

from conftest import SAMPLES, gdal, orvex, orvex_decode, orvex_info, psnr, read_image, run


@pytest.fixture(scope="session")
def geotiff(work):
    """flower.png as a GeoTIFF in EPSG:3857 with no-data 255."""
    out = work / "flower_geo.tif"
    run(["gdal_translate", "-q", "-a_srs", "EPSG:3857", "-a_ullr", "1000", "9000", "5536", "5976",
         "-a_nodata", "255", SAMPLES / "flower.png", out])
    return out


def test_translate_writes_a_file_orvex_decodes_at_the_encoders_quality(geotiff, work):
    by_gdal = work / "by_gdal.orx"
    by_tool = work / "by_tool.orx"
    run(["gdal_translate", "-q", "-of", "Orvex", "-co", "RATIO=30", geotiff, by_gdal])
    orvex("encode", SAMPLES / "flower.png", "-o", by_tool, "--ratio", "30", "-q")

    source = read_image(SAMPLES / "flower.png")
    decoded = orvex_decode(by_gdal, work)
    assert decoded.shape == source.shape
    assert psnr(decoded, source) >= psnr(orvex_decode(by_tool, work), source) - 0.05
    assert by_gdal.stat().st_size == pytest.approx(source.size / 30, rel=0.05)

    facts = orvex_info(by_gdal)
    assert facts["georeferenced"]
    g = facts["georeference"]
    assert (g["ulX"], g["ulY"], g["resX"], g["resY"]) == pytest.approx((1001, 8999, 2, 2))
    assert facts["noData"] == [255, 255, 255]
    keys = {e["key"]: e["values"][0] for e in facts["metadata"]}
    assert keys["GEO::ProjectedCSTypeGeoKey"] == [3857]
    assert keys["IMAGE::INPUT_FORMAT"] == ["GTiff"]

    ds = gdal.Open(str(by_gdal))
    assert ds.GetGeoTransform() == pytest.approx((1000, 2, 0, 9000, 0, -2))
    assert ds.GetSpatialRef().GetAuthorityCode(None) == "3857"
    assert ds.GetRasterBand(1).GetNoDataValue() == 255


@pytest.mark.parametrize("options, check", [
    (["LEVELS=2", "NODITHER=YES"], lambda f: f["levels"] == 2 and not f["dither"]),
    (["BIN_WIDTH=4", "BLOCKSIZE=64"], lambda f: f["dither"] and f["levels"] == 5),
    (["RATIO=80", "NUM_THREADS=2"], lambda f: f["levels"] == 5),
])
def test_creation_options_reach_the_file(work, options, check):
    out = work / ("opts_" + "_".join(o.replace("=", "") for o in options) + ".orx")
    run(["gdal_translate", "-q", "-of", "Orvex", *sum((["-co", o] for o in options), []),
         SAMPLES / "flower.png", out])
    assert check(orvex_info(out))
    assert psnr(orvex_decode(out, work), read_image(SAMPLES / "flower.png")) > 25


def test_vsimem_round_trip_grey_and_cmyk():
    rng = np.random.default_rng(5)
    smooth = (np.add.outer(np.arange(300), np.arange(400)) % 256).astype(np.uint8)
    for bands, interps in [(1, [gdal.GCI_GrayIndex]),
                           (4, [gdal.GCI_CyanBand, gdal.GCI_MagentaBand, gdal.GCI_YellowBand,
                                gdal.GCI_BlackBand])]:
        mem = gdal.GetDriverByName("MEM").Create("", 400, 300, bands)
        planes = []
        for b in range(bands):
            plane = np.roll(smooth, 37 * b, axis=1) // (b + 1) + rng.integers(0, 3, smooth.shape).astype(np.uint8)
            mem.GetRasterBand(b + 1).WriteArray(plane)
            mem.GetRasterBand(b + 1).SetColorInterpretation(interps[b])
            planes.append(plane)
        path = f"/vsimem/round_{bands}.orx"
        gdal.GetDriverByName("Orvex").CreateCopy(path, mem, options=["RATIO=4"])
        ds = gdal.Open(path)
        assert ds.RasterCount == bands
        assert [ds.GetRasterBand(b + 1).GetColorInterpretation() for b in range(bands)] == interps
        back = ds.ReadAsArray().reshape(bands, 300, 400)
        assert psnr(back, np.stack(planes)) > 35, bands
        ds = None
        gdal.Unlink(path)


def test_refusals_leave_nothing_behind(work):
    src = gdal.GetDriverByName("MEM").Create("", 64, 64, 1)
    ct = gdal.ColorTable()
    ct.SetColorEntry(0, (1, 2, 3, 255))
    src.GetRasterBand(1).SetColorTable(ct)
    two = gdal.GetDriverByName("MEM").Create("", 64, 64, 2)
    plain = gdal.GetDriverByName("MEM").Create("", 64, 64, 3)
    cases = [
        (src, [], "palette"),
        (two, [], "bands"),
        (plain, ["RATIO=10", "BIN_WIDTH=2"], "exclude"),
        (plain, ["LEVELS=40"], "LEVELS"),
    ]
    drv = gdal.GetDriverByName("Orvex")
    for i, (source, options, word) in enumerate(cases):
        out = work / f"refused_{i}.orx"
        with pytest.raises(RuntimeError, match=word):
            drv.CreateCopy(str(out), source, options=options)
        assert not out.exists()
        assert not list(work.glob(f"refused_{i}.orx*"))


def test_interrupting_the_copy_writes_nothing(work):
    out = work / "interrupted.orx"
    calls = []

    def stop_midway(fraction, message, data):
        calls.append(fraction)
        return 0 if fraction > 0.3 else 1

    with pytest.raises(RuntimeError):
        gdal.Translate(str(out), str(SAMPLES / "flower.png"), format="Orvex", callback=stop_midway)
    assert calls and max(calls) <= 1.0
    assert not list(work.glob("interrupted.orx*"))


def test_progress_reaches_completion(work):
    seen = []
    gdal.Translate(str(work / "progress.orx"), str(SAMPLES / "earth_cmap.png"), format="Orvex",
                   callback=lambda f, m, d: seen.append(f) or 1)
    assert seen == sorted(seen) and seen[-1] == 1.0 and len(seen) > 3
