// The host's archive: a byte stream of objects and values through which the host
// stores image objects and re-creates them by class name.
//
// Layout (little-endian): an object is WORD 0 for null, or WORD 0xFFFF, WORD schema,
// WORD name length, the class name, then what the object's Serialize writes. Texts
// are a DWORD length and the bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/cobject.h"
#include "platform/host_exception.h"

class TVCORE_API CArchive {
public:
    enum Mode { store = 0, load = 1 };
    // Longest class name an archive accepts.
    static constexpr UINT kMaxClassNameLength = 64;

    // Storing appends to buffer; loading reads it from the start. name (a file path,
    // say) appears in error messages.
    CArchive(std::vector<BYTE>& buffer, UINT mode, LPCSTR name = "archive");
    CArchive(const CArchive&) = delete;
    CArchive& operator=(const CArchive&) = delete;

    BOOL IsLoading() const { return mode_ == load; }
    BOOL IsStoring() const { return mode_ == store; }
    LPCSTR GetName() const { return name_.GetString(); }

    void Write(const void* data, UINT count);
    // Reads exactly count bytes or throws CArchiveException (endOfFile).
    void Read(void* data, UINT count);

    // Writes the class record and the object (null allowed). The class must be
    // serializable.
    void WriteObject(const CObject* object);
    // Re-creates an object through the registered class record of its name and lets
    // it read itself. Throws CArchiveException for unknown classes, other schemas,
    // classes not derived from required (when given) and truncated data; nothing is
    // leaked when that happens.
    CObject* ReadObject(const CRuntimeClass* required);

    CArchive& operator<<(BYTE v) { return put(&v, 1); }
    CArchive& operator<<(WORD v);
    CArchive& operator<<(int32_t v);
    CArchive& operator<<(DWORD v);
    CArchive& operator<<(double v);
    CArchive& operator<<(const CString& text);
    CArchive& operator<<(const CObject* object) {
        WriteObject(object);
        return *this;
    }

    CArchive& operator>>(BYTE& v);
    CArchive& operator>>(WORD& v);
    CArchive& operator>>(int32_t& v);
    CArchive& operator>>(DWORD& v);
    CArchive& operator>>(double& v);
    CArchive& operator>>(CString& text);
    CArchive& operator>>(CObject*& object) {
        object = ReadObject(nullptr);
        return *this;
    }

private:
    CArchive& put(const void* data, size_t count);
    [[noreturn]] void fail(int cause, const char* detail = nullptr) const;

    std::vector<BYTE>& buffer_;
    UINT mode_;
    size_t position_ = 0;
    CString name_;
};
