#pragma once
// The state of the stand-in Remote Access library that the dial-up tests
// load by name; the test reaches it through the library's FakeRasState.
#include "server/transport/RasApi.h"

struct FakeRasConnection {
    char entry[RAS_MaxEntryName + 1];
    DWORD state; // RASCS_Connected when up
};

struct FakeRas {
    FakeRasConnection connections[4];
    int count;          // connections listed
    DWORD dialResult;   // what RasDialA returns; on 0 it adds a connected entry
    int calls;          // every entry point called, counted
    int dials;
    int hangUps;
    char lastDialled[RAS_MaxEntryName + 1];
};

extern "C" FakeRas* FakeRasState();
