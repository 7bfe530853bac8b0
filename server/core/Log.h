#pragma once
// The server's log file: one plain text file, named with its categories in
// the post office's log record, that several processes may append to under a
// named mutex derived from its path. Every writer tests its category bit;
// nothing is written before KORVOLogInit succeeded or after LogDone.
//
// Line form: " HH:MM:SS Server#<n> <TAG> > <text>\r\n", n counting from 1 per
// process. Control bytes in the text are escaped (\r, \n, \t, \xHH) so that
// outside text can never forge a line.
#include "platform/Exceptions.h" // CatchKindText
#include "platform/StringTable.h" // ShowControlChars

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "postoffice/Records.h" // PO_LOG_INFO, the log configuration record

constexpr uint32_t LOG_UNEXPERROR = 0x1;
constexpr uint32_t LOG_MAIL = 0x2;
constexpr uint32_t LOG_INET = 0x4;
constexpr uint32_t LOG_MSG = 0x8;
constexpr uint32_t LOG_SECURITY = 0x10;
constexpr uint32_t LOG_VKT = 0x20;
constexpr uint32_t LOG_LAN = 0x40;
constexpr uint32_t LOG_TW = 0x80;
constexpr uint32_t LOG_DIALUP = 0x100;
constexpr uint32_t LOG_DNS = 0x200;
constexpr uint32_t LOG_DEBUG = 0x8000;

// Opens the log at path (emptied when this process is the first to use it)
// and writes the start block and the "KORVOLogInit Ok" line. FALSE when the
// file cannot be opened: the log then stays off.
bool KORVOLogInit(const char* path, uint32_t mask);
// Writes the closing block and closes the log; always leaves the mask at 0.
void LogDone();
// Formats and appends one line with the given tag; used by the writers.
void LogLine(const char* tag, const char* format, va_list args) TW_PRINTF(2, 0);

// True when the category is on (lets callers skip building costly text).
bool LogEnabled(uint32_t bit);
uint32_t LogMask();

void LogUnexpError(const char* format, ...) TW_PRINTF(1, 2);
void LogMail(const char* format, ...) TW_PRINTF(1, 2);
void LogInet(const char* format, ...) TW_PRINTF(1, 2);
void LogMsg(const char* format, ...) TW_PRINTF(1, 2);
void LogLan(const char* format, ...) TW_PRINTF(1, 2);
void LogTw(const char* format, ...) TW_PRINTF(1, 2);
void LogDialUp(const char* format, ...) TW_PRINTF(1, 2);
void LogDns(const char* format, ...) TW_PRINTF(1, 2);
// Written whatever the mask (still only while the file is open).
void LogAlways(const char* format, ...) TW_PRINTF(1, 2);

// An Inet line whose format is the string-table text of id; the arguments
// are checked against that text when the line is made.
template <class... A>
void LogInetRes(unsigned id, const A&... args)
{
    if (LogEnabled(LOG_INET))
        LogInet("%s", tw::FormatRes(id, args...).c_str());
}

// Steps of KORVOLogInit, public for tests.
bool CreateLogMutex(const char* path);
std::string LogMaskToString(uint32_t mask);
// The name of the mutex for a path: "_?_" + path + "_KORVOLogMutex", every
// "\" made "_", all in lower case.
std::string LogMutexName(const char* path);

// Trailing blanks, tabs, CR and LF cut; other control bytes escaped.
std::string EscapeLogText(std::string_view text);

// The exception ladder. Call inside a catch block (any catch, including
// catch (...)): writes "THREAD_CATCH:<where>: <kind>" for the exception being
// handled. LogDoubleCatch writes "THREAD_CATCH:<where>: DOUBLE EXCEPTION:
// <kind>", for a handler that failed again while handling.
void LogCatch(const char* where);
void LogDoubleCatch(const char* where);
