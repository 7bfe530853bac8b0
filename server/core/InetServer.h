#pragma once
// CInetServer: one next hop of an outgoing message; CInetServers: the owning
// array of them, tried in order.
#include "platform/OwningArray.h"

#include <cstdint>
#include <string>

class CInetServer : public CObject {
    TW_DECLARE_SERIAL(CInetServer)
public:
    CInetServer() = default;
    CInetServer(const std::string& host, uint32_t address, uint16_t preference)
        : m_strHost(host), m_dwAddress(address), m_nPreference(preference) {}
    CInetServer(const CInetServer&) = default;
    CInetServer& operator=(const CInetServer&) = default;

    void Serialize(CArchive& ar) override;

    std::string m_strHost;
    uint32_t m_dwAddress = 0xFFFFFFFFu; // network byte order; INADDR_NONE until found
    uint16_t m_nPreference = 0;         // lower is tried first
};

class CInetServers : public COwningArray<CInetServer> {
    TW_DECLARE_SERIAL(CInetServers)
public:
    // Ascending preference; hops of equal preference in no fixed order.
    void SortByPreference();
};
