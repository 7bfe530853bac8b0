#pragma once
// The server's string table (server/ui/ServerStrings.cpp).
#include <cstddef>

// Registers the table with the platform's string lookup; idempotent.
void RegisterServerStrings();

// String ids used by code.
constexpr unsigned IDS_APP_TITLE = 10100;
constexpr unsigned IDS_CANNOT_LOAD_PO = 10210;
constexpr unsigned IDS_PO_VERSION = 10208;
constexpr unsigned IDS_PO_CORRUPT = 10211;
constexpr unsigned IDS_MY_HOST = 10220;
constexpr unsigned IDS_SOCKETS_INIT_FAILED = 10221;
constexpr unsigned IDS_SOCKETS_NOT_ACCESSIBLE = 10222;
constexpr unsigned IDS_LISTENER_NOT_CREATED = 10224;
constexpr unsigned IDS_NO_IP_ADDRESS = 10225;
constexpr unsigned IDS_SMTP_SERVICE = 10230;
constexpr unsigned IDS_POP3_SERVICE = 10231;
constexpr unsigned IDS_TW_INET_SERVICE = 10232;
constexpr unsigned IDS_TW_LAN_SERVICE = 10234;
constexpr unsigned IDS_STARTUP_FAILED = 10901;
