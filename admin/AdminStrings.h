/*
 * Names the numbers under which the texts are registered, so that callers ask tw::LoadString for a
 * name rather than a bare number.
 */
#pragma once
// KORVOAdmin's string table: its texts by number, as the pages show them.

constexpr unsigned IDS_CHOOSE_COMPUTER = 5;
constexpr unsigned IDS_CANNOT_CREATE_PO = 6;
constexpr unsigned IDS_NEED_ADMIN_NAME = 7;
constexpr unsigned IDS_NO_SERVER = 10;
constexpr unsigned IDS_NAME_EMPTY = 11;
constexpr unsigned IDS_DEFAULT_ADMIN = 12;
constexpr unsigned IDS_DISPLAY_NAME_EMPTY = 13;
constexpr unsigned IDS_NEED_COMPUTER = 16;
constexpr unsigned IDS_OLD_VERSION = 28;
constexpr unsigned IDS_PO_IN_USE = 29;
constexpr unsigned IDS_NEED_FILE = 30;
constexpr unsigned IDS_NO_RIGHT = 31;
constexpr unsigned IDS_PASSWORD_MISMATCH = 39;
constexpr unsigned IDS_PASSWORD_EMPTY = 40;
constexpr unsigned IDS_NEED_HOST = 92;
constexpr unsigned IDS_DAMAGED_PO = 800;
// Each file kind has an extension and a description; BrowseForFile joins the two into its filter,
// as in Tarnwick Postoffice (*.tpo).
constexpr unsigned IDS_EXT_POSTOFFICE = 7201;
constexpr unsigned IDS_DESC_POSTOFFICE = 7203;
constexpr unsigned IDS_EXT_ADDRESS_BOOK = 7205;
constexpr unsigned IDS_DESC_ADDRESS_BOOK = 7206;
constexpr unsigned IDS_EXT_KEY_FILE = 7208;
constexpr unsigned IDS_DESC_KEY_FILE = 7209;
constexpr unsigned IDS_EXT_LOG_FILE = 7226;
constexpr unsigned IDS_DESC_LOG_FILE = 7227;
// Also the application's name and the title of the message boxes and the computer dialog.
constexpr unsigned AFX_IDS_APP_TITLE = 57344;

namespace admin {
// Registers the table (once; later calls do nothing).
void RegisterAdminStrings();
} // namespace admin
