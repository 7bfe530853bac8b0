/*
 * Keeps one process-wide map from class name to run-time record, and answers kind questions by
 * walking the records' base pointers. Register fills the map and FromName searches it, both under
 * the same lock. The map holds bare pointers, so a record must live as long as lookups can happen.
 */
#include "platform/Object.h"

#include "platform/Exceptions.h"

#include <map>
#include <mutex>
#include <new>

namespace {

struct Registry {
    std::mutex lock;
    std::map<std::string, const CRuntimeClass*> byName;
};

Registry& TheRegistry()
{
    // Made on first use, because registrars in other source files may run before this file's own
    // statics are set up.
    static Registry registry;
    return registry;
}

} // namespace

const CRuntimeClass CObject::classCObject = {"CObject", static_cast<int>(sizeof(CObject)), 0xFFFF,
                                             nullptr, nullptr};
const CRuntimeClass classCObArray = {"CObArray", 0, 0, nullptr, &CObject::classCObject};

CObject* CRuntimeClass::CreateObject() const
{
    if (!m_pfnCreateObject)
        AfxThrowNotSupportedException();
    try {
        return m_pfnCreateObject();
    } catch (const std::bad_alloc&) {
        AfxThrowMemoryException();
    }
}

bool CRuntimeClass::IsDerivedFrom(const CRuntimeClass* base) const
{
    // The walk starts at this record, so a class counts as derived from itself. It ends at a
    // record with no base, and a null argument gives false.
    for (const CRuntimeClass* c = this; c; c = c->m_pBaseClass)
        if (c == base)
            return true;
    return false;
}

const CRuntimeClass* CRuntimeClass::FromName(const std::string& name)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.byName.find(name);
    return it == r.byName.end() ? nullptr : it->second;
}

void CRuntimeClass::Register(const CRuntimeClass* record)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    // A later record of the same name replaces the earlier one.
    r.byName[record->m_lpszClassName] = record;
}

const CRuntimeClass* CObject::GetRuntimeClass() const
{
    return &classCObject;
}

void CObject::Serialize(CArchive&) {}

bool CObject::IsKindOf(const CRuntimeClass* cls) const
{
    return GetRuntimeClass()->IsDerivedFrom(cls);
}
