# Reading through the driver: what gdalinfo reports, and pixels equal to what
# `orvex decode` gives at every level, for windows and through every read path.
import json
import threading

import numpy as np
import pytest

from conftest import gdal, orvex_decode, orvex_info, read_image, run


def gdalinfo_json(path, *extra):
    return json.loads(run(["gdalinfo", "-json", "-mdd", "all", *extra, path]).stdout)


@pytest.mark.parametrize("name", ["earth", "flower", "flower_grey"])
def test_gdalinfo_reports_the_file_as_it_is(name, request):
    path = request.getfixturevalue(name)
    facts = orvex_info(path)
    info = gdalinfo_json(path)

    assert info["driverShortName"] == "Orvex"
    assert info["size"] == [facts["width"], facts["height"]]
    assert len(info["bands"]) == facts["bands"]
    expected_interp = {1: ["Gray"], 3: ["Red", "Green", "Blue"]}[facts["bands"]]
    assert [b["colorInterpretation"] for b in info["bands"]] == expected_interp
    levels = [[lv["width"], lv["height"]] for lv in facts["resolutionLevels"] if lv["scale"] > 0]
    for band in info["bands"]:
        assert [ov["size"] for ov in band.get("overviews", [])] == levels
        assert band["block"] == [min(512, facts["width"]), min(512, facts["height"])]
        if facts.get("noData"):
            assert band["noDataValue"] == facts["noData"][band["band"] - 1]
        else:
            assert "noDataValue" not in band

    if facts["georeferenced"]:
        g = facts["georeference"]
        assert info["geoTransform"] == pytest.approx(
            [g["ulX"] - g["resX"] / 2, g["resX"], 0, g["ulY"] + g["resY"] / 2, 0, -g["resY"]])
    else:
        assert "geoTransform" not in info

    # Every metadata element, under its key with "::" written "_".
    md = info["metadata"][""]
    assert sorted(md) == sorted(e["key"].replace("::", "_") for e in facts["metadata"])
    for e in facts["metadata"]:
        if e["width"] == 1 and e["height"] == 1 and e["type"] not in (6, 7):
            assert md[e["key"].replace("::", "_")] == str(e["values"][0][0])
    structure = info["metadata"]["IMAGE_STRUCTURE"]
    assert structure["LEVELS"] == str(facts["levels"])
    assert structure["DITHER"] == ("YES" if facts["dither"] else "NO")
    assert structure["COMPRESSION"] == "WAVELET"


def test_spatial_reference_comes_from_the_epsg_key(earth):
    ds = gdal.Open(str(earth))
    srs = ds.GetSpatialRef()
    assert srs is not None and srs.GetAuthorityCode(None) == "32633"
    assert ds.GetGeoTransform() == pytest.approx((500000, 100, 0, 4100000, 0, -100))
    # Overviews keep the extent with coarser pixels.
    ov = ds.GetRasterBand(1).GetOverview(0)
    assert ov.XSize == 512


@pytest.mark.parametrize("name", ["earth", "flower", "flower_grey"])
def test_every_level_equals_orvex_decode(name, request, work):
    path = request.getfixturevalue(name)
    levels = orvex_info(path)["levels"]
    full = work / f"{name}_full.tif"
    run(["gdal_translate", "-q", path, full])
    assert np.array_equal(read_image(full), orvex_decode(path, work, 0))
    for k in range(1, levels + 1):
        out = work / f"{name}_ovr{k}.tif"
        run(["gdal_translate", "-q", "-ovr", str(k - 1), path, out])
        assert np.array_equal(read_image(out), orvex_decode(path, work, k)), f"level {k}"


def test_reduced_outsize_decodes_the_matching_level(flower, work):
    out = work / "flower_quarter.tif"
    run(["gdal_translate", "-q", "-outsize", "25%", "25%", flower, out])
    assert np.array_equal(read_image(out), orvex_decode(flower, work, 2))


# Windows inside one tile, across tile borders, along the image's edges, and
# a single pixel; flower is 2268 x 1512 in 512 x 512 tiles.
WINDOWS = [(10, 20, 100, 50), (500, 500, 30, 30), (0, 0, 2268, 1512), (1000, 300, 1268, 1212),
           (2267, 1511, 1, 1), (0, 1400, 2268, 112), (511, 0, 2, 1512)]


@pytest.mark.parametrize("window", WINDOWS)
def test_srcwin_equals_the_same_region(flower, work, window):
    x, y, w, h = window
    out = work / f"flower_win_{x}_{y}_{w}_{h}.tif"
    run(["gdal_translate", "-q", "-srcwin", *map(str, window), flower, out])
    assert np.array_equal(read_image(out), orvex_decode(flower, work, 0)[:, y:y + h, x:x + w])


def test_block_reads_threads_and_buffer_layouts_agree(flower, work):
    """Tile-by-tile band reads, whole-window reads with 1 and 4 workers, and
    reads into a band-sequential float buffer all give the same pixels."""
    reference = orvex_decode(flower, work, 0)
    ds = gdal.Open(str(flower))
    band = ds.GetRasterBand(2)
    bx, by = band.GetBlockSize()
    for yb in range(0, ds.RasterYSize, by):
        for xb in range(0, ds.RasterXSize, bx):
            w, h = min(bx, ds.RasterXSize - xb), min(by, ds.RasterYSize - yb)
            tile = band.ReadAsArray(xb, yb, w, h)
            assert np.array_equal(tile, reference[1, yb:yb + h, xb:xb + w]), (xb, yb)
    for threads in ("1", "4", "ALL_CPUS"):
        gdal.SetConfigOption("GDAL_NUM_THREADS", threads)
        try:
            fresh = gdal.Open(str(flower))
            assert np.array_equal(fresh.ReadAsArray(), reference), threads
            part = fresh.ReadAsArray(300, 700, 1500, 700, buf_type=gdal.GDT_Float32, band_list=[3, 1])
            assert np.array_equal(part, reference[[2, 0], 700:1400, 300:1800].astype(np.float32))
        finally:
            gdal.SetConfigOption("GDAL_NUM_THREADS", None)


def test_separate_datasets_of_one_file_read_from_threads(flower, work):
    reference = orvex_decode(flower, work, 1)
    results, errors = {}, []

    def read(i):
        try:
            ds = gdal.Open(str(flower))
            results[i] = ds.GetRasterBand(1).GetOverview(0).GetDataset().ReadAsArray()
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=read, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for i in range(4):
        assert np.array_equal(results[i], reference)


def test_palette_file_has_its_colour_table_and_no_reduced_levels(palette, work):
    ds = gdal.Open(str(palette))
    band = ds.GetRasterBand(1)
    assert band.GetColorInterpretation() == gdal.GCI_PaletteIndex
    ct = band.GetColorTable()
    assert [ct.GetColorEntry(i) for i in range(ct.GetCount())] == [
        (0, 0, 0, 255), (255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255)]
    assert band.GetOverviewCount() == 0
    assert np.array_equal(band.ReadAsArray()[np.newaxis], orvex_decode(palette, work, 0))


def test_external_overviews_win_over_the_levels(earth, work):
    copy = work / "earth_ovr.orx"
    copy.write_bytes(earth.read_bytes())
    assert gdal.Open(str(copy)).GetRasterBand(1).GetOverviewCount() == 3
    run(["gdaladdo", "-q", "-ro", copy, "2", "4"])
    ds = gdal.Open(str(copy))
    assert ds.GetRasterBand(1).GetOverviewCount() == 2
    assert str(copy) + ".ovr" in ds.GetFileList()


def test_pam_keeps_only_what_the_user_set(earth, work):
    copy = work / "earth_pam.orx"
    copy.write_bytes(earth.read_bytes())
    ds = gdal.Open(str(copy))
    ds.SetMetadataItem("IMAGE_INPUT_NAME", "renamed")
    ds.SetMetadataItem("NOTE", "from the user")
    ds = None
    aux = (work / "earth_pam.orx.aux.xml").read_text()
    assert "NOTE" in aux and "renamed" in aux
    assert "IMAGE_WIDTH" not in aux and "COMPRESSION" not in aux
    md = gdal.Open(str(copy)).GetMetadata()
    assert md["NOTE"] == "from the user"
    assert md["IMAGE_INPUT_NAME"] == "renamed"  # the user's value wins
    assert md["IMAGE_WIDTH"] == "1024"


def test_files_beside_the_image_are_listed(flower, work):
    """The georeference comes from the OXW world file when the metadata has
    none; the world file belongs to the dataset's files."""
    copy = work / "flower_world.orx"
    copy.write_bytes(flower.read_bytes())
    (work / "flower_world.OXW").write_text("2.0\n0.0\n0.0\n-2.0\n500000.0\n4000000.0\n")
    ds = gdal.Open(str(copy))
    assert ds.GetGeoTransform() == pytest.approx((499999, 2, 0, 4000001, 0, -2))
    assert str(work / "flower_world.OXW") in ds.GetFileList()


def test_huge_metadata_values_are_shown_cut(palette, work):
    """A key may hold millions of values; its text is cut, not grown without bound."""
    from conftest import replace_metadata
    big = work / "big_metadata.orx"
    big.write_bytes(palette.read_bytes())
    replace_metadata(big, [("ASCII::NUMBERS", 1, [200000], bytes(range(256)) * 781 + bytes(64), 200000),
                           ("IMAGE::NO_DATA_VALUE", 1, [1], b"\x05", 1)])
    ds = gdal.Open(str(big))
    text = ds.GetMetadataItem("ASCII_NUMBERS")
    assert text.startswith("0,1,2,3") and text.endswith("...") and len(text) < 70000
    assert ds.GetRasterBand(1).GetNoDataValue() == 5
