#pragma once
// The opening and closing shared by the end-to-end helper tools: open the
// active post office, make it the one messages are stored in, run the tool's
// work, and release everything whatever happened.
#include "postoffice/PostOffice.h"
#include "server/core/Message.h"

#include <cstdio>
#include <functional>

inline int WithActivePostOffice(const char* tool, const std::function<int(CIPostOffice*)>& work)
{
    CIPOManager* manager = nullptr;
    CIPostOffice* po = nullptr;
    if (GetPOManager(manager, PO_LOCATION_FILE, PO_INTERFACE_VERSION) != PO_OK ||
        manager->Open(nullptr, nullptr, nullptr, po) != PO_OK) {
        std::fprintf(stderr, "%s: no post office: %s\n", tool, GetLastPOError().c_str());
        return 1;
    }
    SetMessagePostOffice(po);
    int rc = 0;
    try {
        rc = work(po);
    } catch (...) {
        std::fprintf(stderr, "%s: the message could not be stored\n", tool);
        rc = 1;
    }
    SetMessagePostOffice(nullptr);
    po->Release();
    manager->Release();
    return rc;
}
