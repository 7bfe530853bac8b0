#pragma once
// The administration wizard: the record its pages share and the hand-over of
// the post office to the store's own settings dialogs.
#include "postoffice/PostOffice.h"

#include <string>

class QWidget;

constexpr int MODE_CREATE = 0;
constexpr int MODE_ADMINISTER_HERE = 1;
constexpr int MODE_ADMINISTER_REMOTE = 2;

struct CCplWizardData {
    int mode = MODE_CREATE;
    int locationType = PO_LOCATION_FILE;
    std::string location;    // file path, computer name or host, by locationType
    std::string adminName;
    std::string password;
    std::string displayName; // create only
};

// The record of the running wizard (set by RunAdminWizard).
extern CCplWizardData* g_pWizardData;

void RunAdminWizard(QWidget* parent);
long OpenAndConfigurePO(CCplWizardData* data, QWidget* sheet, bool isNew);
long CreateAndConfigurePO(CCplWizardData* data, QWidget* sheet);
void ReportPOError(QWidget* owner, long result);
void ShowNoTcpWarning(QWidget* parent);

class CPropertySheet;
namespace admin {
// Builds the sheet with its seven pages over data (for RunAdminWizard and
// the tests); the caller runs and deletes it.
CPropertySheet* BuildAdminWizard(QWidget* parent, CCplWizardData* data);
} // namespace admin
