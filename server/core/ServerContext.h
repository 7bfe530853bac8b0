#pragma once
// CServerContext: what the floors below the application share with it. The
// queues, the post office and its server configuration, this host's name and
// address, the TW ports, the message counters and the request to delete all
// outgoing mail. The application object (server/app/ServerApp.h) is the one
// of the running server; tests and tools make their own. Core, transport,
// client access and the windows reach application state only through
// ServerContext(), never through the application object itself.
#include "postoffice/PostOffice.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class CMailBox;

// One counted reference to the server configuration. Start Server replaces
// the configuration while sessions that outlived Stop Server may still be
// in a call on the old one: whoever uses it holds one of these for as long
// as the use lasts, so the interface lives until the last holder lets go.
class CServerConfigRef {
public:
    CServerConfigRef() = default;
    // Takes over the caller's reference.
    static CServerConfigRef Adopt(CIServerConfig* config);
    CServerConfigRef(const CServerConfigRef& other);
    CServerConfigRef(CServerConfigRef&& other) noexcept;
    CServerConfigRef& operator=(CServerConfigRef other) noexcept;
    ~CServerConfigRef();

    CIServerConfig* get() const { return m_pConfig; }
    CIServerConfig* operator->() const { return m_pConfig; }
    explicit operator bool() const { return m_pConfig != nullptr; }

private:
    CIServerConfig* m_pConfig = nullptr;
};

// Profile values (section "Settings" of the server's profile).
constexpr const char* IPPORT_TW = "IPPORT_TW";
constexpr const char* IPPORT_VKT = "IPPORT_VKT";
constexpr uint16_t DEFAULT_IPPORT_TW = 3110;
constexpr uint16_t DEFAULT_IPPORT_VKT = 3053;

class CServerContext {
public:
    // The newest one made is the current one until it is destroyed.
    CServerContext();
    virtual ~CServerContext();
    CServerContext(const CServerContext&) = delete;
    CServerContext& operator=(const CServerContext&) = delete;

    // Post-office LAN sessions now registered (the dispatcher not counted);
    // only the application knows the LAN sessions, so a context without them
    // has none.
    virtual int CountPostOfficeSessions() { return 0; }

    void IncMessagesReceived() { ++m_nMessagesReceived; }
    void IncMessagesSent() { ++m_nMessagesSent; }

    // Set by the output queue's "delete all"; the output worker and a
    // running outgoing session look at it.
    std::atomic<bool> m_bDeleteAllOutput{false};
    uint16_t m_nTwPort = DEFAULT_IPPORT_TW;
    uint16_t m_nVktPort = DEFAULT_IPPORT_VKT;
    std::atomic<uint32_t> m_nMessagesReceived{0};
    std::atomic<uint32_t> m_nMessagesSent{0};
    std::string m_strMyHostName;
    std::string m_strMyInternetAddress;
    CMailBox* m_pSmtpInBox = nullptr;
    CMailBox* m_pSmtpOutBox = nullptr;
    CMailBox* m_pMapiToSmtpBox = nullptr;
    CIPostOffice* m_pPostOffice = nullptr;

    // The server configuration; an empty reference clears it. The one it
    // replaces is released once its last holder lets go.
    void SetServerConfig(CServerConfigRef config);
    CServerConfigRef ServerConfig() const;

private:
    mutable std::mutex m_configLock;
    CServerConfigRef m_serverConfig;
};

// The current context; nullptr when there is none.
CServerContext* ServerContext();

// The current context's host name and address; empty without one.
std::string GetMyHostName();
std::string GetMyInternetAddress();
// Its queues (nullptr without one) and its server configuration (an empty
// reference without one).
CMailBox* GetSmtpInBox();
CMailBox* GetSmtpOutBox();
CMailBox* GetMapiToSmtpBox();
CServerConfigRef GetServerConfig();
