// CIPostOffice, CIMailBox and CIServerConfig of a post office in a running
// server, answered from the copy of its whole form and changed through the
// link's administrator session.
#include "postoffice/RemotePostOffice.h"

#include "platform/Archive.h"
#include "postoffice/PostOfficeImpl.h"
#include "postoffice/Records.h"
#include "postoffice/RefCounted.h"

#include <cstring>

namespace po {

namespace {

PORESULT NoUser(const std::string& name)
{
    SetLastError("no user named '" + name + "' on the server");
    return PO_E_USER_NOT_FOUND;
}

// Holds the user's name, not a pointer into the copy, because each refresh replaces the copy; the
// user is looked up again at each call that needs its data. The shared state lets a mailbox
// outlive the post office object that opened it.
class RemoteMailBox : public RefCounted<CIMailBox> {
public:
    RemoteMailBox(std::shared_ptr<RemoteState> state, std::string name)
        : m_state(std::move(state)), m_name(std::move(name)) {}

    PORESULT AddAlias(const char* alias) override
    {
        return Change([&](RemoteLink& link) { return link.AddAlias(m_name, Str(alias)); });
    }
    PORESULT RemoveAlias(const char* alias) override
    {
        return Change([&](RemoteLink& link) { return link.RemoveAlias(m_name, Str(alias)); });
    }
    PORESULT GetAliases(std::string& aliasesOnePerLine) override
    {
        // Cleared before the lookup, so a user that is gone leaves an empty text. Each alias ends
        // with a line feed, the last one too.
        aliasesOnePerLine.clear();
        return Read([&](const UserForm& user) {
            for (const std::string& alias : user.aliases)
                aliasesOnePerLine += alias + "\n";
        });
    }
    PORESULT Commit(int) override
    {
        // Saving changes nothing in the copy, so the result does not go through Changed and
        // nothing is fetched again.
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->link->Save();
    }
    PORESULT GetStorage(CStorage&) override { return NotCarried("a user's mailbox storage"); }
    PORESULT GetName(char* buffer, unsigned size) override
    {
        // The lock is for m_name, which ChangeName may be replacing on another thread. The user is
        // not looked up, so this answers even after the user was removed.
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return CopyOut(m_name, buffer, size);
    }
    PORESULT GetDisplayName(std::string& text) override
    {
        return Read([&](const UserForm& user) { text = user.display; });
    }
    PORESULT SetDistinguishedName(const std::string& distinguishedName) override
    {
        return Change([&](RemoteLink& link) { return link.SetDistinguishedName(m_name, distinguishedName); });
    }
    PORESULT GetDistinguishedName(std::string& distinguishedName) override
    {
        return Read([&](const UserForm& user) { distinguishedName = user.distinguishedName; });
    }
    PORESULT CheckPassword(const char*) override { return NotCarried("checking a password"); }
    // Does by itself what Change does for the others, since it needs the user's present display
    // text and must replace m_name under the same lock.
    PORESULT ChangeName(const char* newName, const char* text) override
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        const UserForm* user = m_state->FindUser(m_name, false);
        if (!user)
            return NoUser(m_name);
        // The session always sets the display text with the name: keep the
        // one the server has when none is given.
        const std::string display = text ? std::string(text) : user->display;
        PORESULT rc = m_state->link->ChangeName(m_name, Str(newName), display);
        // Follows the server's answer and not the refresh: once the server took the new name, the
        // old one would no longer be found in a fresh copy, even if the fetch just below fails.
        if (rc == PO_OK)
            m_name = Str(newName);
        return m_state->Changed(rc);
    }
    PORESULT SetPassword(const char* password) override
    {
        return Change([&](RemoteLink& link) { return link.SetPassword(m_name, Str(password)); });
    }
    PORESULT Activate(int) override { return NotCarried("locking a user"); }
    PORESULT Serialize(CArchive& archive) override
    {
        if (archive.IsLoading())
            return Refuse("a user cannot be loaded from its archive form");
        // The user is copied under the lock and written after it is released, so a slow archive
        // does not hold up other callers.
        UserForm copy;
        PORESULT rc = Read([&](const UserForm& user) { copy = user; });
        if (rc == PO_OK)
            WriteUserForm(archive, copy);
        return rc;
    }

private:
    // Private, so that a mailbox ends only through Release, whose delete gets here by the virtual
    // destructor.
    ~RemoteMailBox() override = default;

    // Runs fn on the user as the copy has it, with no traffic to the server. The mutex is held
    // meanwhile and is not recursive: fn must not call another locking method, nor keep the
    // reference after it returns.
    template <class F>
    PORESULT Read(F&& fn)
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        const UserForm* user = m_state->FindUser(m_name, false);
        if (!user)
            return NoUser(m_name);
        fn(*user);
        return PO_OK;
    }
    // Runs fn, which sends one command, and passes its result to Changed while still holding the
    // lock, so no other caller can read the copy between the change and its refresh. A user
    // missing from the copy is reported without asking the server.
    template <class F>
    PORESULT Change(F&& fn)
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (!m_state->FindUser(m_name, false))
            return NoUser(m_name);
        return m_state->Changed(fn(*m_state->link));
    }

    std::shared_ptr<RemoteState> m_state;
    std::string m_name; // guarded by the state's mutex
};

class RemoteServerConfig : public RefCounted<CIServerConfig> {
public:
    explicit RemoteServerConfig(std::shared_ptr<RemoteState> state) : m_state(std::move(state)) {}

    // On entry size is the room in buffer, on return the full size of the record. A routing record
    // with 1 exception has 1032 bytes: given room for 520, the first 520 are copied and size
    // becomes 1032. A null buffer just asks for the size.
    PORESULT GetProperty(uint32_t id, void* buffer, unsigned long* size) override
    {
        if (!size)
            return PO_E_FAILED;
        const size_t fixed = DefaultRecordSize(id);
        if (fixed == 0)
            return Refuse("unknown property id " + std::to_string(id));
        std::lock_guard<std::mutex> lock(m_state->mutex);
        auto it = m_state->form.settings.find(id);
        // A record the server did not send reads as zeros in its fixed size, which for routing and
        // local domains means a count of 0.
        const std::string record = it != m_state->form.settings.end() ? it->second : std::string(fixed, '\0');
        if (buffer)
            memcpy(buffer, record.data(), std::min<size_t>(record.size(), *size));
        *size = record.size();
        return PO_OK;
    }
    PORESULT SetProperty(uint32_t id, const void* buffer, unsigned long size) override
    {
        std::string why;
        if (!ValidateRecord(id, buffer, size, why))
            return Refuse(why);
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // Validation has made sure that buffer is not null and holds a whole record. The map has
        // this one entry, and the link keeps the records that are not in it.
        SettingsForm records{{id, std::string(static_cast<const char*>(buffer), size)}};
        return m_state->Changed(m_state->link->SetSettings(records));
    }
    PORESULT Serialize(CArchive& archive) override
    {
        if (archive.IsStoring()) {
            SettingsForm copy;
            {
                std::lock_guard<std::mutex> lock(m_state->mutex);
                copy = m_state->form.settings;
            }
            WriteSettingsForm(archive, copy);
            return PO_OK;
        }
        // The form is read in full before the lock is taken and anything is sent, so an archive
        // that throws leaves the server's settings as they were.
        SettingsForm records;
        ReadSettingsForm(archive, records);
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->Changed(m_state->link->SetSettings(records));
    }

private:
    ~RemoteServerConfig() override = default;
    std::shared_ptr<RemoteState> m_state;
};

class RemotePostOffice : public RefCounted<CIPostOffice> {
public:
    explicit RemotePostOffice(std::shared_ptr<RemoteState> state) : m_state(std::move(state)) {}

    PORESULT EnumMailBoxes(PO_ENUM_PROC procedure, void* context) override
    {
        if (!procedure)
            return PO_E_FAILED;
        // The names are gathered first and the lock released, because the procedure will call
        // methods of the mailbox that take the same mutex. A user removed during the walk is still
        // handed out, and reading it then answers PO_E_USER_NOT_FOUND.
        std::vector<std::string> names;
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            for (const UserForm& user : m_state->form.users)
                names.push_back(user.name);
        }
        for (const std::string& name : names) {
            auto* mailbox = new RemoteMailBox(m_state, name);
            int stop = procedure(mailbox, context);
            // Drops the reference the mailbox was created with; a procedure that wants to keep it
            // must AddRef it before returning.
            mailbox->Release();
            if (stop)
                break;
        }
        return PO_OK;
    }
    PORESULT Save() override
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->link->Save();
    }
    PORESULT GetName(char* buffer, unsigned size) override
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return CopyOut(m_state->form.name, buffer, size);
    }
    PORESULT SetName(const char*) override { return NotCarried("renaming the post office"); }
    PORESULT CreateUser(const char* name, const char* password, const char* text,
                        const std::string& distinguishedName, int) override
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // The name is not looked up in the copy first; whether it can be created is left to the
        // link's answer.
        return m_state->Changed(m_state->link->CreateUser(Str(name), Str(password), Str(text), distinguishedName));
    }
    PORESULT RemoveUser(const char* name) override
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // Matches user names only: an alias given here is not found, so it cannot remove the user
        // it belongs to.
        if (!m_state->FindUser(Str(name), false))
            return NoUser(Str(name));
        return m_state->Changed(m_state->link->RemoveUser(Str(name)));
    }
    PORESULT OpenMailBox(const char* name, CIMailBox*& mailbox) override { return Open(name, true, mailbox); }
    PORESULT OpenUser(const char* name, CIMailBox*& mailbox) override { return Open(name, false, mailbox); }
    PORESULT SetAdminName(const char* name) override
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->Changed(m_state->link->SetAdminName(Str(name)));
    }
    PORESULT GetAdminName(char* buffer, unsigned size) override
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return CopyOut(m_state->form.admin, buffer, size);
    }
    PORESULT GetServerConfig(CIServerConfig*& config) override
    {
        config = new RemoteServerConfig(m_state);
        return PO_OK;
    }
    PORESULT Serialize(CArchive& archive) override { return Store(archive, WritePostOfficeForm); }
    PORESULT SerializeWhole(CArchive& archive) override { return Store(archive, WriteWholeForm); }
    PORESULT CreateStream(COleStream&, char*, unsigned) override { return NotCarried("writing a message body"); }
    PORESULT OpenStream(COleStream&, const char*, int) override { return NotCarried("reading a message body"); }
    PORESULT CloseStream(COleStream&) override { return NotCarried("writing a message body"); }
    PORESULT AddStreamRef(const char*) override { return NotCarried("holding a message body"); }
    PORESULT ReleaseStreamRef(const char*) override { return NotCarried("holding a message body"); }
    PORESULT OpenSystemMailBox(int, CStorage&, CIMailBox*& mailbox) override
    {
        mailbox = nullptr;
        return NotCarried("opening the server's queues");
    }
    PORESULT Commit(int) override { return Save(); }

private:
    ~RemotePostOffice() override = default;

    PORESULT Open(const char* name, bool aliases, CIMailBox*& mailbox)
    {
        mailbox = nullptr;
        std::lock_guard<std::mutex> lock(m_state->mutex);
        const UserForm* user = m_state->FindUser(Str(name), aliases);
        if (!user)
            return NoUser(Str(name));
        // Takes the user's own name, not the one asked for: if info is an alias of anna, the
        // mailbox must hold anna, since its later lookups do not consider aliases.
        mailbox = new RemoteMailBox(m_state, user->name);
        return PO_OK;
    }
    // Both archive forms come through here and differ only in the writer. The copy is duplicated
    // under the lock so that the writing happens outside it.
    PORESULT Store(CArchive& archive, void (*write)(CArchive&, const PostOfficeForm&))
    {
        if (archive.IsLoading())
            return Refuse("a post office cannot be loaded from its archive form");
        PostOfficeForm copy;
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            copy = m_state->form;
        }
        write(archive, copy);
        return PO_OK;
    }

    std::shared_ptr<RemoteState> m_state;
};

} // namespace

// Runs when the last of the post office, its mailboxes and its configurations lets go of the
// state, so the session stays open while one of them lives. No lock is needed, as nobody else can
// reach it by then.
RemoteState::~RemoteState()
{
    if (link)
        link->Close();
}

PORESULT RemoteState::Refresh()
{
    // Fetched into a separate form, so a failure part-way leaves the old copy whole. Success makes
    // pointers from FindUser invalid.
    PostOfficeForm fresh;
    PORESULT rc = link->GetWhole(fresh);
    if (rc == PO_OK)
        form = std::move(fresh);
    return rc;
}

PORESULT RemoteState::Changed(PORESULT rc)
{
    if (rc == PO_OK)
        return Refresh();
    if (link->MayHaveChanged()) {
        // Kept before Refresh, which may put a reason of its own in the last error. The caller
        // should learn why the change failed, whatever the refresh does.
        const std::string why = LastError();
        if (Refresh() == PO_OK)
            SetLastError(why + " (whether the change was made is not known; the post office was read again)");
        else
            SetLastError(why);
    }
    return rc;
}

// Names are tried for all users before any alias, so a user named sales is found even if an
// earlier user has the alias sales. The comparison is exact, case included. The pointer goes into
// the copy: hold the mutex while using it, and do not use it after a refresh.
const UserForm* RemoteState::FindUser(const std::string& name, bool aliases) const
{
    for (const UserForm& user : form.users)
        if (user.name == name)
            return &user;
    if (aliases)
        for (const UserForm& user : form.users)
            for (const std::string& alias : user.aliases)
                if (alias == name)
                    return &user;
    return nullptr;
}

PORESULT OpenRemotePostOffice(std::unique_ptr<RemoteLink> link, CIPostOffice*& postOffice)
{
    postOffice = nullptr;
    auto state = std::make_shared<RemoteState>();
    state->link = std::move(link);
    // Called without the mutex, as no other thread knows the state yet.
    PORESULT rc = state->Refresh();
    if (rc != PO_OK)
        return rc; // the state's end closes the link
    postOffice = new RemotePostOffice(std::move(state));
    return PO_OK;
}

PORESULT Refuse(const std::string& why)
{
    SetLastError(why);
    return PO_E_FAILED;
}

bool Printable(const std::string& text)
{
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be
    // negative there and count as control characters. An empty text passes.
    for (char ch : text)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
            return false;
    return true;
}

PORESULT CheckWord(const std::string& word, const char* what)
{
    if (word.empty() || !Printable(word) || word.find(' ') != std::string::npos)
        return Refuse(std::string(what) + " '" + word + "' cannot be sent to the server (empty, or with blanks or "
                                                        "control characters)");
    return PO_OK;
}

bool SplitPort(const std::string& location, std::string& host, unsigned& port, std::string& why)
{
    host = location;
    // Splits at the last colon: mail.example:3110 gives the host mail.example and port 3110. On
    // failure host has already been cut, but port is untouched.
    const size_t colon = location.rfind(':');
    if (colon == std::string::npos)
        return true;
    host = location.substr(0, colon);
    const std::string digits = location.substr(colon + 1);
    // Five digits at most keep stoul from overflowing; 99999 still gets through and is refused by
    // the range check. An empty or malformed port becomes 0, which that check refuses as well.
    bool ok = !digits.empty() && digits.size() <= 5;
    for (char ch : digits)
        ok = ok && ch >= '0' && ch <= '9';
    const unsigned long value = ok ? std::stoul(digits) : 0;
    if (value == 0 || value > 65535) {
        why = "'" + digits + "' is not a port number (1 to 65535)";
        return false;
    }
    port = static_cast<unsigned>(value);
    return true;
}

PORESULT NotCarried(const std::string& what)
{
    return Refuse(what + " cannot be done on a post office reached through a server; "
                         "do it on the server's computer");
}

} // namespace po
