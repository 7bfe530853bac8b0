/*
 * Publishes the current server context through one atomic pointer and offers free functions that
 * read from it, giving empty or null results when there is none. It also implements the counted
 * reference to the server configuration, which the context swaps and copies under its own lock.
 */
#include "server/core/ServerContext.h"

#include <utility>

namespace {

std::atomic<CServerContext*> g_pContext{nullptr};

} // namespace

CServerContext::CServerContext()
{
    // The context built last becomes the current one.
    g_pContext = this;
}

CServerContext::~CServerContext()
{
    CServerContext* self = this;
    // Clears the pointer only if it still names this context, so a newer one stays published.
    g_pContext.compare_exchange_strong(self, nullptr);
}

CServerContext* ServerContext()
{
    return g_pContext;
}

std::string GetMyHostName()
{
    CServerContext* context = ServerContext();
    return context ? context->m_strMyHostName : std::string();
}

std::string GetMyInternetAddress()
{
    CServerContext* context = ServerContext();
    return context ? context->m_strMyInternetAddress : std::string();
}

CMailBox* GetSmtpInBox()
{
    CServerContext* context = ServerContext();
    return context ? context->m_pSmtpInBox : nullptr;
}

CMailBox* GetSmtpOutBox()
{
    CServerContext* context = ServerContext();
    return context ? context->m_pSmtpOutBox : nullptr;
}

CMailBox* GetMapiToSmtpBox()
{
    CServerContext* context = ServerContext();
    return context ? context->m_pMapiToSmtpBox : nullptr;
}

CServerConfigRef GetServerConfig()
{
    CServerContext* context = ServerContext();
    return context ? context->ServerConfig() : CServerConfigRef();
}

// Takes over a reference the caller already holds, so there is no AddRef; the destructor's Release
// balances it.
CServerConfigRef CServerConfigRef::Adopt(CIServerConfig* config)
{
    CServerConfigRef ref;
    ref.m_pConfig = config;
    return ref;
}

CServerConfigRef::CServerConfigRef(const CServerConfigRef& other) : m_pConfig(other.m_pConfig)
{
    if (m_pConfig)
        m_pConfig->AddRef();
}

CServerConfigRef::CServerConfigRef(CServerConfigRef&& other) noexcept : m_pConfig(other.m_pConfig)
{
    other.m_pConfig = nullptr;
}

// The parameter is already a copy or a moved value. After the swap it holds the old configuration
// and releases it on destruction, which also covers self-assignment.
CServerConfigRef& CServerConfigRef::operator=(CServerConfigRef other) noexcept
{
    std::swap(m_pConfig, other.m_pConfig);
    return *this;
}

CServerConfigRef::~CServerConfigRef()
{
    if (m_pConfig)
        m_pConfig->Release();
}

void CServerContext::SetServerConfig(CServerConfigRef config)
{
    {
        std::lock_guard<std::mutex> lock(m_configLock);
        std::swap(m_serverConfig, config);
    }
    // config now holds the old one: it is let go here, outside the lock.
}

CServerConfigRef CServerContext::ServerConfig() const
{
    std::lock_guard<std::mutex> lock(m_configLock);
    // The copy's AddRef happens under the lock, before SetServerConfig can swap the configuration
    // out and release it.
    return m_serverConfig;
}
