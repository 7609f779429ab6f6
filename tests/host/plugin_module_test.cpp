// The built plug-in module, loaded with dlopen and driven only through its exports,
// as the host library drives it: registration, factory, class record, open, draw.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "buffer/exception.h"
#include "host/plugin_exports.h"
#include "platform/host_library.h"
#include "platform/standin.h"
#include "tests/host/host_fixture.h"
#include "tests/support/test_paths.h"

namespace {

// Each test gets its own load of the module. SetUp points the registry store at a scratch
// directory, loads the module and resolves four exports; the tests then reach the plug-in through
// those pointers and the host library's shared class records. Factories, images and archives are
// locals of the test bodies, so they are destroyed before TearDown unloads the code that their
// destructors may run.
class PluginModule : public ::testing::Test {
protected:
    void SetUp() override {
        registryDir_ = orvex_test::scratchDir() / "registry";
        std::filesystem::create_directories(registryDir_);
        // Set before the load, so code that runs inside dlopen already sees the scratch store. The
        // final 1 replaces a value inherited from the environment.
        setenv("TVCORE_REGISTRY_DIR", registryDir_.c_str(), 1);
        // RTLD_NOW resolves the module's undefined functions here, so a missing one fails the load
        // instead of a later call. RTLD_LOCAL keeps the module's symbols out of global lookup,
        // which leaves dlsym on this handle as the way in.
        handle_ = dlopen(TVORVEX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        registerServer_ = reinterpret_cast<DllRegisterServerFunction>(dlsym(handle_, "DllRegisterServer"));
        unregisterServer_ = reinterpret_cast<DllUnregisterServerFunction>(dlsym(handle_, "DllUnregisterServer"));
        loadFactory_ = reinterpret_cast<DllLoadFactoryFunction>(dlsym(handle_, "DllLoadFactory"));
        getInstance_ = reinterpret_cast<OrvexGetInstanceFunction>(dlsym(handle_, "OrvexGetInstance"));
        // dlsym gives null for a name that is not exported. A fatal failure in SetUp makes gtest
        // skip the test body but still run TearDown.
        ASSERT_TRUE(registerServer_ && unregisterServer_ && loadFactory_ && getInstance_);
    }
    void TearDown() override {
        // The handle is null if the load failed or if the test already closed the module itself;
        // the check prevents a second dlclose.
        if (handle_) dlclose(handle_);
        unsetenv("TVCORE_REGISTRY_DIR");
    }

    // Reads the whole store as text, so two snapshots can be compared. A store file that does not
    // exist reads as an empty string.
    std::string storeText() const {
        std::ifstream in(tvcore::registryFile());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::filesystem::path registryDir_;
    void* handle_ = nullptr;
    DllRegisterServerFunction registerServer_ = nullptr;
    DllUnregisterServerFunction unregisterServer_ = nullptr;
    DllLoadFactoryFunction loadFactory_ = nullptr;
    OrvexGetInstanceFunction getInstance_ = nullptr;
};

constexpr const char* kKey = "Software\\Harlow\\Terravue 2\\Image Formats";

TEST_F(PluginModule, RegistrationWritesAndRemovesTheFormatValue) {
    // Unregistering before the key exists changes nothing.
    EXPECT_EQ(unregisterServer_(), 0);
    // Checks that removal did not create the key as a side effect of looking for it.
    EXPECT_FALSE(tvcore::registryKeyExists(HKEY_LOCAL_MACHINE, kKey));

    // Another plug-in's value in the same key is left alone throughout.
    {
        // The key was just shown to be absent, so MoveTo has to create it here. The block destroys
        // this registry object before the module does its own registration.
        CRegistry other(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(other.MoveTo(kKey, TRUE));
        ASSERT_TRUE(other.WriteValue("Other", "TvOther.dll"));
    }
    EXPECT_EQ(registerServer_(), 0);
    EXPECT_EQ(tvcore::registryValue(HKEY_LOCAL_MACHINE, kKey, "Orvex"), std::optional<std::string>("TvOrvex.dll"));
    EXPECT_EQ(registerServer_(), 0);  // registering twice keeps one value
    // "Other" and "Orvex" make two values; a second registration that added a value instead of
    // overwriting would make three.
    EXPECT_EQ(tvcore::registryValues(HKEY_LOCAL_MACHINE, kKey).size(), 2u);

    EXPECT_EQ(unregisterServer_(), 0);
    EXPECT_FALSE(tvcore::registryValue(HKEY_LOCAL_MACHINE, kKey, "Orvex").has_value());
    EXPECT_EQ(tvcore::registryValue(HKEY_LOCAL_MACHINE, kKey, "Other"), std::optional<std::string>("TvOther.dll"));

    // Unregistering a value that is gone returns 0 and leaves the store as it was.
    const std::string before = storeText();
    EXPECT_EQ(unregisterServer_(), 0);
    EXPECT_EQ(storeText(), before);
}

TEST_F(PluginModule, FactoryListsOneFormatAndAnswersTheThirdQuery) {
    // The export hands over ownership, so the caller deletes the factory.
    std::unique_ptr<ImageFactory> factory(loadFactory_());
    ASSERT_NE(factory, nullptr);
    EXPECT_TRUE(factory->IsKindOf(RUNTIME_CLASS(ImageFactory)));
    ImageFactory::FormatDescArray formats;
    // The array already holds two entries when GetFormats runs, which shows that the factory
    // appends: 2 + 1 = 3, with its own entry at index 2 and index 0 unchanged.
    formats.Add(ImageFactory::FormatDesc("Other (*.oth)", "*.oth"));
    formats.Add(ImageFactory::FormatDesc("More (*.mor)", "*.mor"));
    factory->GetFormats(formats);
    ASSERT_EQ(formats.GetSize(), 3);
    EXPECT_EQ(formats[0].name, "Other (*.oth)");
    EXPECT_EQ(formats[2].name, "Orvex (*.orx)");
    EXPECT_EQ(formats[2].filter, "*.orx");
    int dummy = 0;
    // The answer must be 1 whatever the code and whether or not an argument is passed. Spelling
    // out the type of the first pair lets the others be bare braces.
    for (auto [what, arg] : {std::pair<int, void*>{0, nullptr}, {1, &dummy}, {-7, nullptr}, {12345, &dummy}})
        EXPECT_EQ(factory->Query(what, arg), 1);
    // Several factories are independent objects.
    std::unique_ptr<ImageFactory> second(loadFactory_());
    // Both factories are alive at this point, so different addresses prove that there are two
    // objects.
    EXPECT_NE(second.get(), factory.get());
}

TEST_F(PluginModule, ModuleStateAndClassRecord) {
    const HINSTANCE instance = getInstance_();
    EXPECT_NE(instance, nullptr);
    // Looks the module up by the address of one of its own functions, which must lead to the same
    // handle that the module reports for itself.
    EXPECT_EQ(instance, tvcore::moduleHandleOf(reinterpret_cast<const void*>(loadFactory_)));
    const auto modules = tvcore::extensionModules();
    EXPECT_NE(std::find(modules.begin(), modules.end(), instance), modules.end());

    // The test has no declaration of the plug-in's image class, so it reaches the class by its
    // registered name.
    CRuntimeClass* orvex = CRuntimeClass::FromName("Orvex");
    ASSERT_NE(orvex, nullptr);
    EXPECT_EQ(orvex->m_wSchema, 1u);
    // Comparing addresses also shows that the test and the module share one Image record; a
    // private copy inside the module would have another address.
    EXPECT_EQ(orvex->m_pBaseClass, RUNTIME_CLASS(Image));
    EXPECT_GT(orvex->m_nObjectSize, int(sizeof(Image)));
    std::unique_ptr<CObject> made(orvex->CreateObject());
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->IsKindOf(RUNTIME_CLASS(Image)));
    EXPECT_STREQ(made->GetRuntimeClass()->m_lpszClassName, "Orvex");
    EXPECT_EQ(static_cast<Image*>(made.get())->GetBitsPerPixel(), 0);  // made without a path
}

// The path names no real file: creating, storing and reloading an image carry the path along
// without opening it.
TEST_F(PluginModule, ArchiveReCreatesAnImageByClassName) {
    std::unique_ptr<ImageFactory> factory(loadFactory_());
    std::unique_ptr<Image> image(factory->CreateImage("/maps/some/where.orx"));
    ASSERT_NE(image, nullptr);
    std::vector<BYTE> bytes;
    {
        CArchive out(bytes, CArchive::store);
        out.WriteObject(image.get());
    }
    CArchive in(bytes, CArchive::load);
    // The caller asks just for some Image. The class name in the archive selects the concrete
    // class, whose record the loaded module supplies.
    std::unique_ptr<CObject> back(in.ReadObject(RUNTIME_CLASS(Image)));
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->GetRuntimeClass()->m_lpszClassName, "Orvex");
    EXPECT_STREQ(static_cast<Image*>(back.get())->GetPath(), "/maps/some/where.orx");
}

TEST_F(PluginModule, UnloadingForgetsTheClassRecord) {
    dlclose(handle_);
    // Cleared so that TearDown does not close the module again.
    handle_ = nullptr;
    // A record left behind would point into memory that is no longer mapped.
    EXPECT_EQ(CRuntimeClass::FromName("Orvex"), nullptr);
}

TEST_F(PluginModule, OpenFailuresCrossTheModuleBoundary) {
    std::unique_ptr<ImageFactory> factory(loadFactory_());
    const auto dir = orvex_test::scratchDir();
    // A file that is not an Orvex file still gets an image object; open then fails
    // with the library's exception.
    const auto bogus = dir / "bogus.orx";
    // The temporary stream is destroyed at the end of this statement, so the text is written and
    // the file closed before Open reads it.
    std::ofstream(bogus) << "plain text, not an image";
    std::unique_ptr<Image> image(factory->CreateImage(bogus.c_str()));
    ASSERT_NE(image, nullptr);
    try {
        image->Open(bogus.c_str());
        ADD_FAILURE() << "a text file opened";
    } catch (const Vantor::Exception& e) {
        EXPECT_NE(Vantor::messageOf(e).find(bogus.string()), std::string::npos) << Vantor::messageOf(e);
    }
    // A missing file: the host's exception 1004, thrown by pointer, naming the image.
    std::unique_ptr<Image> missing(factory->CreateImage((dir / "missing.orx").c_str()));
    try {
        missing->Open((dir / "missing.orx").c_str());
        ADD_FAILURE() << "a missing file opened";
    } catch (CException* e) {
        auto* ie = dynamic_cast<ImageException*>(e);
        ASSERT_NE(ie, nullptr);
        EXPECT_EQ(ie->GetCode(), 1004);
        EXPECT_EQ(ie->GetImage(), missing.get());
        e->Delete();
    }
    // A path beyond the host's capacity: no object at all.
    EXPECT_EQ(factory->CreateImage(std::string(400, 'p').c_str()), nullptr);
}

TEST_F(PluginModule, DrawThroughTheExportsPaintsTheDecodedView) {
    const auto path = orvex_test::scratchDir() / "map.orx";
    // The image is 160 by 96 and the target 100 by 60, so both axes shrink by the same factor: 100
    // / 160 = 60 / 96 = 0.625.
    host_test::writeOrvex(path, host_test::testPattern(160, 96, 3), 3,
                          host_test::FixtureGeo{-179.5, 89.5, 1.0, 1.0});
    std::unique_ptr<ImageFactory> factory(loadFactory_());
    std::unique_ptr<Image> image(factory->CreateImage(path.c_str()));
    ASSERT_NE(image, nullptr);
    image->Open(path.c_str());
    EXPECT_EQ(image->GetBitsPerPixel(), 24);
    EXPECT_TRUE(image->IsGeoReferenced());
    ECoordinateSystem cs;
    ASSERT_TRUE(image->GetGeoReference(cs));
    // The file gives the centre of the first pixel, while the image reports its outer corner, half
    // a pixel away: -179.5 - 0.5 = -180 and 89.5 + 0.5 = 90.
    EXPECT_DOUBLE_EQ(cs.originX, -180.0);
    EXPECT_DOUBLE_EQ(cs.originY, 90.0);

    HDC dc = tvcore::createDisplayDC(100, 60, 24);
    class Counter : public Notifier {
    public:
        void Notify() override { ++calls; }
        int calls = 0;
    } notifier;
    const ImageRect whole = host_test::wholeImage(160, 96);
    // The target rectangle includes its right and bottom edges: 0 to 99 is 100 columns and 0 to 59
    // is 60 rows, the size compared below.
    image->Draw(dc, RECT{0, 0, 99, 59}, whole, nullptr, &notifier);
    EXPECT_EQ(notifier.calls, 1);
    const host_test::Difference d =
        host_test::compare(host_test::expectedPaint(path, whole, 100, 60), host_test::framebufferArea(dc, 0, 0, 100, 60));
    // The comparison has no tolerance: one differing pixel fails the test, and the message gives
    // the first difference.
    EXPECT_EQ(d.count, 0) << d.first;
    DeleteDC(dc);
}

}  // namespace
