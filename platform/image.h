// The host's image base class, through which it opens, georeferences and draws a
// raster layer, and the small types its operations pass.
#pragma once

#include <cstddef>

#include "platform/cobject.h"
#include "platform/host_exception.h"
#include "platform/win32.h"

// Pixel-to-world transform of an image: world x = originX + scaleX * x, world y =
// originY + scaleY * y, for continuous pixel coordinates with the upper-left image
// corner at (0, 0).
struct TVCORE_API ECoordinateSystem {
    bool valid = false;
    double originX = 0.0;
    double originY = 0.0;
    double scaleX = 1.0;
    double scaleY = -1.0;
};

// A rectangle of the image's pixel coordinate space (continuous).
struct ImageRect {
    double left = 0.0;
    double top = 0.0;
    double right = 0.0;
    double bottom = 0.0;
};

// The host's notification object, called by an image after it has painted.
class TVCORE_API Notifier {
public:
    virtual void Notify();  // first slot: does nothing here
    virtual ~Notifier();
};

// Base of every image object. The virtual operations keep this slot order, which
// plug-ins rely on:
//   0 GetRuntimeClass   1 destructor       2 Serialize         3 AssertValid
//   4 Dump              5 Open             6 Invalidate        7 GetExtent
//   8 IsGeoReferenced   9 GetGeoReference 10 SetGeoReference  11 CreatePalette
//  12 GetBitsPerPixel  13 Draw
class TVCORE_API Image : public CObject {
    DECLARE_DYNAMIC(Image)
public:
    // Capacity of the path text, terminating zero included.
    static constexpr size_t kPathCapacity = 260;

    Image();
    ~Image() override;

    // Stores or loads the path text and the georeference set through SetGeoReference.
    void Serialize(CArchive& ar) override;

    // Opens the image file at path. Failures are thrown (CException* of the host, or
    // the image format's own exceptions).
    virtual void Open(LPCSTR path) = 0;
    // The host drops what it cached of the image (after the file changed, say).
    virtual void Invalidate() = 0;
    // (0, 0, width, height) of the opened image.
    virtual RECT GetExtent() const = 0;
    // TRUE when a georeference was set through SetGeoReference or the image reports
    // one through GetGeoReference.
    virtual BOOL IsGeoReferenced();
    // Fills cs with the image's pixel-to-world transform; FALSE when it has none.
    virtual BOOL GetGeoReference(ECoordinateSystem& cs) = 0;
    // A georeference chosen by the user, kept by the host beside the image's own.
    virtual void SetGeoReference(const ECoordinateSystem& cs);
    // A palette for the image's colours; null: the image brings none and the
    // device's own palette is used.
    virtual HPALETTE CreatePalette();
    virtual int GetBitsPerPixel() const = 0;
    // Paints imageRect of the image into deviceRect (inclusive corners) of the
    // context. hostArgument is the host's own; notifier, when given, is called after
    // a successful paint.
    virtual void Draw(HDC hdc, const RECT& deviceRect, const ImageRect& imageRect,
                      LPVOID hostArgument, Notifier* notifier) = 0;

    // Stores the path text. A path that does not fit kPathCapacity (terminator
    // included) is refused: FALSE, and the stored path stays as it was.
    BOOL SetPath(LPCSTR path);
    LPCSTR GetPath() const { return m_szPath; }
    const ECoordinateSystem& GetUserGeoReference() const { return m_userGeoReference; }

protected:
    char m_szPath[kPathCapacity];
    ECoordinateSystem m_userGeoReference;
};

// Base of a format plug-in's factory. Slot order after CObject's five:
//   5 GetFormats   6 CreateImage   7 Query
class TVCORE_API ImageFactory : public CObject {
    DECLARE_DYNAMIC(ImageFactory)
public:
    // A format a factory offers: display name and file filter ("*.ext").
    struct FormatDesc {
        CString name;
        CString filter;
        FormatDesc() = default;
        FormatDesc(LPCSTR n, LPCSTR f) : name(n), filter(f) {}
    };
    typedef CArray<FormatDesc> FormatDescArray;

    ImageFactory();
    ~ImageFactory() override;

    // Appends the factory's formats to the host's list.
    virtual void GetFormats(FormatDescArray& formats) = 0;
    // A new image object for path (not yet opened), owned by the caller; null when
    // the factory cannot make one.
    virtual Image* CreateImage(LPCSTR path) = 0;
    // A capability question of the host; nonzero answers yes.
    virtual int Query(int what, LPVOID argument) = 0;
};
