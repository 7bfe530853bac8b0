/*
 * Formats each report once and passes the text to the status line, a log, or both. Inet reports
 * first go through the thread's innermost CHeldReports, found through t_held, which queues them if
 * there is one. Dial-up reports skip that step and go out at once.
 */
#include "server/transport/TransportStatus.h"

#include "server/core/Log.h"
#include "server/core/StatusLines.h"

#include <cstdarg>
#include <string>

namespace {

void StatusLineText(const std::string& text)
{
    // Passed as an argument because a percent sign in the text would otherwise be read as a
    // format.
    StatusLine("%s", text.c_str());
}

// The innermost holder alive on this thread.
thread_local CHeldReports* t_held = nullptr;

void StatusAndInetText(bool status, const std::string& text)
{
    if (CHeldReports::Hold(status, text))
        return;
    if (status)
        StatusLineText(text);
    LogInet("%s", text.c_str());
}

} // namespace

CHeldReports::CHeldReports() : m_pOuter(t_held)
{
    t_held = this;
}

CHeldReports::~CHeldReports()
{
    // After Release the holder is already unlinked, so t_held must not be set again.
    if (m_bHolding)
        t_held = m_pOuter;
}

bool CHeldReports::Hold(bool status, const std::string& text)
{
    if (!t_held)
        return false;
    t_held->m_lines.emplace_back(status, text);
    return true;
}

void CHeldReports::Release()
{
    if (!m_bHolding)
        return;
    m_bHolding = false;
    // Unlinked before the replay, or Hold would queue each line here again; with an outer holder,
    // the lines move into its queue instead.
    t_held = m_pOuter;
    std::vector<std::pair<bool, std::string>> lines;
    lines.swap(m_lines);
    for (const auto& [status, text] : lines)
        StatusAndInetText(status, text);
}

void ReportStatusAndInet(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = tw::FormatV(format, args);
    va_end(args);
    StatusAndInetText(true, text);
}

void ReportInet(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = tw::FormatV(format, args);
    va_end(args);
    StatusAndInetText(false, text);
}

void ReportStatusAndDialUp(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = tw::FormatV(format, args);
    va_end(args);
    StatusLineText(text);
    LogDialUp("%s", text.c_str());
}
