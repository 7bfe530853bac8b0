#include "server/core/InetServer.h"

#include <algorithm>

TW_IMPLEMENT_SERIAL(CInetServer, &CObject::classCObject, VERSIONABLE_SCHEMA | 0)
TW_IMPLEMENT_SERIAL(CInetServers, &classCObArray, VERSIONABLE_SCHEMA | 0)

void CInetServer::Serialize(CArchive& ar)
{
    // The address is kept as its bytes lie in memory, so it is written with
    // the host's (little-endian) order of a DWORD.
    if (ar.IsStoring())
        ar << m_strHost << m_dwAddress << m_nPreference;
    else
        ar >> m_strHost >> m_dwAddress >> m_nPreference;
}

void CInetServers::SortByPreference()
{
    std::sort(m_items.begin(), m_items.end(), [](const CInetServer* a, const CInetServer* b) {
        return a->m_nPreference < b->m_nPreference;
    });
}
