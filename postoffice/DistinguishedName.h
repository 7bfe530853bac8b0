#pragma once
// X.500-style distinguished names as clients send them with a new user or a
// changed name: a sequence of relative names, each a set of attribute values
// (type, value, the ASN.1 string type of the value). Neither the server nor
// the store interprets them; they carry them.
//
// Byte form (archive counts and strings, little-endian; no object tags):
//   count of relative names, then for each: reserved byte 0, its kind text
//   ("Set"), count of values, then for each value: reserved byte 0, type
//   text, value text, tag byte (4, 19, 20 or 22).
// A reserved byte other than 0, another tag, or a name of more than
// DN_MAX_PARTS parts (refused from its counts, before the parts are made)
// fails the load with CArchiveException(generic); data that ends early with
// endOfFile.
//
// Text form (how the store keeps a name, see ARCHIVE-FORMS.md): printable
// ASCII, one text per name, exact both ways. ToText/FromText.
#include "platform/Archive.h"
#include "platform/Object.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// ASN.1 universal tags of the value's string type.
enum : uint8_t {
    DN_TAG_OCTET_STRING = 4,
    DN_TAG_PRINTABLE_STRING = 19,
    DN_TAG_T61_STRING = 20,
    DN_TAG_IA5_STRING = 22,
};

bool IsValidDnTag(uint8_t tag);

// The most parts (relative names and attribute values together) a name may
// have. Every part costs an object of its own, so the bytes of an object
// alone do not bound the memory a name takes: 8 MiB of empty relative names
// are two million of them. The store keeps a name as a text of at most 4096
// characters, which holds no more parts than this (a value takes its "="
// and a separator): no name it can keep is refused.
constexpr uint32_t DN_MAX_PARTS = 4096;

// An owning array of pointers: shrinking it or destroying it deletes the
// elements. Slots made by SetSize start empty (null).
template <class T>
class CDnOwningArray {
public:
    int GetSize() const { return static_cast<int>(m_items.size()); }
    T* GetAt(int i) const { return m_items.at(static_cast<size_t>(i)).get(); }
    T* operator[](int i) const { return GetAt(i); }
    void SetSize(int n) { m_items.resize(static_cast<size_t>(n)); }
    // Takes the element over.
    int Add(T* item)
    {
        std::unique_ptr<T> owned(item);
        m_items.push_back(std::move(owned));
        return GetSize() - 1;
    }
    void SetAt(int i, T* item) { m_items.at(static_cast<size_t>(i)).reset(item); }
    void RemoveAll() { m_items.clear(); }

    // Resizes to a count read from an archive and lets each element read
    // itself: existing ones are overwritten in place, empty slots get a new
    // default element. Slots beyond what has arrived are not made ahead of
    // the bytes, so a hostile count costs no memory. minBytes is the least
    // an element can take; load(element) reads one.
    template <class Load>
    void LoadElements(CArchive& ar, uint32_t count, uint64_t minBytes, Load load)
    {
        ar.EnsureAvailable(static_cast<uint64_t>(count) * minBytes);
        if (count < m_items.size())
            m_items.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            if (i == m_items.size())
                m_items.push_back(nullptr);
            if (!m_items[i])
                m_items[i] = std::make_unique<T>();
            load(*m_items[i]);
        }
    }
    void StoreElements(CArchive& ar) const
    {
        ar.WriteCount(static_cast<uint32_t>(m_items.size()));
        for (const auto& item : m_items)
            item->Serialize(ar);
    }

protected:
    std::vector<std::unique_ptr<T>> m_items;
};

class CAttributeValue : public CObject {
    TW_DECLARE_SERIAL(CAttributeValue)
public:
    CAttributeValue() = default;
    CAttributeValue(std::string type, std::string value, uint8_t tag = DN_TAG_PRINTABLE_STRING)
        : m_strType(std::move(type)), m_strValue(std::move(value)), m_nTag(tag) {}

    void Serialize(CArchive& ar) override;

    std::string m_strType;
    std::string m_strValue;
    uint8_t m_nTag = DN_TAG_PRINTABLE_STRING;
};

class CRelativeDN : public CObject {
    TW_DECLARE_SERIAL(CRelativeDN)
public:
    void Serialize(CArchive& ar) override;
    // Loads, taking its values out of partsLeft; more values than that fail
    // with CArchiveException(generic) before any is made.
    void Load(CArchive& ar, uint32_t& partsLeft);

    CDnOwningArray<CAttributeValue> m_values;
    // Not interpreted; carried as it came.
    std::string m_strKind = "Set";
};

class DistinguishedName : public CDnOwningArray<CRelativeDN> {
public:
    DistinguishedName() = default;
    DistinguishedName(const DistinguishedName&) = delete;
    DistinguishedName& operator=(const DistinguishedName&) = delete;

    void Serialize(CArchive& ar);

    // The text form: relative names in stored order joined by ",", the
    // values of one joined by "+", each value "type=value" with ";tag" behind
    // it when the tag is not 19, and "[kind]" in front of a relative name
    // whose kind is not "Set" or that has no values. "\" escapes the
    // characters \ , + = ; [ ] as "\c" and every byte outside 0x20-0x7E as
    // "\HH" (two upper-case hex digits). The empty name is "".
    std::string ToText() const;
    // Replaces the contents with the name of a text that ToText wrote; any
    // other text, and one of more than DN_MAX_PARTS parts, is refused (false)
    // and leaves the name empty.
    bool FromText(const std::string& text);
};
