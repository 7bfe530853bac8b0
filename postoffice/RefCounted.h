#pragma once
// The reference count of the store's counted interfaces: an object starts
// with one reference, and the Release that drops the last one deletes it.
// RefCounted is for the interfaces that can also be AddRef'd (CIPostOffice,
// CIMailBox, CIServerConfig), ReleasedAtZero for those that cannot
// (CIPOManager).
#include <atomic>
#include <cstdint>

namespace po {

template <class Interface>
class ReleasedAtZero : public Interface {
public:
    uint32_t Release() override
    {
        const uint32_t left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    ReleasedAtZero() = default;
    ~ReleasedAtZero() override = default;

    std::atomic<uint32_t> m_refs{1};
};

template <class Interface>
class RefCounted : public ReleasedAtZero<Interface> {
public:
    uint32_t AddRef() override { return ++this->m_refs; }

protected:
    RefCounted() = default;
    ~RefCounted() override = default;
};

} // namespace po
