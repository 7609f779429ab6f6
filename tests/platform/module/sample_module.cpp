// A minimal format module built like a plug-in (hidden visibility, loaded with
// dlopen): it registers a serializable image class and its extension module at load
// and throws the host's exceptions across the module boundary.
#include <cstring>

#include "platform/host_library.h"

#define MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

AFX_EXTENSION_MODULE sampleModule;

class ModuleImage : public Image {
    DECLARE_SERIAL(ModuleImage)
public:
    void Open(LPCSTR path) override {
        if (!path || std::strcmp(path, "missing.smp") == 0) throw new ImageException(1004, this);
        SetPath(path);
    }
    void Invalidate() override {}
    RECT GetExtent() const override { return RECT{0, 0, 3, 2}; }
    BOOL GetGeoReference(ECoordinateSystem&) override { return FALSE; }
    int GetBitsPerPixel() const override { return 8; }
    void Draw(HDC, const RECT&, const ImageRect&, LPVOID, Notifier* notifier) override {
        if (notifier) notifier->Notify();
    }
};

class ModuleFactory : public ImageFactory {
public:
    void GetFormats(FormatDescArray& formats) override { formats.Add(FormatDesc("Sample (*.smp)", "*.smp")); }
    Image* CreateImage(LPCSTR path) override {
        auto* image = new ModuleImage;
        image->SetPath(path);
        return image;
    }
    int Query(int, LPVOID) override { return 1; }
};

}  // namespace

IMPLEMENT_SERIAL_NAMED(ModuleImage, Image, 1, "SampleModuleImage")

__attribute__((constructor)) static void loadModule() {
    AfxInitExtensionModule(sampleModule, tvcore::moduleHandleOf(reinterpret_cast<const void*>(&loadModule)));
}
__attribute__((destructor)) static void unloadModule() { AfxTermExtensionModule(sampleModule); }

MODULE_EXPORT ImageFactory* SampleLoadFactory() { return new ModuleFactory; }
MODULE_EXPORT HINSTANCE SampleGetInstance() { return sampleModule.hModule; }
