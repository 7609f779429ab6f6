// Default behaviour of the host's image and factory base classes.
#include "platform/image.h"

#include "platform/archive.h"

// Holds what the image base class keeps for every format, a path and a user-chosen georeference,
// and supplies defaults for the optional operations. Opening, drawing and the image's own
// georeference are left to derived classes.
IMPLEMENT_DYNAMIC(Image, CObject)
IMPLEMENT_DYNAMIC(ImageFactory, CObject)

void Notifier::Notify() {}
Notifier::~Notifier() = default;

Image::Image() { m_szPath[0] = '\0'; }
Image::~Image() = default;

BOOL Image::SetPath(LPCSTR path) {
    if (!path) return FALSE;
    const size_t length = std::strlen(path);
    // The terminator needs a place too: 259 characters fit, 260 are refused.
    if (length >= kPathCapacity) return FALSE;
    std::memcpy(m_szPath, path, length + 1);
    return TRUE;
}

void Image::Serialize(CArchive& ar) {
    if (ar.IsStoring()) {
        ar << CString(m_szPath) << BYTE(m_userGeoReference.valid ? 1 : 0) << m_userGeoReference.originX
           << m_userGeoReference.originY << m_userGeoReference.scaleX << m_userGeoReference.scaleY;
        return;
    }
    // The fields are read into locals first, so a failed read or an overlong path leaves the
    // object unchanged. Their order must match the storing branch.
    CString path;
    BYTE valid;
    ECoordinateSystem cs;
    ar >> path >> valid >> cs.originX >> cs.originY >> cs.scaleX >> cs.scaleY;
    if (!SetPath(path)) throw new CArchiveException(CArchiveException::genericException, ar.GetName(),
                                                    "image path too long");
    cs.valid = valid != 0;
    m_userGeoReference = cs;
}

BOOL Image::IsGeoReferenced() {
    if (m_userGeoReference.valid) return TRUE;
    ECoordinateSystem cs;
    return GetGeoReference(cs);
}

void Image::SetGeoReference(const ECoordinateSystem& cs) { m_userGeoReference = cs; }

HPALETTE Image::CreatePalette() { return nullptr; }

ImageFactory::ImageFactory() = default;
ImageFactory::~ImageFactory() = default;
