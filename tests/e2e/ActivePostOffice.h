#pragma once
// The opening and closing shared by the end-to-end helper tools: open the
// active post office, make it the one messages are stored in, run the tool's
// work, and release everything whatever happened.
#include "postoffice/PostOffice.h"
#include "server/core/HeaderText.h"
#include "server/core/Message.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

// A Message-Id that no other run of a tool gives: the server's own form
// counts within one process only, and a test runs a tool many times in one
// second.
inline std::string ToolMessageId(const char* tool)
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return NewMessageId(std::to_string(getpid()) + "." +
                        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) + "." +
                        tool + ".test");
}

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
