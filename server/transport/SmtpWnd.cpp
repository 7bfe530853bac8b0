#include "server/transport/SmtpWnd.h"

LRESULT CSmtpWnd::WindowProc(unsigned message, WPARAM wParam, LPARAM lParam)
{
    return CWnd::WindowProc(message, wParam, lParam);
}
