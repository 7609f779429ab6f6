// CObject, run-time class records and the process-wide by-name class registry.
#include "platform/cobject.h"

#include <algorithm>
#include <mutex>

namespace {

// Class records are kept by pointer in one process-wide list, which static AFX_CLASSINIT objects
// fill at load and empty at unload. FromName searches that list by name, while IsDerivedFrom and
// IsKindOf follow the base pointers in the records and need no registry. Registration, removal and
// lookup take the same mutex. The list does not own the records, so a record must stay valid until
// AfxClassTerm has removed it.
struct ClassRegistry {
    std::mutex mutex;
    std::vector<CRuntimeClass*> classes;  // in order of registration
};

ClassRegistry& classRegistry() {
    // Created on first use, so registrations from static initializers work whichever source file
    // is initialized first.
    static ClassRegistry* r = new ClassRegistry;  // outlives every static destructor
    return *r;
}

}  // namespace

CRuntimeClass CObject::classCObject = {"CObject", int(sizeof(CObject)), kNotSerializable, nullptr,
                                       nullptr};
static AFX_CLASSINIT initCObject(&CObject::classCObject);

CObject* CRuntimeClass::CreateObject() const {
    if (!m_pfnCreateObject) return nullptr;
    return m_pfnCreateObject();
}

BOOL CRuntimeClass::IsDerivedFrom(const CRuntimeClass* base) const {
    // Starts at the class itself, so a class counts as derived from itself.
    for (const CRuntimeClass* c = this; c; c = c->m_pBaseClass)
        if (c == base) return TRUE;
    return FALSE;
}

CRuntimeClass* CRuntimeClass::FromName(LPCSTR className) {
    if (!className) return nullptr;
    ClassRegistry& r = classRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Searches from the newest registration back, which is what makes a later class hide an
    // earlier one of the same name.
    for (auto it = r.classes.rbegin(); it != r.classes.rend(); ++it)
        if (std::strcmp((*it)->m_lpszClassName, className) == 0) return *it;
    return nullptr;
}

void AfxClassInit(CRuntimeClass* pClass) {
    if (!pClass || !pClass->m_lpszClassName) return;
    ClassRegistry& r = classRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.classes.push_back(pClass);
}

void AfxClassTerm(CRuntimeClass* pClass) {
    ClassRegistry& r = classRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = std::find(r.classes.rbegin(), r.classes.rend(), pClass);
    // A reverse iterator's base lies one element past the one it refers to, so stepping on once
    // before base gives the forward iterator of the match.
    if (it != r.classes.rend()) r.classes.erase(std::next(it).base());
}

CRuntimeClass* CObject::GetRuntimeClass() const { return &classCObject; }
CObject::~CObject() = default;
void CObject::Serialize(CArchive&) {}
void CObject::AssertValid() const {}
void CObject::Dump(CDumpContext& dc) const {
    dc << "a " << GetRuntimeClass()->m_lpszClassName << " at " << long(reinterpret_cast<intptr_t>(this))
       << "\n";
}

BOOL CObject::IsKindOf(const CRuntimeClass* pClass) const {
    return GetRuntimeClass()->IsDerivedFrom(pClass);
}

BOOL CObject::IsSerializable() const { return GetRuntimeClass()->m_wSchema != kNotSerializable; }

CDumpContext& CDumpContext::operator<<(const char* text) {
    if (out_ && text) *out_ << text;
    return *this;
}
CDumpContext& CDumpContext::operator<<(long value) {
    if (out_) *out_ << value;
    return *this;
}
CDumpContext& CDumpContext::operator<<(double value) {
    if (out_) *out_ << value;
    return *this;
}
