/*
 * Names the application, then does its whole work inside InitInstance, so the false returned there
 * means finished, not failed.
 */
#include "admin/AdminApp.h"

#include "admin/AdminHelpers.h"
#include "admin/AdminStrings.h"
#include "admin/CplWizard.h"
#include "platform/MessageBox.h"
#include "platform/StringTable.h"
#include "postoffice/PostOffice.h"

CAdminApp::CAdminApp() : CWinApp("Tarnwick Administrator")
{
    // Registration comes first because the title on the next line is read from this table, and
    // InitInstance later passes that title to the message boxes.
    admin::RegisterAdminStrings();
    m_pszAppName = tw::LoadString(AFX_IDS_APP_TITLE);
    // The administrator's product identity: its settings are
    // $XDG_CONFIG_HOME/Quorvane/Tarnwick Administrator.ini, [Settings].
    m_pszRegistryKey = "Quorvane";
    m_pszProfileName = "Tarnwick Administrator";
}

bool CAdminApp::InitInstance()
{
    SetAfxMessageBoxTitle(m_pszAppName.c_str());
    RunAdminWizard(nullptr);
    return false;
}

int CAdminApp::ExitInstance()
{
    return CWinApp::ExitInstance();
}

void CAdminApp::WinHelp(unsigned long, unsigned)
{
    ShowMessageBox("Sorry, The Help is not available yet", MB_OK);
}
