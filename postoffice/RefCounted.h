#pragma once
// The reference count of the store's counted interfaces (CIPostOffice,
// CIMailBox, CIServerConfig): an object starts with one reference, and the
// Release that drops the last one deletes it.
#include <atomic>
#include <cstdint>

namespace po {

template <class Interface>
class RefCounted : public Interface {
public:
    uint32_t AddRef() override { return ++m_refs; }
    uint32_t Release() override
    {
        const uint32_t left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    RefCounted() = default;
    ~RefCounted() override = default;

private:
    std::atomic<uint32_t> m_refs{1};
};

} // namespace po
