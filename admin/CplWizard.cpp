#include "admin/CplWizard.h"

#include "admin/AdminHelpers.h"
#include "admin/AdminStrings.h"
#include "admin/CplPages.h"
#include "platform/MessageBox.h"
#include "platform/StringTable.h"

#include <QApplication>
#include <QCursor>

#include <memory>

CCplWizardData* g_pWizardData = nullptr;

namespace {

// The wait cursor for the length of a call into the store; Restore ends it
// early (before the store's own dialogs).
class CWaitCursor {
public:
    CWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~CWaitCursor() { Restore(); }
    void Restore()
    {
        if (m_on)
            QApplication::restoreOverrideCursor();
        m_on = false;
    }

private:
    bool m_on = true;
};

} // namespace

namespace admin {

CPropertySheet* BuildAdminWizard(QWidget* parent, CCplWizardData* data)
{
    RegisterAdminStrings();
    auto* sheet = new CPropertySheet(parent);
    g_pWizardData = data;
    auto* common = new CCplPageCommon;
    common->m_nChoice = MODE_CREATE;
    sheet->AddPage(common);
    sheet->AddPage(new CCplPageModify1);
    sheet->AddPage(new CCplPageModify3);
    sheet->AddPage(new CCplPageModify2);
    sheet->AddPage(new CCplPageCreate1);
    sheet->AddPage(new CCplPageCreate2);
    sheet->AddPage(new CCplPageCreate3);
    return sheet;
}

} // namespace admin

void RunAdminWizard(QWidget* parent)
{
    CCplWizardData data;
    std::unique_ptr<CPropertySheet> sheet(admin::BuildAdminWizard(parent, &data));
    sheet->DoModal();
    sheet.reset();
    g_pWizardData = nullptr;
}

long OpenAndConfigurePO(CCplWizardData* data, QWidget* sheet, bool isNew)
{
    CWaitCursor wait;
    CIPOManager* manager = nullptr;
    CIPostOffice* postOffice = nullptr;
    long result = GetPOManager(manager, uint32_t(data->locationType), PO_INTERFACE_VERSION);
    // A manager handed back with a failure is not used: the failure stands.
    if (result == 0 && manager)
        result = manager->Open(data->location.c_str(), data->adminName.c_str(), data->password.c_str(), postOffice);
    if (result == 0 && postOffice) {
        wait.Restore();
        const bool isLocal = data->mode == MODE_CREATE || data->mode == MODE_ADMINISTER_HERE;
        ConfigurePO(postOffice, isNew ? 1 : 0, sheet, isLocal ? 1 : 0);
    }
    wait.Restore();
    if (postOffice)
        postOffice->Release();
    if (manager)
        manager->Release();
    return result;
}

long CreateAndConfigurePO(CCplWizardData* data, QWidget* sheet)
{
    long result = 0;
    {
        CWaitCursor wait;
        CIPOManager* manager = nullptr;
        result = GetPOManager(manager, uint32_t(data->locationType), PO_INTERFACE_VERSION);
        if (result == 0 && manager) {
            // The confirmation page asked whether an existing post office
            // may go; the store still refuses one a server works with.
            try {
                result = manager->Create(data->location.c_str(), data->adminName.c_str(), data->password.c_str(),
                                         data->displayName.c_str(), PO_CREATE_REPLACE);
            } catch (...) {
                result = PO_E_FAILED; // a create that threw made nothing to open
            }
        }
        if (manager)
            manager->Release();
    }
    // Only a post office made just now is opened as new.
    if (result == 0)
        result = OpenAndConfigurePO(data, sheet, true);
    return result;
}

void ReportPOError(QWidget* owner, long result)
{
    if (result == 0)
        return;
    unsigned id = IDS_DAMAGED_PO;
    switch (PORESULT(result)) {
    case PO_E_ACCESS: id = IDS_NO_RIGHT; break;
    case PO_E_VERSION: id = IDS_OLD_VERSION; break;
    case PO_E_NO_SERVER: id = IDS_NO_SERVER; break;
    default: break;
    }
    std::string text = tw::LoadString(id);
    // The store says what went wrong in its own words; the administrator
    // sees that under the message.
    const std::string why = GetLastPOError();
    if (!why.empty())
        text += "\n\n" + why;
    ShowMessageBox(text, MB_ICONSTOP, owner);
}

void ShowNoTcpWarning(QWidget* parent)
{
    if (GetSettingInt(SETTING_NO_TCP_WARNING, 0) != 0)
        return;
    CNoTcpWarningDlg dialog(parent);
    dialog.exec();
    if (dialog.m_bDontShowAgain)
        SetSettingInt(SETTING_NO_TCP_WARNING, 1);
}
