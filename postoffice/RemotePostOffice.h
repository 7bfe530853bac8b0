#pragma once
// A post office that lives in a running server and is reached through an
// administrator session: over TCP with the TW protocol (TwLink), and over the
// LAN. The post office is the server's; this side keeps the complete post
// office as the server last sent it (its whole archive form) and answers the
// reading operations from that copy. Every change goes to the server as the
// session's own command and, once the server took it, the copy is fetched
// again, so what a caller reads afterwards is what the server holds.
//
// What the session cannot carry (message bodies, queues, a password check,
// renaming the post office) answers PO_E_FAILED with a text that says so.
#include "postoffice/Forms.h"
#include "postoffice/PostOffice.h"

#include <memory>
#include <mutex>
#include <string>

namespace po {

// An administrator session with a server. Each operation returns PO_OK or a
// failure whose reason is in the last error (SetLastError). Calls come one at
// a time (the post office holds a lock around them).
class RemoteLink {
public:
    virtual ~RemoteLink() = default;
    // Where the post office is, for messages ("mail.example:3110").
    virtual std::string Where() const = 0;
    // After a failed change: whether the session broke part-way, so the
    // server may have made it all the same.
    virtual bool MayHaveChanged() const { return false; }
    virtual PORESULT GetWhole(PostOfficeForm& form) = 0;
    virtual PORESULT CreateUser(const std::string& name, const std::string& password, const std::string& text,
                                const std::string& distinguishedName) = 0;
    virtual PORESULT RemoveUser(const std::string& name) = 0;
    virtual PORESULT SetPassword(const std::string& user, const std::string& password) = 0;
    virtual PORESULT AddAlias(const std::string& user, const std::string& alias) = 0;
    virtual PORESULT RemoveAlias(const std::string& user, const std::string& alias) = 0;
    virtual PORESULT ChangeName(const std::string& user, const std::string& newName, const std::string& text) = 0;
    virtual PORESULT SetDistinguishedName(const std::string& user, const std::string& distinguishedName) = 0;
    virtual PORESULT SetAdminName(const std::string& name) = 0;
    // Stores the given records and keeps the others.
    virtual PORESULT SetSettings(const SettingsForm& records) = 0;
    virtual PORESULT Save() = 0;
    // Ends the session politely; the link is not used afterwards.
    virtual void Close() = 0;
};

// What the post office and its mailboxes share: the link, the copy and the
// lock around both.
struct RemoteState {
    std::mutex mutex;
    std::unique_ptr<RemoteLink> link;
    PostOfficeForm form;

    ~RemoteState();
    // Fetches the copy again; call with the mutex held.
    PORESULT Refresh();
    // After a change: the change's result, or the refresh's failure. A
    // failure that may have changed the post office all the same reads the
    // copy again and stays a failure.
    PORESULT Changed(PORESULT rc);
    const UserForm* FindUser(const std::string& name, bool aliases) const;
};

// Makes the post office of an open link: fetches the copy first. On failure
// the link is closed and the result says why.
PORESULT OpenRemotePostOffice(std::unique_ptr<RemoteLink> link, CIPostOffice*& postOffice);

// PO_E_FAILED, with why as the last error.
PORESULT Refuse(const std::string& why);

// What the links send in their commands. No control characters: the server
// splits commands at line feeds (and TW at blanks too).
bool Printable(const std::string& text);
// A name for a command: not empty, printable, no blanks; else PO_E_FAILED
// naming what it is.
PORESULT CheckWord(const std::string& word, const char* what);
// "host" or "host:port" (port 1 to 65535, else why): the port is left as it
// was when none is given.
bool SplitPort(const std::string& location, std::string& host, unsigned& port, std::string& why);

// Fails with the text "<what> cannot be done on a post office reached
// through a server; ...", for operations no session carries.
PORESULT NotCarried(const std::string& what);

} // namespace po
