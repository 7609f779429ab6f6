// The host library's exceptions. They are allocated on the heap and thrown as
// pointers; whoever catches one calls Delete() on it when done:
//
//     try { image->Open(path); }
//     catch (CException* e) { char text[512]; e->GetErrorMessage(text, sizeof text); ...; e->Delete(); }
#pragma once

#include "platform/cobject.h"

class Image;

class TVCORE_API CException : public CObject {
    DECLARE_DYNAMIC(CException)
public:
    CException() = default;
    ~CException() override;

    // Destroys a heap-allocated exception (the usual case); a no-op for one that
    // lives elsewhere (made with autoDelete false).
    void Delete();

    // Copies the message, cut to fit and zero-terminated, into buffer. Returns FALSE
    // when there is no message or no room.
    virtual BOOL GetErrorMessage(LPSTR buffer, UINT maxChars, UINT* helpContext = nullptr) const;
    // The whole message.
    virtual CString GetMessageText() const;

protected:
    explicit CException(BOOL autoDelete) : m_bAutoDelete(autoDelete) {}
    BOOL m_bAutoDelete = TRUE;
};

// The host's own failures: a numeric code.
class TVCORE_API Exception : public CException {
    DECLARE_DYNAMIC(Exception)
public:
    explicit Exception(int code) : m_code(code) {}
    int GetCode() const { return m_code; }
    CString GetMessageText() const override;

protected:
    int m_code;
};

// A failure of an image object (codes 1004: the image file cannot be opened for
// reading; 1009: the device palette returned fewer entries than it reports; 1011:
// the requested view cannot be set up). The message names the image's path, taken
// when the exception is made.
class TVCORE_API ImageException : public Exception {
    DECLARE_DYNAMIC(ImageException)
public:
    ImageException(int code, Image* image);
    Image* GetImage() const { return m_image; }
    const CString& GetImagePath() const { return m_path; }
    CString GetMessageText() const override;

    // The description of a code, or null for codes the host does not know.
    static LPCSTR Describe(int code);

private:
    Image* m_image;
    CString m_path;
};

// A failure reading or writing an archive.
class TVCORE_API CArchiveException : public CException {
    DECLARE_DYNAMIC(CArchiveException)
public:
    enum Cause { none, genericException, readOnly, endOfFile, writeOnly, badIndex, badClass, badSchema };
    CArchiveException(int cause, LPCSTR archiveName, LPCSTR detail = nullptr);
    CString GetMessageText() const override;

    int m_cause;
    CString m_strFileName;
    CString m_strDetail;
};
