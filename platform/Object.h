#pragma once
// CObject and its run-time class records: what the archive needs to write an
// object with its class name and schema and to make an empty object of a
// class named in bytes. A class that can be archived declares itself with
// TW_DECLARE_SERIAL in its body and TW_IMPLEMENT_SERIAL in its source file;
// the latter also enters the class into the one registry that readers search
// by exact, case-sensitive name.
#include <cstdint>
#include <string>

class CArchive;
class CObject;

// The flag in a class's schema that lets a reader accept other stored schema
// numbers of it.
constexpr uint32_t VERSIONABLE_SCHEMA = 0x80000000u;

struct CRuntimeClass {
    const char* m_lpszClassName;
    int m_nObjectSize;
    uint32_t m_wSchema;                 // schema number, with VERSIONABLE_SCHEMA when versionable
    CObject* (*m_pfnCreateObject)();    // null: not creatable (never read from bytes)
    const CRuntimeClass* m_pBaseClass;

    // A new empty object; a failure to get memory is CMemoryException.
    CObject* CreateObject() const;
    bool IsDerivedFrom(const CRuntimeClass* base) const;
    bool IsVersionable() const { return (m_wSchema & VERSIONABLE_SCHEMA) != 0; }

    // The registered class of that exact name, or null.
    static const CRuntimeClass* FromName(const std::string& name);
    static void Register(const CRuntimeClass* record);
};

class CObject {
public:
    CObject() = default;
    CObject(const CObject&) = default;
    CObject& operator=(const CObject&) = default;
    virtual ~CObject() = default;

    virtual const CRuntimeClass* GetRuntimeClass() const;
    // Stores or loads the members in the order the class fixes; the base does
    // nothing.
    virtual void Serialize(CArchive& ar);

    bool IsKindOf(const CRuntimeClass* cls) const;
    bool IsSerializable() const { return GetRuntimeClass()->m_pfnCreateObject != nullptr; }

    static const CRuntimeClass classCObject;
    static const CRuntimeClass* GetThisClass() { return &classCObject; }
};

// The record that the owning arrays name as their base: the class library's
// object array. It is not creatable and so never read from bytes.
extern const CRuntimeClass classCObArray;

// Enters a record into the registry while the program starts.
struct CClassRegistrar {
    explicit CClassRegistrar(const CRuntimeClass* record) { CRuntimeClass::Register(record); }
};

#define TW_RUNTIME_CLASS(cls) (&cls::class##cls)

#define TW_DECLARE_SERIAL(cls)                                                  \
public:                                                                          \
    static const CRuntimeClass class##cls;                                       \
    static const CRuntimeClass* GetThisClass() { return &class##cls; }           \
    const CRuntimeClass* GetRuntimeClass() const override { return &class##cls; } \
    static CObject* CreateObject();

// base: a pointer to the base class's record; schema: the schema number, with
// VERSIONABLE_SCHEMA where the class is versionable.
#define TW_IMPLEMENT_SERIAL(cls, base, schema)                                   \
    CObject* cls::CreateObject() { return new cls; }                             \
    const CRuntimeClass cls::class##cls = {#cls, static_cast<int>(sizeof(cls)),  \
                                           (schema), &cls::CreateObject, (base)}; \
    static const CClassRegistrar s_registrar_##cls(&cls::class##cls);
