// A module loaded like a plug-in: its classes and module handle are known while it
// is loaded and forgotten when it is unloaded, and its exceptions reach the host.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>

#include "platform/host_library.h"

namespace {

// Follows one plug-in from before dlopen until after dlclose: its class name is unknown, then
// resolvable, then unknown again. In between, the test gets a factory through the exported C
// functions, catches an exception from an image it made, and round-trips that image through an
// archive. The inner scope is essential, because the code of the objects' destructors lives in the
// module, so they must be gone before dlclose.
TEST(ModuleLoading, RegistersWhileLoadedAndThrowsAcrossTheBoundary) {
    ASSERT_EQ(CRuntimeClass::FromName("SampleModuleImage"), nullptr);
    void* module = dlopen(SAMPLE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();

    auto loadFactory = reinterpret_cast<ImageFactory* (*)()>(dlsym(module, "SampleLoadFactory"));
    auto getInstance = reinterpret_cast<HINSTANCE (*)()>(dlsym(module, "SampleGetInstance"));
    ASSERT_NE(loadFactory, nullptr);
    ASSERT_NE(getInstance, nullptr);

    const HINSTANCE instance = getInstance();
    EXPECT_EQ(instance, tvcore::moduleHandleOf(reinterpret_cast<const void*>(loadFactory)));
    EXPECT_EQ(tvcore::extensionModules(), std::vector<HMODULE>{instance});

    CRuntimeClass* cls = CRuntimeClass::FromName("SampleModuleImage");
    ASSERT_NE(cls, nullptr);
    EXPECT_TRUE(cls->IsDerivedFrom(RUNTIME_CLASS(Image)));

    {
        std::unique_ptr<ImageFactory> factory(loadFactory());
        ImageFactory::FormatDescArray formats;
        // An entry is put in first so that finding the module's format at index 1 shows that
        // GetFormats appends and does not replace.
        formats.Add(ImageFactory::FormatDesc("Other (*.oth)", "*.oth"));
        factory->GetFormats(formats);
        ASSERT_EQ(formats.GetSize(), 2);
        EXPECT_EQ(formats[1].name, "Sample (*.smp)");
        EXPECT_EQ(formats[1].filter, "*.smp");

        std::unique_ptr<Image> image(factory->CreateImage("missing.smp"));
        ASSERT_NE(image, nullptr);
        try {
            // CreateImage only stores the path, so the image exists even for this name; Open is
            // the call that throws, passing the image itself.
            image->Open(image->GetPath());
            ADD_FAILURE() << "no exception";
        } catch (CException* e) {
            ASSERT_TRUE(e->IsKindOf(RUNTIME_CLASS(ImageException)));
            EXPECT_EQ(static_cast<ImageException*>(e)->GetCode(), 1004);
            EXPECT_EQ(static_cast<ImageException*>(e)->GetImage(), image.get());
            // The exception is thrown by pointer, so the handler has to release it, here while the
            // module is still loaded.
            e->Delete();
        }

        // The host's archive re-creates the module's objects by class name.
        std::vector<BYTE> bytes;
        CArchive out(bytes, CArchive::store);
        out << static_cast<const CObject*>(image.get());
        CArchive in(bytes, CArchive::load);
        std::unique_ptr<CObject> copy(in.ReadObject(RUNTIME_CLASS(Image)));
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->GetRuntimeClass(), cls);
        EXPECT_STREQ(static_cast<Image*>(copy.get())->GetPath(), "missing.smp");
    }

    ASSERT_EQ(dlclose(module), 0);
    EXPECT_EQ(CRuntimeClass::FromName("SampleModuleImage"), nullptr);
    EXPECT_TRUE(tvcore::extensionModules().empty());
}

}  // namespace
