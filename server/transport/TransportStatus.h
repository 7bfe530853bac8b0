#pragma once
// Most events of the resolver and of dial-up are reported twice: once as a
// status line (no connection id) and once as a log line with the same text.
#include "platform/StringTable.h"

// A status line and an Inet log line.
void ReportStatusAndInet(const char* format, ...) TW_PRINTF(1, 2);
// A status line and a DialUp log line.
void ReportStatusAndDialUp(const char* format, ...) TW_PRINTF(1, 2);
// A status line alone, and one with a connection id ("ID=%d > " in front).
void TransportStatusLine(const char* format, ...) TW_PRINTF(1, 2);
void TransportStatusLineWithId(int id, const char* format, ...) TW_PRINTF(2, 3);
