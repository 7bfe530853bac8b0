/*
 * Holds the wizard's texts and hands them to the string table, from which tw::LoadString gives
 * them back by number. The application's constructor and both browse dialogs call
 * RegisterAdminStrings before they load a text, so whichever runs first does the work and the rest
 * pass through.
 */
#include "admin/AdminStrings.h"

#include "platform/StringTable.h"

#include <iterator>
#include <mutex>

namespace admin {

namespace {

// The extensions are stored without a '.', because AddExtension and the file filter put one in: a
// stored .tpo would make office..tpo.
const StringTableEntry kStrings[] = {
    {IDS_CHOOSE_COMPUTER, "&Choose a computer where is the\nTarnwick Server"},
    {IDS_CANNOT_CREATE_PO, "Unable to create a valid postoffice at that location. A postoffice can only be created "
                           "in an existing directory."},
    {IDS_NEED_ADMIN_NAME, "Type the name of the administrator mailbox before continuing."},
    {IDS_NO_SERVER, "The server does not respond."},
    {IDS_NAME_EMPTY, "The Name field cannot be empty."},
    {IDS_DEFAULT_ADMIN, "admin"},
    {IDS_DISPLAY_NAME_EMPTY, "The Display name field cannot be empty."},
    {IDS_NEED_COMPUTER, "Choose the computer name before continuing."},
    {IDS_OLD_VERSION, "Your postoffice has an old or an unsupported version."},
    {IDS_PO_IN_USE, "WARNING! Tarnwick Server is working with this Postoffice. You cannot overwrite it.\n\n"
                    "Click Back to change Postoffice."},
    {IDS_NEED_FILE, "Type the valid and existing file name before continuing."},
    {IDS_NO_RIGHT, "You has no right to administer this postoffice."},
    {IDS_PASSWORD_MISMATCH, "The password and confirmed password do not match. Please enter them again"},
    {IDS_PASSWORD_EMPTY, "The Password field cannot be empty."},
    {IDS_NEED_HOST, "Type valid Internet or IP address."},
    {IDS_DAMAGED_PO, "Invalid or damaged postoffice."},
    {IDS_EXT_POSTOFFICE, "tpo"},
    {IDS_DESC_POSTOFFICE, "Tarnwick Postoffice"},
    {IDS_EXT_ADDRESS_BOOK, "tqb"},
    {IDS_DESC_ADDRESS_BOOK, "Tarnwick address book"},
    {IDS_EXT_KEY_FILE, "sec"},
    {IDS_DESC_KEY_FILE, "Secret file"},
    {IDS_EXT_LOG_FILE, "txt"},
    {IDS_DESC_LOG_FILE, "Log file"},
    {AFX_IDS_APP_TITLE, "Tarnwick Administrator"},
};

} // namespace

void RegisterAdminStrings()
{
    static std::once_flag once;
    // Threads that arrive during the first call wait until the table is in place. The entries are
    // static, so they outlive the call.
    std::call_once(once, [] { tw::RegisterStringTable(kStrings, std::size(kStrings)); });
}

} // namespace admin
