// Registration of the Orvex driver with GDAL: the plug-in's only exported symbol.
#include "gdal/orvex_dataset.h"
#include "gdal_frmts.h"

namespace {

// Registration builds one GDALDriver, fills in its metadata and callbacks, and hands it to GDAL's
// driver manager. From then on GDAL reaches identification, opening and copying through those
// function pointers. The wrapper here only forwards its arguments to the function of the same name
// in orvex_gdal.
GDALDataset* createCopy(const char* path, GDALDataset* source, int strict, char** options,
                        GDALProgressFunc progress, void* progressData) {
    return orvex_gdal::createCopy(path, source, strict, options, progress, progressData);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void GDALRegister_Orvex() {
    if (!GDAL_CHECK_VERSION("Orvex")) return;
    // A repeated call finds the driver by name and leaves the first registration in place.
    if (GDALGetDriverByName("Orvex") != nullptr) return;

    auto* driver = new GDALDriver();
    driver->SetDescription("Orvex");
    driver->SetMetadataItem(GDAL_DCAP_RASTER, "YES");
    driver->SetMetadataItem(GDAL_DMD_LONGNAME, "Orvex multiresolution wavelet image");
    driver->SetMetadataItem(GDAL_DMD_EXTENSION, "orx");
    driver->SetMetadataItem(GDAL_DMD_EXTENSIONS, "orx");
    driver->SetMetadataItem(GDAL_DMD_HELPTOPIC,
                            "README.md of orvex, section \"Using Orvex files in GDAL\"");
    driver->SetMetadataItem(GDAL_DMD_CREATIONDATATYPES, "Byte");
    driver->SetMetadataItem(GDAL_DMD_CREATIONOPTIONLIST, orvex_gdal::creationOptionList());
    driver->SetMetadataItem(GDAL_DCAP_VIRTUALIO, "YES");
    driver->pfnIdentify = orvex_gdal::OrvexDataset::Identify;
    driver->pfnOpen = orvex_gdal::OrvexDataset::Open;
    driver->pfnCreateCopy = createCopy;
    // The manager owns the driver from here on, so nothing deletes it. Callbacks must be set
    // beforehand, because registration derives capability flags from them.
    GetGDALDriverManager()->RegisterDriver(driver);
}
