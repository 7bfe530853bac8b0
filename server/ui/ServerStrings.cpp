/*
 * Keeps the server's message texts in one constant table, keyed by number, and hands the whole
 * table to the platform's string lookup. The table does nothing until RegisterServerStrings has
 * run, so that call belongs before the first lookup of these ids. The IDS_ constants in
 * ServerStrings.h repeat some of the numbers by hand, and no compile-time check ties the two
 * together, so a renumbered entry needs its constant changed too. Texts with % fields are formats
 * whose arguments must match in order and type: 10224 takes a string and then an int.
 */
#include "server/ui/ServerStrings.h"

#include "platform/StringTable.h"

#include <mutex>

// One entry a line, kept in id order; a new text is one new line.
static const StringTableEntry kServerStrings[] = {
    {10100, "Quorvane Tarnwick Server"},
    {10201, "Are you sure you want to shutdown\nQuorvane Tarnwick Server?"},
    {10202, "Postoffice is editing via Control Panel !\n Are you sure you want to shutdown ?"},
    {10203, "One or more Internet clients are active !\n Are you sure you want to shutdown ?"},
    {10204, "One or more IPC clients are active !\n Are you sure you want to shutdown ?"},
    {10205, "Do you want to Stop Server ?"},
    {10206, "Do you want to Start Server ?"},
    {10208, "Postoffice Error: Version mismatch"},
    {10210, "You cannot load postoffice"},
    {10211, "Postoffice Error: your tpo file may be corrupt or version mismatch, server stopped"},
    {10220, "MyHostName=%s, MyInternetAddress=%s"},
    {10221, "Windows sockets (TCP/IP) initialization failed."},
    {10222, "Windows sockets service is not accessible."},
    {10224, "Windows sockets for %s wasn't created, error #%d"},
    {10225, "IP address for this computer undefined."},
    {10230, "SMTP (port %d): service %s"},
    {10231, "POP3 (port %d): service %s"},
    {10232, "TW INET (port %d): service %s"},
    {10234, "TW LAN: service %s"},
    {10304, "+OK POP3 server ready"},
    {10305, "-ERR unexpected command %s"},
    {10306, "-ERR sorry, no mailbox for %s here"},
    {10307, "+OK %s is a real hoopy frood"},
    {10308, "-ERR invalid password"},
    {10309, "-ERR maildrop already locked"},
    {10310, "+OK %s's maildrop has %ld messages (%ld octets)"},
    {10311, "+OK Tarnwick POP3 server signing off"},
    {10312, "+OK %ld %ld"},
    {10313, "-ERR no such message, only %ld messages in maildrop"},
    {10314, "-ERR message %ld already deleted"},
    {10315, "+OK %ld messages (%ld octets)"},
    {10316, "%ld %ld"},
    {10317, "-ERR message ID required"},
    {10318, "+OK %ld octets"},
    {10319, "+OK message %ld deleted"},
    {10320, "-ERR message ID and Number of lines required"},
    {10321, "+OK"},
    {10322, "+OK %ld %s"},
    {10323, "%ld %s"},
    {10324, "."},
    {10325, "-ERR command line too long"},
    {10400, "%s Hello %s, pleased to meet you"},
    {10402, "Implemented command: HELO,MAIL,RCPT,DATA,RSET,\n   SEND,SOML,SAML,HELP,NOOP,QUIT."},
    {10403, "%s Sender Ok"},
    {10404, "%s Recipient Ok"},
    {10405, "Start mail input; end with <CRLF>.<CRLF>"},
    {10407, "Data Ok"},
    {10408, "Reset State"},
    {10409, "Ok"},
    {10411, "%s Closing connection. Goodbye!"},
    {10412, "Implemented command: HELO,MAIL,RCPT,DATA,RSET,\n   SEND,SOML,SAML,HELP,NOOP,QUIT,\n parametrs BODY=(7BIT/8BITMIME) and SIZE=DDD for MAIL command"},
    {10413, "Syntax error in parameters or arguments"},
    {10414, "Syntax error, command unrecognized"},
    {10415, "Command not implemented"},
    {10417, "Bad sequence of commands"},
    {10418, "%s Quorvane Tarnwick Server 1.0 ready at %s\nESMTP spoken here"},
    {10420, "Relaying denied"},
    {10421, "Line too long"},
    {10512, "Return-Receipt"},
    {10513, "------ Message delivered to '%s'."},
    {10514, "Undeliverable mail"},
    {10515, "------ Message for '%s' has been undelivered: '%s'."},
    {10516, "      ------ Original message follows ------"},
    {10901, "Server start-up failed: %s"},
};

// May be called from several places and threads: the first call registers the table, and later
// ones return without touching the lookup.
void RegisterServerStrings()
{
    // Static, so that all calls share one flag; an automatic one would be new each time and
    // register the table again.
    static std::once_flag once;
    // A thread that arrives during the registration waits for it to finish, so the table is
    // registered whenever this returns. If the registration throws, the flag stays unset and the
    // next call tries again. std::size takes the count from the array itself, so an added entry is
    // included without a number to update.
    std::call_once(once, [] { tw::RegisterStringTable(kServerStrings, std::size(kServerStrings)); });
}
