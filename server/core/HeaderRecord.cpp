/*
 * Keeps header fields as heap records owned by the array, duplicates included. Lookups and
 * replacements go through one linear search that stops at the first match, so later records of the
 * same name are reached only by collecting all values.
 */
#include "server/core/HeaderRecord.h"

#include "server/core/Rcpt.h"

TW_IMPLEMENT_SERIAL(CHeaderRecord, &CObject::classCObject, VERSIONABLE_SCHEMA | 0)
TW_IMPLEMENT_SERIAL(CHeaderRecords, &classCObArray, VERSIONABLE_SCHEMA | 0)

void CHeaderRecord::Serialize(CArchive& ar)
{
    // Name first, then value: loading must read them in the order storing wrote them.
    if (ar.IsStoring())
        ar << m_strName << m_strValue;
    else
        ar >> m_strName >> m_strValue;
}

CHeaderRecord* CHeaderRecords::Find(const std::string& name) const
{
    for (CHeaderRecord* r : *this)
        if (EqualNoCase(r->m_strName, name))
            return r;
    return nullptr;
}

void CHeaderRecords::Add(const std::string& name, const std::string& value)
{
    COwningArray<CHeaderRecord>::Add(new CHeaderRecord(name, value));
}

bool CHeaderRecords::Replace(const std::string& name, const std::string& value)
{
    CHeaderRecord* r = Find(name);
    if (!r)
        return false;
    r->m_strValue = value;
    return true;
}

void CHeaderRecords::SetAt(const std::string& name, const std::string& value)
{
    // Appends only when the name is new. With two records of one name, the first changes and the
    // second keeps its old value.
    if (!Replace(name, value))
        Add(name, value);
}

bool CHeaderRecords::Lookup(const std::string& name, std::string& value) const
{
    CHeaderRecord* r = Find(name);
    if (!r)
        return false;
    value = r->m_strValue;
    return true;
}

const char* CHeaderRecords::GetValue(const std::string& name) const
{
    CHeaderRecord* r = Find(name);
    return r ? r->m_strValue.c_str() : nullptr;
}

int CHeaderRecords::GetAll(const std::string& name, std::vector<std::string>& values) const
{
    values.clear();
    for (CHeaderRecord* r : *this)
        if (EqualNoCase(r->m_strName, name))
            values.push_back(r->m_strValue);
    return static_cast<int>(values.size());
}

void CHeaderRecords::Copy(const CHeaderRecords& other)
{
    // Copying onto itself would delete the very records about to be copied.
    if (&other == this)
        return;
    DeleteAll();
    for (const CHeaderRecord* r : other)
        COwningArray<CHeaderRecord>::Add(new CHeaderRecord(*r));
}
