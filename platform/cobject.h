// The host library's object model: CObject with run-time class records, the
// by-name class registry, and the small value classes the host uses (CString,
// CArray, CDumpContext).
#pragma once

#include <cstring>
#include <ostream>
#include <string>
#include <vector>
#if defined(_WIN32)
#define strcasecmp _stricmp
#else
#include <strings.h>
#endif

#include "platform/tvcore_api.h"
#include "platform/win32.h"

#define AFXAPI

class CObject;
class CArchive;

// A text, as the host passes texts around.
class CString {
public:
    CString() = default;
    CString(const char* text) : text_(text ? text : "") {}  // NOLINT: implicit, as the host's
    CString(const char* text, int length) : text_(text ? std::string(text, size_t(length)) : "") {}
    CString(const std::string& text) : text_(text) {}  // NOLINT

    int GetLength() const { return int(text_.size()); }
    BOOL IsEmpty() const { return text_.empty(); }
    void Empty() { text_.clear(); }
    const char* GetString() const { return text_.c_str(); }
    operator const char*() const { return text_.c_str(); }  // NOLINT
    const std::string& str() const { return text_; }

    CString& operator=(const char* text) {
        text_ = text ? text : "";
        return *this;
    }
    CString& operator+=(const CString& other) {
        text_ += other.text_;
        return *this;
    }
    friend CString operator+(const CString& a, const CString& b) { return CString(a.text_ + b.text_); }
    bool operator==(const CString& other) const { return text_ == other.text_; }
    bool operator==(const char* other) const { return text_ == (other ? other : ""); }
    int Compare(const char* other) const { return std::strcmp(text_.c_str(), other ? other : ""); }
    int CompareNoCase(const char* other) const { return strcasecmp(text_.c_str(), other ? other : ""); }

private:
    std::string text_;
};

// A growable array, as the host hands one to a factory to fill.
template <class T>
class CArray {
public:
    int GetSize() const { return int(items_.size()); }
    int GetCount() const { return int(items_.size()); }
    BOOL IsEmpty() const { return items_.empty(); }
    int Add(const T& item) {
        items_.push_back(item);
        return int(items_.size()) - 1;
    }
    void RemoveAll() { items_.clear(); }
    void RemoveAt(int index) { items_.erase(items_.begin() + index); }
    const T& GetAt(int index) const { return items_.at(size_t(index)); }
    T& ElementAt(int index) { return items_.at(size_t(index)); }
    const T& operator[](int index) const { return items_.at(size_t(index)); }
    T& operator[](int index) { return items_.at(size_t(index)); }
    const T* GetData() const { return items_.data(); }

private:
    std::vector<T> items_;
};

// Diagnostic output for CObject::Dump.
class TVCORE_API CDumpContext {
public:
    explicit CDumpContext(std::ostream* out = nullptr) : out_(out) {}
    CDumpContext& operator<<(const char* text);
    CDumpContext& operator<<(long value);
    CDumpContext& operator<<(double value);

private:
    std::ostream* out_;
};

// Schema value of classes that are not serializable.
constexpr UINT kNotSerializable = 0xFFFF;

// The run-time record of a class: what the host needs to name a class and to
// re-create its objects from an archive.
struct TVCORE_API CRuntimeClass {
    LPCSTR m_lpszClassName;
    int m_nObjectSize;
    UINT m_wSchema;                      // kNotSerializable for classes without one
    CObject* (*m_pfnCreateObject)();     // null for abstract classes
    CRuntimeClass* m_pBaseClass;         // null for CObject

    // A new object of the class, or null when the class cannot be created.
    CObject* CreateObject() const;
    BOOL IsDerivedFrom(const CRuntimeClass* base) const;
    // The most recently registered class of that name, or null.
    static CRuntimeClass* FromName(LPCSTR className);
};

// Adds a class record to the registry / removes it again (a module being unloaded).
// A later registration of the same name hides an earlier one until it is removed.
TVCORE_API void AFXAPI AfxClassInit(CRuntimeClass* pClass);
TVCORE_API void AFXAPI AfxClassTerm(CRuntimeClass* pClass);

// Registers a class for as long as the object lives: a module's static instance keeps
// its classes known from load to unload.
struct TVCORE_API AFX_CLASSINIT {
    explicit AFX_CLASSINIT(CRuntimeClass* pClass) : m_pClass(pClass) { AfxClassInit(pClass); }
    ~AFX_CLASSINIT() { AfxClassTerm(m_pClass); }
    AFX_CLASSINIT(const AFX_CLASSINIT&) = delete;
    AFX_CLASSINIT& operator=(const AFX_CLASSINIT&) = delete;
    CRuntimeClass* m_pClass;
};

#define RUNTIME_CLASS(class_name) (&class_name::class##class_name)

#define DECLARE_DYNAMIC(class_name)             \
public:                                         \
    static CRuntimeClass class##class_name;     \
    CRuntimeClass* GetRuntimeClass() const override;

#define DECLARE_DYNCREATE(class_name) \
    DECLARE_DYNAMIC(class_name)       \
    static CObject* CreateObject();

#define DECLARE_SERIAL(class_name) DECLARE_DYNCREATE(class_name)

#define IMPLEMENT_RUNTIMECLASS_NAMED(class_name, base_class_name, wSchema, pfnNew, name)        \
    CRuntimeClass class_name::class##class_name = {name, int(sizeof(class_name)), wSchema, pfnNew, \
                                                   RUNTIME_CLASS(base_class_name)};             \
    CRuntimeClass* class_name::GetRuntimeClass() const { return RUNTIME_CLASS(class_name); }     \
    static AFX_CLASSINIT _init_##class_name(RUNTIME_CLASS(class_name));

#define IMPLEMENT_DYNAMIC(class_name, base_class_name) \
    IMPLEMENT_RUNTIMECLASS_NAMED(class_name, base_class_name, kNotSerializable, nullptr, #class_name)

#define IMPLEMENT_DYNCREATE(class_name, base_class_name)                        \
    CObject* class_name::CreateObject() { return new class_name; }             \
    IMPLEMENT_RUNTIMECLASS_NAMED(class_name, base_class_name, kNotSerializable, \
                                 class_name::CreateObject, #class_name)

// A serializable class registered under a name other than its C++ name.
#define IMPLEMENT_SERIAL_NAMED(class_name, base_class_name, wSchema, name) \
    CObject* class_name::CreateObject() { return new class_name; }        \
    IMPLEMENT_RUNTIMECLASS_NAMED(class_name, base_class_name, wSchema, class_name::CreateObject, name)

#define IMPLEMENT_SERIAL(class_name, base_class_name, wSchema) \
    IMPLEMENT_SERIAL_NAMED(class_name, base_class_name, wSchema, #class_name)

// The root of the host's classes. Its five virtual operations are the first five
// slots of every derived class.
class TVCORE_API CObject {
public:
    static CRuntimeClass classCObject;

    virtual CRuntimeClass* GetRuntimeClass() const;  // slot 0
    virtual ~CObject();                              // slot 1
    virtual void Serialize(CArchive& ar);            // slot 2: nothing
    virtual void AssertValid() const;                // slot 3: nothing
    virtual void Dump(CDumpContext& dc) const;       // slot 4: the class name

    BOOL IsKindOf(const CRuntimeClass* pClass) const;
    BOOL IsSerializable() const;

    CObject(const CObject&) = delete;
    CObject& operator=(const CObject&) = delete;

protected:
    CObject() = default;
};
