#include "server/core/ServerContext.h"

namespace {

std::atomic<CServerContext*> g_pContext{nullptr};

} // namespace

CServerContext::CServerContext()
{
    g_pContext = this;
}

CServerContext::~CServerContext()
{
    CServerContext* self = this;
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

CIServerConfig* GetServerConfig()
{
    CServerContext* context = ServerContext();
    return context ? context->m_pServerConfig : nullptr;
}
