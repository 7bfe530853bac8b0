/*
 * Loads a library at program start and keeps its entry points in one table of untyped pointers,
 * which the call wrappers cast to a signature at each call. A wrapper looks at nothing but its
 * slot, so a failed load and a single missing entry point take the same path. The name table, the
 * slots and the Slot numbers must keep one common order.
 */
#include "server/transport/RasApi.h"

#include <dlfcn.h>

#include <cstdlib>

const char* const RasApi::kEntryNames[RasApi::kSlots] = {
    "RasEnumEntriesA",        "RasEnumEntriesW",        "RasCreatePhonebookEntryA", "RasCreatePhonebookEntryW",
    "RasEditPhonebookEntryA", "RasEditPhonebookEntryW", "RasDialA",                 "RasDialW",
    "RasEnumConnectionsA",    "RasEnumConnectionsW",    "RasGetConnectStatusA",     "RasGetConnectStatusW",
    "RasGetErrorStringA",     "RasGetErrorStringW",     "RasHangUpA",               "RasHangUpW",
    "RasGetProjectionInfoA",  "RasGetProjectionInfoW",  "RasSetEntryDialParamsA",   "RasSetEntryDialParamsW",
    "RasGetEntryDialParamsA", "RasGetEntryDialParamsW",
};

void* RasApi::s_slots[RasApi::kSlots] = {};
void* RasApi::s_hModule = nullptr;

namespace {

// Positions in kEntryNames: 6 is "RasDialA", 8 is "RasEnumConnectionsA". A name inserted ahead of
// them shifts the rest, and a wrapper would then call another function through the wrong
// signature.
enum Slot { kDialA = 6, kEnumConnectionsA = 8, kGetConnectStatusA = 10, kGetErrorStringA = 12, kHangUpA = 14 };

template <class F>
F SlotAs(Slot slot)
{
    return reinterpret_cast<F>(RasApi::s_slots[slot]);
}

// Bound before the application object starts, freed when the program exits.
struct RasApiLoader {
    RasApiLoader()
    {
        RasApi::Load();
        std::atexit(RasApi::Unload);
    }
} g_rasApiLoader;

} // namespace

void RasApi::Load(const char* libraryName)
{
    Unload();
    // RTLD_NOW makes a library with unresolved functions fail here, not at a later call.
    s_hModule = dlopen(libraryName, RTLD_NOW | RTLD_LOCAL);
    if (s_hModule)
        Bind();
}

void RasApi::Bind()
{
    // dlsym gives null for a name the library lacks, so that slot stays empty while the others are
    // bound.
    for (int i = 0; i < kSlots; ++i)
        s_slots[i] = dlsym(s_hModule, kEntryNames[i]);
}

void RasApi::Unload()
{
    // Emptied before dlclose, so that no slot is left pointing into an unloaded library.
    for (void*& slot : s_slots)
        slot = nullptr;
    if (s_hModule)
        dlclose(s_hModule);
    s_hModule = nullptr;
}

DWORD CallRasDial(void* extensions, const char* phonebook, RASDIALPARAMSA* params, DWORD notifierType,
                  void* notifier, HRASCONN* connection)
{
    auto f = SlotAs<PFN_RasDialA>(kDialA);
    return f ? f(extensions, phonebook, params, notifierType, notifier, connection) : RAS_ERROR_NOT_ENOUGH_MEMORY;
}

DWORD CallRasEnumConnections(RASCONNA* connections, DWORD* size, DWORD* count)
{
    auto f = SlotAs<PFN_RasEnumConnectionsA>(kEnumConnectionsA);
    return f ? f(connections, size, count) : RAS_ERROR_NOT_ENOUGH_MEMORY;
}

DWORD CallRasGetConnectStatus(HRASCONN connection, RASCONNSTATUSA* status)
{
    auto f = SlotAs<PFN_RasGetConnectStatusA>(kGetConnectStatusA);
    return f ? f(connection, status) : RAS_ERROR_NOT_ENOUGH_MEMORY;
}

DWORD CallRasGetErrorString(unsigned error, char* buffer, DWORD size)
{
    auto f = SlotAs<PFN_RasGetErrorStringA>(kGetErrorStringA);
    // With an empty slot the buffer is not written: look at the result before reading the text.
    return f ? f(error, buffer, size) : RAS_ERROR_NOT_ENOUGH_MEMORY;
}

DWORD CallRasHangUp(HRASCONN connection)
{
    auto f = SlotAs<PFN_RasHangUpA>(kHangUpA);
    return f ? f(connection) : RAS_ERROR_NOT_ENOUGH_MEMORY;
}
