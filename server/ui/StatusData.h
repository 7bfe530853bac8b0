#pragma once
// What the status display shows, read from the rest of the server: the
// counters, the user mailboxes of the post office, and the messages of one
// folder as rows. Also the one safe way to delete a listed message.
#include "platform/Time.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CIMailBox;
class CIPostOffice;

int GetUserCount();
int GetSmtpCount();
uint32_t GetReceivedCount();
uint32_t GetTransmittedCount();
// Taken when the program was loaded.
CTime GetStartTime();
// Seconds since then.
int64_t GetRunningTime();

// Formats a clock time (local) with strftime's conversions, C-locale names.
std::string FormatLocalTime(const char* format, const CTime& t);
// Formats a span of seconds: %D days, %H hours (0-23), %M minutes (0-59),
// %S seconds (0-59), %% a percent sign.
std::string FormatTimeSpan(const char* format, int64_t seconds);

// One user mailbox of the tree; holds one reference to the mailbox.
struct CMailBoxInfo {
    CMailBoxInfo(const std::string& name, CIMailBox* mailbox);
    ~CMailBoxInfo();
    CMailBoxInfo(const CMailBoxInfo&) = delete;
    CMailBoxInfo& operator=(const CMailBoxInfo&) = delete;

    std::string m_strName;
    CIMailBox* m_pMailBox;
};
using CMailBoxInfoArray = std::vector<std::unique_ptr<CMailBoxInfo>>;

// One listed message.
struct CMessageInfo {
    std::string m_strElement;
    std::string m_strBody;
    std::string m_strMessageId;
    CTime m_time;
    std::string m_strOriginHost;
    int m_nLength = 0;
    int m_nRcpts = 0;
    std::string m_strRcptDomain;
};

// The rows of one folder and the mailbox they came from (one reference). A
// deleted row leaves its slot empty, so the others keep their indices.
class CMessageInfoArray {
public:
    CMessageInfoArray() = default;
    ~CMessageInfoArray();
    CMessageInfoArray(const CMessageInfoArray&) = delete;
    CMessageInfoArray& operator=(const CMessageInfoArray&) = delete;

    // Deletes the rows and releases the mailbox.
    void Clear();
    // Takes a reference of its own; the one held before is released.
    void SetMailBox(CIMailBox* mailbox);
    CIMailBox* GetMailBox() const { return m_pMailBox; }
    // True for the outgoing queue's rows.
    bool m_bOutgoing = false;

    std::vector<std::unique_ptr<CMessageInfo>> m_rows;

private:
    CIMailBox* m_pMailBox = nullptr;
};

// The user mailboxes of the post office; returns the count.
int EnumMailBoxNames(CIPostOffice* postOffice, CMailBoxInfoArray& boxes);
// The rows of a user's mailbox by name, or of the outgoing queue for
// nullptr; returns the count. Looking never removes anything: messages that
// cannot be read are left out.
int EnumFolderMessages(CIPostOffice* postOffice, const char* name, CMessageInfoArray& rows);

enum class DeleteResult { Deleted, Busy, Failed };
// Deletes one listed message without racing the server: a message of the
// outgoing queue only between the output worker's turns, a user's message
// only while no session holds the user (the deletion holds the user
// meanwhile). Busy: it could not now, and why says so. Failed: the element
// is gone already or the store refused. Exceptions go to the caller.
DeleteResult DeleteListedMessage(const CMessageInfoArray& rows, const CMessageInfo& row, std::string& why);

// How long a deletion waits for the output worker to finish a message.
constexpr int kOutgoingWaitMs = 30000;
