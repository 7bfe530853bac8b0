#pragma once
// CHeaderRecord: one header field {name without the colon, raw value};
// CHeaderRecords: the owning array of them in message order. Names are
// compared without regard to case and searched from the first record.
#include "platform/OwningArray.h"

#include <string>
#include <vector>

class CHeaderRecord : public CObject {
    TW_DECLARE_SERIAL(CHeaderRecord)
public:
    CHeaderRecord() = default;
    CHeaderRecord(const std::string& name, const std::string& value) : m_strName(name), m_strValue(value) {}
    CHeaderRecord(const CHeaderRecord&) = default;
    CHeaderRecord& operator=(const CHeaderRecord&) = default;

    void Serialize(CArchive& ar) override;
    std::string GetName() const { return m_strName; }
    std::string GetValue() const { return m_strValue; }

    std::string m_strName;
    std::string m_strValue;
};

class CHeaderRecords : public COwningArray<CHeaderRecord> {
    TW_DECLARE_SERIAL(CHeaderRecords)
public:
    CHeaderRecords() = default;

    void Add(const std::string& name, const std::string& value);
    using COwningArray<CHeaderRecord>::Add;
    // Gives the first record of that name the value; false when there is none.
    bool Replace(const std::string& name, const std::string& value);
    void SetAt(const std::string& name, const std::string& value);
    // The first record's value; false (value untouched) when there is none.
    bool Lookup(const std::string& name, std::string& value) const;
    // The first record's value, or null; valid while the record lives.
    const char* GetValue(const std::string& name) const;
    // Every value of that name in order; returns their number.
    int GetAll(const std::string& name, std::vector<std::string>& values) const;
    // Deletes its own records, then holds copies of the other's.
    void Copy(const CHeaderRecords& other);

private:
    CHeaderRecord* Find(const std::string& name) const;
};
