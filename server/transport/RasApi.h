#pragma once
// The Remote Access entry points, bound at run time by name. Where the
// library (or one entry point) is missing, every call wrapper reports error 8
// and does nothing, as on a computer without Remote Access; this platform
// ships none, so that is the normal case here.
#include <cstdint>

using DWORD = uint32_t;
using HRASCONN = struct RasConnection*;

constexpr DWORD RAS_ERROR_NOT_ENOUGH_MEMORY = 8; // what a missing library reports
constexpr DWORD RASCS_Connected = 0x2000;

constexpr int RAS_MaxEntryName = 256;
constexpr int RAS_MaxDeviceType = 16;
constexpr int RAS_MaxDeviceName = 128;
constexpr int RAS_MaxPhoneNumber = 128;
constexpr int RAS_MaxCallbackNumber = 128;
constexpr int RAS_MaxUserName = 256;
constexpr int RAS_MaxPassword = 256;
constexpr int RAS_MaxDomain = 15;

// The records as the library takes them; dwSize is always the record's own
// size on this platform.
struct RASDIALPARAMSA {
    DWORD dwSize;
    char szEntryName[RAS_MaxEntryName + 1];
    char szPhoneNumber[RAS_MaxPhoneNumber + 1];
    char szCallbackNumber[RAS_MaxCallbackNumber + 1];
    char szUserName[RAS_MaxUserName + 1];
    char szPassword[RAS_MaxPassword + 1];
    char szDomain[RAS_MaxDomain + 1];
};

struct RASCONNSTATUSA {
    DWORD dwSize;
    DWORD rasconnstate;
    DWORD dwError;
    char szDeviceType[RAS_MaxDeviceType + 1];
    char szDeviceName[RAS_MaxDeviceName + 1];
};

struct RASCONNA {
    DWORD dwSize;
    HRASCONN hrasconn;
    char szEntryName[RAS_MaxEntryName + 1];
    char szDeviceType[RAS_MaxDeviceType + 1];
    char szDeviceName[RAS_MaxDeviceName + 1];
};

using PFN_RasDialA = DWORD (*)(void* extensions, const char* phonebook, RASDIALPARAMSA* params,
                               DWORD notifierType, void* notifier, HRASCONN* connection);
using PFN_RasEnumConnectionsA = DWORD (*)(RASCONNA* connections, DWORD* size, DWORD* count);
using PFN_RasGetConnectStatusA = DWORD (*)(HRASCONN connection, RASCONNSTATUSA* status);
using PFN_RasGetErrorStringA = DWORD (*)(unsigned error, char* buffer, DWORD size);
using PFN_RasHangUpA = DWORD (*)(HRASCONN connection);

struct RasApi {
    // The library's name on this platform.
    static constexpr const char* kLibraryName = "librasapi32.so";
    static constexpr int kSlots = 22;
    static const char* const kEntryNames[kSlots];

    // Empties every slot, then loads the library by name and binds what it
    // has. Run once at program start; tests load a stand-in the same way.
    static void Load(const char* libraryName = kLibraryName);
    static void Bind();
    static void Unload();

    static void* s_slots[kSlots];
    static void* s_hModule;
};

DWORD CallRasDial(void* extensions, const char* phonebook, RASDIALPARAMSA* params, DWORD notifierType,
                  void* notifier, HRASCONN* connection);
DWORD CallRasEnumConnections(RASCONNA* connections, DWORD* size, DWORD* count);
DWORD CallRasGetConnectStatus(HRASCONN connection, RASCONNSTATUSA* status);
DWORD CallRasGetErrorString(unsigned error, char* buffer, DWORD size);
DWORD CallRasHangUp(HRASCONN connection);
