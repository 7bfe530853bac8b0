#pragma once
// Keeps, finds or dials the Remote Access connection of one phonebook entry
// before outgoing mail is sent. One object per output worker, used only on
// that worker's thread; destroying it hangs up the connection it holds.
#include "server/transport/RasApi.h"

#include <string>

class CDialUp {
public:
    CDialUp();
    CDialUp(const CDialUp&) = delete;
    CDialUp& operator=(const CDialUp&) = delete;
    ~CDialUp();

    // TRUE when a connection of that entry is up and held.
    bool Connect(const std::string& entry);
    bool Dial(const std::string& entry);
    void HangUp();
    HRASCONN FindConnection(const std::string& entry);
    // The status of the held connection, or nullptr when it cannot be read.
    RASCONNSTATUSA* GetStatus();
    bool IsConnected();

    HRASCONN m_hRasConn = nullptr;
    RASDIALPARAMSA m_dialParams;
    RASCONNSTATUSA m_status;
};

bool IsRasConnected(HRASCONN connection);
// RAS's own text for an error number; empty when it has none.
std::string GetRasErrorText(DWORD error);
