// The host library's heap-thrown exceptions and their messages.
#include "platform/host_exception.h"

#include <string>

#include "platform/image.h"

// Builds the message texts of the host's exceptions. GetErrorMessage serves callers with a fixed
// buffer: it calls the virtual GetMessageText, which the more specific classes override, and cuts
// the result to fit. A catcher reads the text first and calls Delete last, since that may destroy
// the object.
IMPLEMENT_DYNAMIC(CException, CObject)
IMPLEMENT_DYNAMIC(Exception, CException)
IMPLEMENT_DYNAMIC(ImageException, Exception)
IMPLEMENT_DYNAMIC(CArchiveException, CException)

CException::~CException() = default;

void CException::Delete() {
    if (m_bAutoDelete) delete this;
}

BOOL CException::GetErrorMessage(LPSTR buffer, UINT maxChars, UINT* helpContext) const {
    if (helpContext) *helpContext = 0;
    if (!buffer || maxChars == 0) return FALSE;
    const CString text = GetMessageText();
    // maxChars counts the terminator: with maxChars 10 and a 20-character text, 9 characters are
    // copied and buffer[9] becomes zero. An empty text still leaves a terminated empty string,
    // though the result is FALSE.
    const size_t n = std::min<size_t>(size_t(text.GetLength()), maxChars - 1);
    std::memcpy(buffer, text.GetString(), n);
    buffer[n] = '\0';
    return text.IsEmpty() ? FALSE : TRUE;
}

CString CException::GetMessageText() const { return CString(); }

CString Exception::GetMessageText() const { return CString("error " + std::to_string(m_code)); }

// The path is taken now so that GetMessageText need not touch the image, which may be gone when
// the exception is caught.
ImageException::ImageException(int code, Image* image)
    : Exception(code), m_image(image), m_path(image ? image->GetPath() : "") {}

LPCSTR ImageException::Describe(int code) {
    switch (code) {
    case 1004: return "the image file cannot be opened for reading";
    case 1009: return "the device palette returned fewer entries than it reports";
    case 1011: return "the requested view of the image cannot be set up";
    default: return nullptr;
    }
}

// Code 1005 without a path has no description and gives "image: image error (image error 1005)".
CString ImageException::GetMessageText() const {
    const LPCSTR description = Describe(m_code);
    std::string text = m_path.IsEmpty() ? std::string("image") : m_path.str();
    text += ": ";
    text += description ? description : "image error";
    text += " (image error " + std::to_string(m_code) + ")";
    return CString(text);
}

CArchiveException::CArchiveException(int cause, LPCSTR archiveName, LPCSTR detail)
    : m_cause(cause), m_strFileName(archiveName), m_strDetail(detail) {}

CString CArchiveException::GetMessageText() const {
    // Indexed by Cause, so the order must follow the enum: endOfFile is 3 and selects "unexpected
    // end of data". Values outside 0 to 7 read "archive error".
    static const char* const kCauses[] = {
        "no error",          "archive error",       "the archive is read-only",
        "unexpected end of data", "the archive is write-only", "bad object reference",
        "unknown or unsuitable class", "unsupported class schema",
    };
    const char* cause = m_cause >= 0 && m_cause < int(std::size(kCauses)) ? kCauses[m_cause]
                                                                          : "archive error";
    std::string text = m_strFileName.str() + ": " + cause;
    if (!m_strDetail.IsEmpty()) text += " (" + m_strDetail.str() + ")";
    return CString(text);
}
