#pragma once
// Most events of the resolver and of dial-up are reported twice: once as a
// status line (no connection id) and once as a log line with the same text.
#include "platform/StringTable.h"

#include <string>
#include <utility>
#include <vector>

// A status line and an Inet log line.
void ReportStatusAndInet(const char* format, ...) TW_PRINTF(1, 2);
// A status line and a DialUp log line.
void ReportStatusAndDialUp(const char* format, ...) TW_PRINTF(1, 2);

// An Inet log line alone, held back like ReportStatusAndInet's while a
// CHeldReports is alive on the thread.
void ReportInet(const char* format, ...) TW_PRINTF(1, 2);

// While one is alive on a thread, that thread's ReportStatusAndInet and
// ReportInet lines are kept back: work that may still be rolled back reports
// nothing until Release, after its commit; lines held when it goes without
// Release are dropped (the work they told of was undone). Nests: an inner
// one holds for the outer.
class CHeldReports {
public:
    CHeldReports();
    CHeldReports(const CHeldReports&) = delete;
    CHeldReports& operator=(const CHeldReports&) = delete;
    ~CHeldReports();
    // Writes the held lines, in their order, and stops holding.
    void Release();

    // Keeps the line when a holder is alive on this thread.
    static bool Hold(bool status, const std::string& text);

private:
    std::vector<std::pair<bool, std::string>> m_lines; // (with status line, text)
    CHeldReports* m_pOuter = nullptr;
    bool m_bHolding = true;
};
