// Host library object model: class records and registry, archives, the image base
// class and its slot order, exceptions, module state.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/host_library.h"
#include "platform/standin.h"

namespace {

// A serializable image class registered under a name other than its C++ name, as a
// plug-in registers its own.
class SampleImage : public Image {
    // Pairs with the IMPLEMENT macro after the class, which registers it as "Sample" with schema
    // 3. The class overrides just enough of Image to be created, stored and opened, and its public
    // fields let tests set its state directly.
    DECLARE_SERIAL(SampleImage)
public:
    // The base class data goes first and the quality after it, in both directions. Loading must
    // read in the order of storing, or the fields would be taken from the wrong bytes.
    void Serialize(CArchive& ar) override {
        Image::Serialize(ar);
        if (ar.IsStoring())
            ar << quality;
        else
            ar >> quality;
    }
    void Open(LPCSTR path) override {
        // The literal path "missing" stands for a file that cannot be opened. The throw comes
        // before SetPath, so the image keeps its earlier path, and that is the path the
        // exception's message shows.
        if (std::strcmp(path, "missing") == 0) throw new ImageException(1004, this);
        SetPath(path);
    }
    void Invalidate() override {}
    RECT GetExtent() const override { return RECT{0, 0, 10, 20}; }
    BOOL GetGeoReference(ECoordinateSystem& cs) override {
        // Returning early leaves the caller's structure untouched when the image has no
        // georeference of its own.
        if (!geo.valid) return FALSE;
        cs = geo;
        return TRUE;
    }
    int GetBitsPerPixel() const override { return 24; }
    void Draw(HDC, const RECT&, const ImageRect&, LPVOID, Notifier*) override {}

    int32_t quality = 0;
    // The image's own georeference, separate from the user's one set through SetGeoReference.
    // Serialize above does not store it.
    ECoordinateSystem geo;
};
IMPLEMENT_SERIAL_NAMED(SampleImage, Image, 3, "Sample")

class Plain : public CObject {
    // Can be created from its record but has no schema, which makes it the object that an archive
    // has to refuse.
    DECLARE_DYNCREATE(Plain)
};
IMPLEMENT_DYNCREATE(Plain, CObject)

TEST(ClassRegistry, FindsClassesByNameWithTheirRecords) {
    CRuntimeClass* sample = CRuntimeClass::FromName("Sample");
    ASSERT_EQ(sample, RUNTIME_CLASS(SampleImage));
    EXPECT_EQ(sample->m_wSchema, 3u);
    EXPECT_EQ(sample->m_nObjectSize, int(sizeof(SampleImage)));
    EXPECT_EQ(sample->m_pBaseClass, RUNTIME_CLASS(Image));
    EXPECT_TRUE(sample->IsDerivedFrom(RUNTIME_CLASS(CObject)));
    // Derivation runs one way: Image is not derived from its subclass.
    EXPECT_FALSE(RUNTIME_CLASS(Image)->IsDerivedFrom(sample));
    EXPECT_EQ(CRuntimeClass::FromName("Image"), RUNTIME_CLASS(Image));
    // Lookup uses the registered name, so the C++ name finds nothing.
    EXPECT_EQ(CRuntimeClass::FromName("SampleImage"), nullptr);
    EXPECT_EQ(RUNTIME_CLASS(Image)->CreateObject(), nullptr);  // abstract

    std::unique_ptr<CObject> made(sample->CreateObject());
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->IsKindOf(RUNTIME_CLASS(Image)));
    EXPECT_TRUE(made->IsSerializable());
}

TEST(ClassRegistry, LaterRegistrationHidesEarlierUntilRemoved) {
    // Shares the name "Sample" but has no creation function. It is declared outside the block so
    // that it outlives its registration.
    CRuntimeClass other = {"Sample", 8, 1, nullptr, RUNTIME_CLASS(CObject)};
    {
        // Registers the record for the length of the block; its destructor takes it out again,
        // which uncovers the earlier class.
        AFX_CLASSINIT init(&other);
        EXPECT_EQ(CRuntimeClass::FromName("Sample"), &other);
    }
    EXPECT_EQ(CRuntimeClass::FromName("Sample"), RUNTIME_CLASS(SampleImage));
}

TEST(Archive, RoundTripRecreatesObjectsThroughTheirClassRecord) {
    std::vector<BYTE> bytes;
    {
        // The source image lives in this block alone, so what is checked afterwards can come from
        // nothing but the stored bytes.
        SampleImage image;
        ASSERT_TRUE(image.SetPath("C:\\maps\\sheet 12.orx"));
        image.quality = -42;
        ECoordinateSystem user;
        user.valid = true;
        user.originX = 500000.0;
        user.scaleY = -2.5;
        image.SetGeoReference(user);
        CArchive out(bytes, CArchive::store);
        // The null object and the text after the image show that reading takes exactly the bytes
        // of each item; one byte too many or too few would spoil what follows.
        out << &image << static_cast<const CObject*>(nullptr) << CString("tail");
    }
    CArchive in(bytes, CArchive::load);
    std::unique_ptr<CObject> object(in.ReadObject(RUNTIME_CLASS(Image)));
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(object->GetRuntimeClass(), RUNTIME_CLASS(SampleImage));
    auto* image = static_cast<SampleImage*>(object.get());
    EXPECT_STREQ(image->GetPath(), "C:\\maps\\sheet 12.orx");
    EXPECT_EQ(image->quality, -42);
    EXPECT_TRUE(image->GetUserGeoReference().valid);
    EXPECT_EQ(image->GetUserGeoReference().originX, 500000.0);
    EXPECT_EQ(image->GetUserGeoReference().scaleY, -2.5);
    // The image's own georeference is not archived and is invalid after loading, so this answer
    // rests on the user's georeference.
    EXPECT_TRUE(image->IsGeoReferenced());
    // A nonnull start value, never dereferenced, shows that reading a null object really writes
    // null to the pointer.
    CObject* none = reinterpret_cast<CObject*>(1);
    in >> none;
    EXPECT_EQ(none, nullptr);
    CString tail;
    in >> tail;
    EXPECT_EQ(tail, "tail");
}

// Loads one object and returns the cause of the archive exception, or none if loading succeeds.
// The bytes are passed by value, so the caller's copy stays unchanged. A null required class
// accepts any class.
int archiveFailure(std::vector<BYTE> bytes, const CRuntimeClass* required, CString* message = nullptr) {
    CArchive in(bytes, CArchive::load, "layers.tva");
    try {
        delete in.ReadObject(required);
    } catch (CArchiveException* e) {
        // The cause, and the message if wanted, must be copied out first because Delete destroys
        // the exception.
        const int cause = e->m_cause;
        if (message) *message = e->GetMessageText();
        e->Delete();
        return cause;
    }
    return CArchiveException::none;
}

// Stores one image with a short path and default fields, as the intact bytes that the damage cases
// start from.
std::vector<BYTE> storedSample() {
    std::vector<BYTE> bytes;
    SampleImage image;
    image.SetPath("a.orx");
    CArchive out(bytes, CArchive::store);
    out << &image;
    return bytes;
}

TEST(Archive, RefusesDamagedOrUnsuitableObjects) {
    // The layout is tag at 0, schema at 2, name length at 4 and name from 6. "Sample" has six
    // letters and fills 6 to 11, so the image's own data starts at 12 with the length of its path.
    // A change to the class name moves these offsets.
    const std::vector<BYTE> good = storedSample();
    // The class name sits after tag, schema and length (2 bytes each).
    std::vector<BYTE> unknown = good;
    unknown[6] = 'X';
    std::vector<BYTE> schema = good;
    schema[2] = 9;
    std::vector<BYTE> longName = good;
    // Claims 200 characters for a name of six; the expected cause is a bad class, not the end of
    // the data.
    longName[4] = 200;
    std::vector<BYTE> badTag = good;
    badTag[0] = 0x01;
    std::vector<BYTE> hugeText = good;
    // Together the two bytes make a length of 65535, far beyond what is left in the archive.
    hugeText[12] = 0xFF;  // the path length of the image's own data
    hugeText[13] = 0xFF;

    struct Case {
        const char* what;
        std::vector<BYTE> bytes;
        const CRuntimeClass* required;
        int cause;
    };
    // The intact row comes first as a control: it shows that the undamaged bytes load, so each
    // later cause is due to that row's change or required class.
    const Case cases[] = {
        {"intact", good, RUNTIME_CLASS(Image), CArchiveException::none},
        {"unknown class", unknown, nullptr, CArchiveException::badClass},
        {"other schema", schema, nullptr, CArchiveException::badSchema},
        {"class name too long", longName, nullptr, CArchiveException::badClass},
        {"not an object tag", badTag, nullptr, CArchiveException::badIndex},
        {"text longer than the data", hugeText, nullptr, CArchiveException::endOfFile},
        {"truncated", std::vector<BYTE>(good.begin(), good.end() - 3), nullptr,
         CArchiveException::endOfFile},
        {"not derived from the required class", good, RUNTIME_CLASS(CException),
         CArchiveException::badClass},
    };
    for (const Case& c : cases) EXPECT_EQ(archiveFailure(c.bytes, c.required), c.cause) << c.what;

    CString message;
    archiveFailure(unknown, nullptr, &message);
    // The archive's name has to appear in the message, so that a user can tell which file failed.
    EXPECT_NE(std::string(message).find("layers.tva"), std::string::npos) << message;
}

TEST(Archive, RefusesObjectsOfClassesWithoutSchema) {
    std::vector<BYTE> bytes;
    CArchive out(bytes, CArchive::store);
    Plain plain;
    try {
        // The refusal comes when storing, before an object that could not be loaded again gets
        // into a file.
        out << &plain;
        FAIL() << "stored an object without schema";
    } catch (CArchiveException* e) {
        EXPECT_EQ(e->m_cause, CArchiveException::badClass);
        e->Delete();
    }
}

// Itanium C++ ABI: a pointer to a virtual member function holds 1 + the byte offset
// of its vtable slot. The destructor takes two slots (complete and deleting).
template <class F>
ptrdiff_t slotOf(F member) {
    // This ABI makes a member function pointer two words, the function part and an adjustment of
    // the object pointer. On a platform with another form the test stops compiling instead of
    // giving wrong slots.
    static_assert(sizeof(member) == 2 * sizeof(ptrdiff_t));
    ptrdiff_t words[2];
    std::memcpy(words, &member, sizeof words);
    // For Serialize with 8-byte pointers the first word is 1 + 3 x 8 = 25, and (25 - 1) / 8 = 3.
    return (words[0] - 1) / ptrdiff_t(sizeof(void*));
}

// Separately built modules call these operations by slot number. Inserting, removing or reordering
// a virtual function shifts the slots after it, and an already built plug-in would then call the
// wrong operation.
TEST(Image, VirtualOperationsKeepTheirSlotOrder) {
    EXPECT_EQ(slotOf(&Image::GetRuntimeClass), 0);
    // 1 and 2: the destructor
    EXPECT_EQ(slotOf(&Image::Serialize), 3);
    EXPECT_EQ(slotOf(&Image::AssertValid), 4);
    EXPECT_EQ(slotOf(&Image::Dump), 5);
    EXPECT_EQ(slotOf(&Image::Open), 6);
    EXPECT_EQ(slotOf(&Image::Invalidate), 7);
    EXPECT_EQ(slotOf(&Image::GetExtent), 8);
    EXPECT_EQ(slotOf(&Image::IsGeoReferenced), 9);
    EXPECT_EQ(slotOf(&Image::GetGeoReference), 10);
    EXPECT_EQ(slotOf(&Image::SetGeoReference), 11);
    EXPECT_EQ(slotOf(&Image::CreatePalette), 12);
    EXPECT_EQ(slotOf(&Image::GetBitsPerPixel), 13);
    EXPECT_EQ(slotOf(&Image::Draw), 14);

    // The factory's own operations also start at 6, after the slots that it shares with Image.
    // Notifier has no such slots in front, so Notify is at 0.
    EXPECT_EQ(slotOf(&ImageFactory::GetFormats), 6);
    EXPECT_EQ(slotOf(&ImageFactory::CreateImage), 7);
    EXPECT_EQ(slotOf(&ImageFactory::Query), 8);
    EXPECT_EQ(slotOf(&Notifier::Notify), 0);
}

TEST(Image, PathTextHasAFixedCapacityAndRefusesLongerPaths) {
    SampleImage image;
    EXPECT_STREQ(image.GetPath(), "");
    // The capacity includes the terminating zero, so the longest accepted path is one character
    // shorter, and a path of exactly the capacity is refused.
    const std::string fits(Image::kPathCapacity - 1, 'p');
    EXPECT_TRUE(image.SetPath(fits.c_str()));
    EXPECT_EQ(image.GetPath(), fits);
    const std::string tooLong(Image::kPathCapacity, 'q');
    EXPECT_FALSE(image.SetPath(tooLong.c_str()));
    // A refused path leaves the previous one whole; it is neither cut off nor cleared.
    EXPECT_EQ(image.GetPath(), fits);
    EXPECT_FALSE(image.SetPath(nullptr));
}

TEST(Image, BaseDefaults) {
    SampleImage image;
    EXPECT_FALSE(image.IsGeoReferenced());
    image.geo.valid = true;
    EXPECT_TRUE(image.IsGeoReferenced());  // asks the image's own georeference
    EXPECT_EQ(image.CreatePalette(), nullptr);
}

TEST(HostExceptions, ThrownByPointerAndNamingTheImage) {
    SampleImage image;
    // The message must show this stored path and not the argument given to Open, which fails
    // before it replaces the path.
    image.SetPath("C:\\data\\missing.orx");
    try {
        image.Open("missing");
        FAIL() << "no exception";
    } catch (CException* e) {
        ASSERT_TRUE(e->IsKindOf(RUNTIME_CLASS(ImageException)));
        auto* ie = static_cast<ImageException*>(e);
        EXPECT_EQ(ie->GetCode(), 1004);
        EXPECT_EQ(ie->GetImage(), &image);
        char text[256];
        EXPECT_TRUE(e->GetErrorMessage(text, sizeof text));
        EXPECT_STREQ(text,
                     "C:\\data\\missing.orx: the image file cannot be opened for reading (image error 1004)");
        // Eight bytes hold seven characters and the terminating zero, so the text is cut to
        // "C:\data". A shortened message still counts as success.
        char small[8];
        EXPECT_TRUE(e->GetErrorMessage(small, sizeof small));
        EXPECT_STREQ(small, "C:\\data");
        e->Delete();
    }
    for (int code : {1009, 1011}) EXPECT_NE(ImageException::Describe(code), nullptr);
    // A code without a description gives null, so callers have to check before using the text.
    EXPECT_EQ(ImageException::Describe(42), nullptr);
}

TEST(ModuleState, ExtensionModulesAndApplications) {
    EXPECT_NE(AfxGetInstanceHandle(), nullptr);
    // Finds the module that contains AfxGetApp. It must differ from the main instance, which shows
    // that the host library is a module of its own.
    const HMODULE library = tvcore::moduleHandleOf(reinterpret_cast<const void*>(&AfxGetApp));
    ASSERT_NE(library, nullptr);
    EXPECT_NE(library, AfxGetInstanceHandle());

    AFX_EXTENSION_MODULE module;
    EXPECT_FALSE(AfxInitExtensionModule(module, nullptr));
    ASSERT_TRUE(AfxInitExtensionModule(module, library));
    EXPECT_EQ(module.hModule, library);
    // Exactly one entry, so the failed call with a null handle above registered nothing.
    EXPECT_EQ(tvcore::extensionModules(), std::vector<HMODULE>{library});
    AfxTermExtensionModule(module);
    EXPECT_TRUE(tvcore::extensionModules().empty());

    EXPECT_EQ(AfxGetApp(), nullptr);
    {
        CWinApp host("host");
        CWinApp plugin("plugin");
        // The first application constructed stays the current one. A plug-in's application object
        // created later is listed but does not take its place.
        EXPECT_EQ(AfxGetApp(), &host);
        EXPECT_STREQ(AfxGetModuleState()->m_lpszCurrentAppName, "host");
        EXPECT_EQ(tvcore::applications().size(), 2u);
    }
    // Leaving the block destroys both applications, the plug-in's first, and no pointer to either
    // may remain.
    EXPECT_EQ(AfxGetApp(), nullptr);
}

}  // namespace
