// Reading and writing objects and values of the host's archives.
#include "platform/archive.h"

#include <memory>

// Values and objects pass through a caller-owned byte buffer: storing appends at its end, loading
// moves position_ forward from the start. The value operators funnel into put or Read, which check
// the mode first and throw through fail. WriteObject puts a class record ahead of the object's own
// data; ReadObject checks that record against the class registry, creates the object and lets its
// Serialize consume the rest. Serialize must therefore read exactly what it wrote, in the same
// order, or what follows is misread.
CArchive::CArchive(std::vector<BYTE>& buffer, UINT mode, LPCSTR name)
    : buffer_(buffer), mode_(mode), name_(name ? name : "archive") {}

void CArchive::fail(int cause, const char* detail) const {
    // Thrown as a pointer to a heap object, so a handler has to catch a pointer and dispose of the
    // exception.
    throw new CArchiveException(cause, name_.GetString(), detail);
}

CArchive& CArchive::put(const void* data, size_t count) {
    if (mode_ != store) fail(CArchiveException::readOnly);
    const BYTE* p = static_cast<const BYTE*>(data);
    buffer_.insert(buffer_.end(), p, p + count);
    return *this;
}

void CArchive::Write(const void* data, UINT count) { put(data, count); }

void CArchive::Read(void* data, UINT count) {
    if (mode_ != load) fail(CArchiveException::writeOnly);
    // Compares with the bytes left instead of adding to position_, so a huge count cannot wrap.
    // With 10 bytes and position_ 8, a count of 3 exceeds the 2 left and throws before position_
    // moves.
    if (count > buffer_.size() - position_) fail(CArchiveException::endOfFile);
    std::memcpy(data, buffer_.data() + position_, count);
    position_ += count;
}

namespace {
template <class T>
void toLittleEndian(T value, BYTE* out) {
    uint64_t bits = 0;
    // Copies the bit pattern, so a double travels as its 8 raw bytes and is not converted to an
    // integer.
    std::memcpy(&bits, &value, sizeof value);
    // Lowest byte first: the WORD 0x1234 is written as 34 12.
    for (size_t i = 0; i < sizeof value; ++i) out[i] = BYTE(bits >> (8 * i));
}
template <class T>
T fromLittleEndian(const BYTE* in) {
    uint64_t bits = 0;
    for (size_t i = 0; i < sizeof(T); ++i) bits |= uint64_t(in[i]) << (8 * i);
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}
}  // namespace

#define ARCHIVE_VALUE(Type)                      \
    CArchive& CArchive::operator<<(Type v) {     \
        BYTE bytes[sizeof(Type)];                \
        toLittleEndian(v, bytes);                \
        return put(bytes, sizeof bytes);         \
    }                                            \
    CArchive& CArchive::operator>>(Type& v) {    \
        BYTE bytes[sizeof(Type)];                \
        Read(bytes, sizeof bytes);               \
        v = fromLittleEndian<Type>(bytes);       \
        return *this;                            \
    }
ARCHIVE_VALUE(WORD)
ARCHIVE_VALUE(int32_t)
ARCHIVE_VALUE(DWORD)
ARCHIVE_VALUE(double)
#undef ARCHIVE_VALUE

CArchive& CArchive::operator>>(BYTE& v) {
    Read(&v, 1);
    return *this;
}

CArchive& CArchive::operator<<(const CString& text) {
    *this << DWORD(text.GetLength());
    return put(text.GetString(), size_t(text.GetLength()));
}

CArchive& CArchive::operator>>(CString& text) {
    DWORD length;
    *this >> length;
    // Checked before the string is built, so a damaged length raises endOfFile instead of a large
    // allocation.
    if (length > buffer_.size() - position_) fail(CArchiveException::endOfFile);
    text = CString(reinterpret_cast<const char*>(buffer_.data() + position_), int(length));
    position_ += length;
    return *this;
}

namespace {
constexpr WORD kNullTag = 0x0000;
constexpr WORD kNewClassTag = 0xFFFF;
}  // namespace

void CArchive::WriteObject(const CObject* object) {
    if (mode_ != store) fail(CArchiveException::readOnly);
    if (!object) {
        *this << kNullTag;
        return;
    }
    const CRuntimeClass* cls = object->GetRuntimeClass();
    const size_t length = std::strlen(cls->m_lpszClassName);
    // Tested before the first byte is written, so a refused class leaves no partial record in the
    // buffer.
    if (cls->m_wSchema == kNotSerializable || length == 0 || length > kMaxClassNameLength)
        fail(CArchiveException::badClass, cls->m_lpszClassName);
    *this << kNewClassTag << WORD(cls->m_wSchema) << WORD(length);
    put(cls->m_lpszClassName, length);
    // Serialize is non-const because the same method also loads; the cast lets a const object be
    // stored.
    const_cast<CObject*>(object)->Serialize(*this);
}

CObject* CArchive::ReadObject(const CRuntimeClass* required) {
    if (mode_ != load) fail(CArchiveException::writeOnly);
    WORD tag;
    *this >> tag;
    if (tag == kNullTag) return nullptr;
    if (tag != kNewClassTag) fail(CArchiveException::badIndex);
    WORD schema, length;
    *this >> schema >> length;
    // The bound must hold before Read fills the fixed array; its zeroed extra byte terminates a
    // name of the full 64 characters.
    if (length == 0 || length > kMaxClassNameLength) fail(CArchiveException::badClass);
    char name[kMaxClassNameLength + 1] = {};
    Read(name, length);
    const CRuntimeClass* cls = CRuntimeClass::FromName(name);
    if (!cls || (required && !cls->IsDerivedFrom(required))) fail(CArchiveException::badClass, name);
    if (cls->m_wSchema != schema) fail(CArchiveException::badSchema, name);
    // Owns the object while Serialize may throw; release hands it to the caller only after a
    // complete read.
    std::unique_ptr<CObject> object(cls->CreateObject());
    if (!object) fail(CArchiveException::badClass, name);
    object->Serialize(*this);
    return object.release();
}
