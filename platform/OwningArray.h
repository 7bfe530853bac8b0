#pragma once
// COwningArray: an array of pointers that owns its elements: its destructor
// deletes every element still held. The stored form is a plain DWORD count
// and then each element by reference (tag, class record or reference,
// members). RemoveAt hands an element out without deleting it.
#include "platform/Archive.h"
#include "platform/Exceptions.h"
#include "platform/Object.h"

#include <cstdint>
#include <memory>
#include <vector>

template <class T>
class COwningArray : public CObject {
public:
    COwningArray() = default;
    COwningArray(const COwningArray&) = delete;
    COwningArray& operator=(const COwningArray&) = delete;
    COwningArray(COwningArray&& other) noexcept : m_items(std::move(other.m_items)) { other.m_items.clear(); }
    COwningArray& operator=(COwningArray&& other) noexcept
    {
        if (this != &other) {
            DeleteAll();
            m_items = std::move(other.m_items);
            other.m_items.clear();
        }
        return *this;
    }
    ~COwningArray() override { DeleteAll(); }

    int GetSize() const { return static_cast<int>(m_items.size()); }
    bool IsEmpty() const { return m_items.empty(); }
    T* GetAt(int i) const { return m_items.at(static_cast<size_t>(i)); }
    T* operator[](int i) const { return GetAt(i); }
    // Takes the element over, also when growing the array fails.
    int Add(T* item)
    {
        std::unique_ptr<T> guard(item);
        m_items.push_back(item);
        guard.release();
        return GetSize() - 1;
    }
    // Hands the element out; the caller deletes it.
    T* RemoveAt(int i)
    {
        T* item = GetAt(i);
        m_items.erase(m_items.begin() + i);
        return item;
    }
    void DeleteAll()
    {
        std::vector<T*> items;
        items.swap(m_items);
        for (T* item : items)
            delete item;
    }

    auto begin() const { return m_items.begin(); }
    auto end() const { return m_items.end(); }

    void Serialize(CArchive& ar) override
    {
        if (ar.IsStoring()) {
            ar << static_cast<uint32_t>(m_items.size());
            for (T* item : m_items)
                ar.WriteObject(item);
            return;
        }
        DeleteAll();
        uint32_t count;
        ar >> count;
        // Each element takes at least its two-byte tag.
        ar.EnsureAvailable(static_cast<uint64_t>(count) * 2);
        for (uint32_t i = 0; i < count; ++i) {
            CObject* object = ar.ReadObject(T::GetThisClass());
            // Arrays of this system never hold null elements.
            if (!object)
                CArchiveException::Throw(CArchiveException::badClass);
            Add(static_cast<T*>(object));
        }
    }

protected:
    std::vector<T*> m_items;
};
