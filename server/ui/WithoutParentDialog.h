#pragma once
// A modeless notice window with no parent, made from a template id. Enter and
// Escape do not close it. Widgets live on the user-interface thread, so the
// window is made and destroyed there through queued calls; a notice thread
// only asks for it and never waits for the user-interface thread (which may
// be busy starting or stopping the server).
#include <memory>
#include <string>

class CWithoutParentDialog {
public:
    CWithoutParentDialog() = default;
    ~CWithoutParentDialog();
    CWithoutParentDialog(const CWithoutParentDialog&) = delete;
    CWithoutParentDialog& operator=(const CWithoutParentDialog&) = delete;

    // True when the window is on its way: there is a user-interface thread
    // and the template is known.
    bool Create(unsigned nIDTemplate);
    void SetWindowText(const std::string& strText);
    void DestroyWindow();

    struct State;

private:
    std::shared_ptr<State> m_pState;
};

// How many notice windows have been painted on the screen so far.
unsigned NoticesShown();

// Dialog templates of the notices.
constexpr unsigned IDD_SHUTDOWN = 142;
constexpr unsigned IDD_STARTUP = 146;
