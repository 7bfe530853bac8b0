// A stand-in Remote Access library: connections are records in memory, the
// handle of a connection is its slot number plus one.
#include "tests/server/transport/fake_ras/FakeRas.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {
// As a static it starts zeroed: no connections, counters at 0 and a dialResult of 0, so dials
// succeed until a test sets another result.
FakeRas g_state;

// The offset keeps slot 0 apart from a null handle: slot 0 gives handle 1, and null maps back to
// slot -1, which the range checks below turn away.
HRASCONN HandleOf(int slot) { return reinterpret_cast<HRASCONN>(static_cast<uintptr_t>(slot + 1)); }
int SlotOf(HRASCONN h) { return static_cast<int>(reinterpret_cast<uintptr_t>(h)) - 1; }
} // namespace

extern "C" {

FakeRas* FakeRasState() { return &g_state; }

DWORD RasDialA(void*, const char*, RASDIALPARAMSA* params, DWORD, void*, HRASCONN* connection)
{
    // Counted and recorded before the outcome is decided, so a failed dial also shows in calls,
    // dials and lastDialled.
    ++g_state.calls;
    ++g_state.dials;
    std::snprintf(g_state.lastDialled, sizeof g_state.lastDialled, "%s", params->szEntryName);
    if (g_state.dialResult != 0 || g_state.count >= 4) {
        *connection = nullptr;
        return g_state.dialResult;
    }
    FakeRasConnection& c = g_state.connections[g_state.count];
    std::snprintf(c.entry, sizeof c.entry, "%s", params->szEntryName);
    c.state = RASCS_Connected;
    *connection = HandleOf(g_state.count++);
    return 0;
}

DWORD RasEnumConnectionsA(RASCONNA* list, DWORD* size, DWORD* count)
{
    ++g_state.calls;
    // A null list or a short buffer gets the needed byte count back in *size. With two connections
    // that is 2 * sizeof(RASCONNA) and a result of 603; with none, a null list gets 0 and success.
    DWORD needed = static_cast<DWORD>(g_state.count * sizeof(RASCONNA));
    if (!list || *size < needed) {
        *size = needed;
        *count = 0;
        return g_state.count ? 603 : 0; // buffer too small, or nothing to list
    }
    for (int i = 0; i < g_state.count; ++i) {
        std::memset(&list[i], 0, sizeof list[i]);
        list[i].dwSize = sizeof list[i];
        list[i].hrasconn = HandleOf(i);
        std::snprintf(list[i].szEntryName, sizeof list[i].szEntryName, "%s", g_state.connections[i].entry);
    }
    *count = static_cast<DWORD>(g_state.count);
    return 0;
}

DWORD RasGetConnectStatusA(HRASCONN h, RASCONNSTATUSA* status)
{
    ++g_state.calls;
    int slot = SlotOf(h);
    if (slot < 0 || slot >= g_state.count)
        return 6; // invalid handle
    status->rasconnstate = g_state.connections[slot].state;
    std::snprintf(status->szDeviceType, sizeof status->szDeviceType, "modem");
    // The slot number tells devices apart: handle 1 reports Fake Modem 0.
    std::snprintf(status->szDeviceName, sizeof status->szDeviceName, "Fake Modem %d", slot);
    return 0;
}

DWORD RasGetErrorStringA(unsigned error, char* buffer, DWORD size)
{
    ++g_state.calls;
    std::snprintf(buffer, size, "fake error %u", error);
    return 0;
}

DWORD RasHangUpA(HRASCONN h)
{
    ++g_state.calls;
    // Counted before the handle is checked, so hanging up an unknown handle still adds to hangUps
    // and returns 0.
    ++g_state.hangUps;
    int slot = SlotOf(h);
    // A connection that was hung up is no longer listed.
    if (slot >= 0 && slot < g_state.count) {
        g_state.connections[slot].state = 0;
        g_state.connections[slot].entry[0] = 0;
    }
    return 0;
}

} // extern "C"
