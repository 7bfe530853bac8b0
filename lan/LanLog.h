#pragma once
// Where the LAN layer's own lines go. The layer lies below the server's log
// file and is used by client programs too, so the program says where: the
// server sends them into its log (unexpected errors and the LAN category);
// a client that sets nothing drops them, and learns of a failure from the
// call that failed.
#include "platform/StringTable.h"

#include <string>

enum class LanLogKind { error, lan };
using LanLogSink = void (*)(LanLogKind kind, const std::string& line);

void SetLanLogSink(LanLogSink sink);

void LanLogError(const char* format, ...) TW_PRINTF(1, 2);
void LanLogLan(const char* format, ...) TW_PRINTF(1, 2);
// Inside a catch block: "THREAD_CATCH:<where>: <kind>" as an error line.
void LanLogCatch(const char* where);
