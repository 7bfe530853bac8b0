/*
 * Gives code the numeric ids by which it asks for the server's texts, and declares the call that
 * makes those texts available to the platform's lookup. That call has to come before a text is
 * looked up by id. An id goes, for example, to StatusLineRes, which formats the text found under
 * it with the caller's arguments, so a changed text must still fit the arguments its callers pass.
 * Being constexpr, the ids can be included in many source files without clashing at link time.
 */
#pragma once
// The server's string table (ServerStrings.cpp).
#include <cstddef>

// Registers the table with the platform's string lookup; idempotent.
void RegisterServerStrings();

// String ids used by code.
constexpr unsigned IDS_APP_TITLE = 10100;
constexpr unsigned IDS_CANNOT_LOAD_PO = 10210;
// The ids do not stand in numerical order: 10208 comes after 10210 here. Search the whole header
// before giving out a number, because the compiler accepts two names with one value and both would
// then fetch the same text.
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
constexpr unsigned IDS_RR_SUBJECT = 10512;
constexpr unsigned IDS_RR_DELIVERED = 10513;
constexpr unsigned IDS_NDR_SUBJECT = 10514;
constexpr unsigned IDS_NDR_FIRST_LINE = 10515;
constexpr unsigned IDS_ORIGINAL_FOLLOWS = 10516;
constexpr unsigned IDS_STARTUP_FAILED = 10901;

// The frame, the commands and the status display.
constexpr unsigned IDS_CONFIRM_SHUTDOWN = 10201;
// This group shares the 102xx numbers with the startup texts above: 10210 and 10211 are taken
// there, 10213 and 10216 here.
constexpr unsigned IDS_SHUTDOWN_CONTROL_PANEL = 10202;
constexpr unsigned IDS_SHUTDOWN_INET_CLIENTS = 10203;
constexpr unsigned IDS_SHUTDOWN_IPC_CLIENTS = 10204;
constexpr unsigned IDS_CONFIRM_STOP = 10205;
constexpr unsigned IDS_CONFIRM_START = 10206;
constexpr unsigned IDS_CONFIRM_EMPTY_OUTPUT = 10213;
constexpr unsigned IDS_CANNOT_ADMINISTER = 10216;
constexpr unsigned IDS_STARTED_ON_FORMAT = 10701;
constexpr unsigned IDS_TOTAL_TIME_FORMAT = 10702;
constexpr unsigned IDS_ITEMS = 10703;
constexpr unsigned IDS_OUTGOING_MAIL = 10710;
constexpr unsigned IDS_USER_MAILBOXES = 10711;
constexpr unsigned IDS_TREE_ROOT = 10712;
constexpr unsigned IDS_MAILBOX_COLUMNS = 10730;
constexpr unsigned IDS_OUTGOING_COLUMNS = 10731;
constexpr unsigned IDS_ROW_TIME_FORMAT = 10732;
constexpr unsigned IDS_CONFIRM_DELETE = 10733;
constexpr unsigned IDS_CANNOT_DELETE = 10734;
// Commands; the toolbar's tooltips are the texts of its command ids.
constexpr unsigned ID_REFRESH_ALL = 32812;
// Serves as command id and as string id at once, so renumbering it moves the tooltip's text too.
constexpr unsigned ID_DELETE_MESSAGE = 32813;

// POP3 replies.
constexpr unsigned IDS_POP3_READY = 10304;
constexpr unsigned IDS_POP3_UNEXPECTED = 10305;
constexpr unsigned IDS_POP3_NO_MAILBOX = 10306;
constexpr unsigned IDS_POP3_USER_OK = 10307;
constexpr unsigned IDS_POP3_BAD_PASSWORD = 10308;
constexpr unsigned IDS_POP3_LOCKED = 10309;
constexpr unsigned IDS_POP3_MAILDROP = 10310;
constexpr unsigned IDS_POP3_SIGNING_OFF = 10311;
constexpr unsigned IDS_POP3_COUNT_SIZE = 10312;
constexpr unsigned IDS_POP3_NO_SUCH_MESSAGE = 10313;
constexpr unsigned IDS_POP3_ALREADY_DELETED = 10314;
constexpr unsigned IDS_POP3_LIST_HEAD = 10315;
constexpr unsigned IDS_POP3_LIST_LINE = 10316;
constexpr unsigned IDS_POP3_ID_REQUIRED = 10317;
constexpr unsigned IDS_POP3_OCTETS = 10318;
constexpr unsigned IDS_POP3_DELETED = 10319;
constexpr unsigned IDS_POP3_ID_AND_LINES_REQUIRED = 10320;
constexpr unsigned IDS_POP3_OK = 10321;
constexpr unsigned IDS_POP3_UIDL_ONE = 10322;
constexpr unsigned IDS_POP3_UIDL_LINE = 10323;
constexpr unsigned IDS_POP3_END = 10324;
constexpr unsigned IDS_POP3_LINE_TOO_LONG = 10325;
// The POP3 ids run without a gap from 10304 to 10326, which leaves 10327 as the next number free.
constexpr unsigned IDS_POP3_NOT_REMOVED = 10326;

// SMTP server replies.
constexpr unsigned IDS_SMTP_HELLO = 10400;
// Unlike the POP3 ids these have gaps: 10401, 10406, 10410, 10416 and 10419 have no name here.
constexpr unsigned IDS_SMTP_HELP = 10402;
constexpr unsigned IDS_SMTP_SENDER_OK = 10403;
constexpr unsigned IDS_SMTP_RCPT_OK = 10404;
constexpr unsigned IDS_SMTP_START_INPUT = 10405;
constexpr unsigned IDS_SMTP_DATA_OK = 10407;
constexpr unsigned IDS_SMTP_RESET = 10408;
constexpr unsigned IDS_SMTP_OK = 10409;
constexpr unsigned IDS_SMTP_GOODBYE = 10411;
constexpr unsigned IDS_SMTP_HELP_EHLO = 10412;
constexpr unsigned IDS_SMTP_SYNTAX = 10413;
constexpr unsigned IDS_SMTP_UNRECOGNIZED = 10414;
constexpr unsigned IDS_SMTP_NOT_IMPLEMENTED = 10415;
constexpr unsigned IDS_SMTP_BAD_SEQUENCE = 10417;
constexpr unsigned IDS_SMTP_GREETING = 10418;
constexpr unsigned IDS_SMTP_RELAY_DENIED = 10420;
constexpr unsigned IDS_SMTP_LINE_TOO_LONG = 10421;
