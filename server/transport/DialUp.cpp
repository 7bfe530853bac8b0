/*
 * Gets a Remote Access connection up for a phonebook entry by keeping the held one, taking over
 * one that already exists, or dialling, and reports the outcome as status lines. Connect makes
 * that choice and calls Dial only when FindConnection finds nothing. A non-null m_hRasConn means
 * the object holds a connection, and m_dialParams.szEntryName tells which entry it belongs to, so
 * the two have to change together.
 */
#include "server/transport/DialUp.h"

#include "server/transport/TransportStatus.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

bool GetRasStatus(HRASCONN connection, RASCONNSTATUSA& status)
{
    std::memset(&status, 0, sizeof status);
    status.dwSize = sizeof status;
    return CallRasGetConnectStatus(connection, &status) == 0;
}

// A fixed text field of a RAS record as text, also when it lacks its zero.
template <size_t N>
std::string Field(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

} // namespace

CDialUp::CDialUp()
{
    std::memset(&m_dialParams, 0, sizeof m_dialParams);
    m_dialParams.dwSize = sizeof m_dialParams;
    std::memset(&m_status, 0, sizeof m_status);
    m_status.dwSize = sizeof m_status;
}

CDialUp::~CDialUp()
{
    if (m_hRasConn)
        HangUp();
}

bool CDialUp::Connect(const std::string& entry)
{
    if (m_hRasConn) {
        if (Field(m_dialParams.szEntryName) == entry && IsConnected()) {
            ReportStatusAndDialUp("DialUp connection '%s' StatusConnect", entry.c_str());
            return true;
        }
        HangUp();
    }
    HRASCONN found = FindConnection(entry);
    if (!found)
        return Dial(entry);
    if (!IsRasConnected(found)) {
        // A connection that exists but is not up, say one still being dialled, is left alone: no
        // second dial, and nothing is held.
        ReportStatusAndDialUp("DialUp connection '%s' exists, but NOT connected", entry.c_str());
        return false;
    }
    ReportStatusAndDialUp("DialUp connection: '%s' already connected", entry.c_str());
    // Taken over although this object did not dial it, so HangUp and the destructor will end it
    // too.
    m_hRasConn = found;
    std::memset(m_dialParams.szEntryName, 0, sizeof m_dialParams.szEntryName);
    std::strncpy(m_dialParams.szEntryName, entry.c_str(), sizeof m_dialParams.szEntryName - 1);
    return true;
}

bool CDialUp::Dial(const std::string& entry)
{
    ReportStatusAndDialUp("DialUp connection '%s'...", entry.c_str());
    std::memset(m_dialParams.szEntryName, 0, sizeof m_dialParams.szEntryName);
    std::strncpy(m_dialParams.szEntryName, entry.c_str(), sizeof m_dialParams.szEntryName - 1);
    // Without a notifier RasDial returns only once the connection is up or has failed.
    DWORD result = CallRasDial(nullptr, nullptr, &m_dialParams, 0, nullptr, &m_hRasConn);
    if (result != 0) {
        ReportStatusAndDialUp("DialUp failed: '%s'", GetRasErrorText(result).c_str());
        // A failed dial can still leave a handle, which has to be hung up to release the line.
        HangUp();
        return false;
    }
    RASCONNSTATUSA* status = GetStatus();
    std::string type = status ? Field(status->szDeviceType) : std::string();
    std::string name = status ? Field(status->szDeviceName) : std::string();
    ReportStatusAndDialUp("DialUp connection '%s' as '%s', '%s'", entry.c_str(), type.c_str(), name.c_str());
    return true;
}

void CDialUp::HangUp()
{
    if (!m_hRasConn)
        return;
    CallRasHangUp(m_hRasConn);
    ReportStatusAndDialUp("DialUp connection done");
    m_hRasConn = nullptr;
}

HRASCONN CDialUp::FindConnection(const std::string& entry)
{
    DWORD size = 0, count = 0;
    // Asked without a buffer, the call reports the size needed; success here means there is
    // nothing to list.
    if (CallRasEnumConnections(nullptr, &size, &count) == 0)
        return nullptr;
    // Rounded up to a multiple of 4, 410 to 412, and never less than one record, because record 0
    // is written below.
    size_t bytes = std::max<size_t>((static_cast<size_t>(size) + 3) & ~size_t(3), sizeof(RASCONNA));
    size_t records = bytes / sizeof(RASCONNA);
    auto connections = std::make_unique<RASCONNA[]>(records);
    std::memset(connections.get(), 0, records * sizeof(RASCONNA));
    connections[0].dwSize = sizeof(RASCONNA);
    size = static_cast<DWORD>(records * sizeof(RASCONNA));
    count = 0;
    CallRasEnumConnections(connections.get(), &size, &count);
    // Never read more records than the buffer holds, whatever count says.
    for (size_t i = 0; i < std::min<size_t>(count, records); ++i) {
        if (Field(connections[i].szEntryName) == entry)
            return connections[i].hrasconn;
    }
    return nullptr;
}

RASCONNSTATUSA* CDialUp::GetStatus()
{
    // The result points into m_status, so the next GetStatus or IsConnected overwrites it.
    return GetRasStatus(m_hRasConn, m_status) ? &m_status : nullptr;
}

bool CDialUp::IsConnected()
{
    RASCONNSTATUSA* status = GetStatus();
    return status && status->rasconnstate == RASCS_Connected;
}

bool IsRasConnected(HRASCONN connection)
{
    if (!connection)
        return false;
    RASCONNSTATUSA status;
    return GetRasStatus(connection, status) && status.rasconnstate == RASCS_Connected;
}

std::string GetRasErrorText(DWORD error)
{
    char buffer[256] = {};
    // Only 255 of the 256 bytes are offered, which keeps the last one free for the closing zero.
    if (CallRasGetErrorString(error, buffer, 255) != 0)
        return {};
    buffer[255] = 0;
    return buffer;
}
