#pragma once
// CUserHolder: the one post-office user a session acts for, and whether this
// session took that user's lock (CIMailBox::Activate). The POP3 server, the TW
// server and the post-office LAN session all take the lock through a holder,
// so one user is never in a POP3 transaction and an activated client session
// at once. A holder belongs to its session's thread.
#include "postoffice/PostOffice.h"

class CUserHolder {
public:
    CUserHolder() = default;
    CUserHolder(const CUserHolder&) = delete;
    CUserHolder& operator=(const CUserHolder&) = delete;
    // Whatever way the session ends, a lock it took goes back.
    ~CUserHolder()
    {
        Deactivate();
        Release();
    }

    // Holds user (its reference passes to the holder), not activated. A user
    // held before is released without being deactivated: a caller that may
    // hold an activated user deactivates it first.
    void Attach(CIMailBox* user)
    {
        if (m_pUser)
            m_pUser->Release();
        m_pUser = user;
        m_bActivated = false;
    }

    // Takes the user's lock. False when this holder has it already, when no
    // user is held, or when another holder has it.
    bool TryActivate()
    {
        if (m_bActivated || !m_pUser)
            return false;
        if (m_pUser->Activate(1) != 0)
            return false;
        m_bActivated = true;
        return true;
    }

    // Gives back a lock that this holder took; false (and no call to the post
    // office) when it took none.
    bool Deactivate()
    {
        if (!m_pUser || !m_bActivated)
            return false;
        m_bActivated = false;
        return m_pUser->Activate(0) == 0;
    }

    // Lets go of the user without deactivating it.
    void Release()
    {
        if (!m_pUser)
            return;
        CIMailBox* user = m_pUser;
        m_bActivated = false;
        m_pUser = nullptr;
        user->Release();
    }

    CIMailBox* Get() const { return m_pUser; }
    CIMailBox* operator->() const { return m_pUser; }
    bool IsActivated() const { return m_bActivated; }

    CIMailBox* m_pUser = nullptr;
    bool m_bActivated = false;
};
