#pragma once
// The hidden window that other threads send (blocking, with a result) or post
// messages to. It lives on the thread that creates it and handles every
// message there, one at a time, through its event loop.
#include <cstdint>
#include <memory>
#include <string>

class CCallTarget;

using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

constexpr unsigned WM_USER = 0x0400;

class CWnd {
public:
    CWnd() = default;
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    // Creates the window on the calling thread (which runs an event loop).
    bool CreateEx(const std::string& strTitle);
    // Destroys it on its own thread; messages not yet handled are dropped and
    // a sender still waiting gets 0.
    bool DestroyWindow();
    bool IsWindow() const;

    // Runs WindowProc on the window's thread and returns its result; the
    // calling thread waits without a time limit. On the window's own thread
    // it is a plain call. 0 when there is no window.
    LRESULT SendMessage(unsigned message, WPARAM wParam = 0, LPARAM lParam = 0);
    // Queues the message; false when there is no window.
    bool PostMessage(unsigned message, WPARAM wParam = 0, LPARAM lParam = 0);

    const std::string& GetWindowText() const { return m_strTitle; }

protected:
    virtual LRESULT WindowProc(unsigned message, WPARAM wParam, LPARAM lParam);

private:
    std::shared_ptr<CCallTarget> m_pTarget;
    std::string m_strTitle;
};
