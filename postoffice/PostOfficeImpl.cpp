// CIPostOffice: users, bodies and system mailboxes of one post office.
#include "postoffice/PostOfficeImpl.h"

#include "platform/Archive.h"
#include "platform/Exceptions.h"
#include "postoffice/Forms.h"
#include "postoffice/Password.h"
#include "postoffice/Storage.h"
#include "postoffice/StreamImpl.h"

#include <cstring>
#include <sys/random.h>

namespace po {

// ---- checks ----------------------------------------------------------------

constexpr size_t kMaxUserName = 31;  // callers read names into 32-byte buffers
constexpr size_t kMaxPassword = 255;
constexpr size_t kMaxDn = 4096;
constexpr size_t kMaxPoName = 259;   // callers read it into 260 bytes

// Sets why only on failure. CreateUser checks new names with it and SetAdminName checks the
// administrator's, so both follow the same rules.
bool CheckUserName(const std::string& name, std::string& why)
{
    // Names are mailbox names (the local part of an address, a dot-atom) and
    // words of the client protocols: letters, digits and the address's own
    // punctuation, no blanks, no '@'. Never a path: no '/', and dots only
    // between other characters, so "." and ".." are no names.
    static const char* const kAllowed = "!#$%&'*+-=?^_`{|}~.";
    // Turning away the empty name here is what lets front() and back() be called further down.
    // With 31 characters and the terminator a name just fills the callers' 32 bytes.
    if (name.empty() || name.size() > kMaxUserName) {
        why = "a user name or alias has 1 to 31 characters";
        return false;
    }
    for (char ch : name) {
        // isalnum is undefined for negative values, which a plain char can hold for bytes from
        // 0x80 up, hence the cast.
        if (!isalnum(static_cast<unsigned char>(ch)) && !strchr(kAllowed, ch)) {
            why = "'" + name + "' holds a character not allowed in a mailbox name";
            return false;
        }
    }
    // "a.b" passes; ".a", "a." and "a..b" do not.
    if (name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos) {
        why = "'" + name + "' is not a mailbox name: a dot may stand only between other characters";
        return false;
    }
    return true;
}

bool CheckPassword(const char* password, std::string& why)
{
    if (!password || !*password) {
        why = "a password must not be empty";
        return false;
    }
    // strlen counts bytes, so a password with multi-byte characters reaches the limit with fewer
    // than 255 of them.
    if (strlen(password) > kMaxPassword) {
        why = "a password has at most 255 characters";
        return false;
    }
    return true;
}

// The limit is in bytes and empty text passes, so a caller that needs some text must test for that
// itself, as SetName does.
bool CheckText(const std::string& text, size_t maxLength, const char* what, std::string& why)
{
    if (text.size() > maxLength) {
        why = std::string(what) + " has at most " + std::to_string(maxLength) + " characters";
        return false;
    }
    for (char ch : text) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, fall below
        // 0x20 and make any UTF-8 text fail.
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
            why = std::string(what) + " must not hold control characters";
            return false;
        }
    }
    return true;
}

PORESULT CopyOut(const std::string& text, char* buffer, unsigned size)
{
    if (!buffer || size == 0)
        return PO_E_FAILED;
    // One byte is kept for the terminator. "abc" with size 4 gives n = 3 and PO_OK; with size 3 it
    // gives n = 2, leaves "ab" in the buffer and returns PO_E_FAILED.
    const size_t n = std::min<size_t>(text.size(), size - 1);
    memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return n == text.size() ? PO_OK : PO_E_FAILED;
}

// Reports by throwing, so call it only inside Guard. why must stay a reference: in
// Require(CheckX(..., why), why) the arguments may be evaluated in either order, and a copy could
// be taken before the check has filled in the reason.
static void Require(bool ok, const std::string& why)
{
    if (!ok)
        throw StoreError(PO_E_FAILED, why);
}

// ---- PostOfficeImpl ----------------------------------------------------------

uint32_t PostOfficeImpl::Release()
{
    // The result of the decrement is kept in a local because m_refs is gone after delete this, and
    // because another thread may change the count in between. Only the caller that sees 0 deletes.
    uint32_t left = --m_refs;
    if (left == 0)
        delete this;
    return left;
}

// User names are searched before aliases, so a user's own name wins over an equal alias. It works
// on the caller's connection, which lets CreateUser and RemoveUser look up and change within one
// transaction.
int64_t PostOfficeImpl::FindUser(Connection& c, const std::string& name, bool aliases)
{
    {
        Stmt q = c.Prepare("SELECT id FROM users WHERE name = ?");
        q.Bind(1, name);
        if (q.Step())
            return q.Int(0);
    }
    if (aliases) {
        Stmt q = c.Prepare("SELECT user_id FROM aliases WHERE alias = ?");
        q.Bind(1, name);
        if (q.Step())
            return q.Int(0);
    }
    return -1;
}

// The ids are collected first and the callbacks run after the read has ended, so a callback may
// itself use the post office. Users added meanwhile are not visited, and one removed meanwhile is
// still handed out as a mailbox object. A nonzero return from the callback ends the walk, which
// still counts as PO_OK.
PORESULT PostOfficeImpl::EnumMailBoxes(PO_ENUM_PROC procedure, void* context)
{
    if (!procedure)
        return PO_E_FAILED;
    std::vector<int64_t> ids;
    PORESULT rc = Guard([&] {
        m_db->Read([&](Connection& c) {
            Stmt q = c.Prepare("SELECT id FROM users ORDER BY name");
            while (q.Step())
                ids.push_back(q.Int(0));
        });
        return PO_OK;
    });
    if (rc != PO_OK)
        return rc;
    for (int64_t id : ids) {
        auto* mailbox = new MailBoxImpl(m_db, id);
        int stop = procedure(mailbox, context);
        // Gives back the reference the object was created with. A callback that wants to keep the
        // mailbox must call AddRef before it returns.
        mailbox->Release();
        if (stop)
            break;
    }
    return PO_OK;
}

// A key that was never set reads as the empty string, so callers cannot tell it from an empty
// value.
static std::string Meta(Database& db, const char* key)
{
    return db.Read([&](Connection& c) {
        Stmt q = c.Prepare("SELECT value FROM meta WHERE key = ?");
        q.Bind(1, std::string(key));
        return q.Step() ? q.Text(0) : std::string();
    });
}

static void SetMeta(Database& db, const char* key, const std::string& value)
{
    db.Write([&](Connection& c) {
        c.Prepare("INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)").Bind(1, std::string(key)).Bind(2, value).Run();
    });
}

PORESULT PostOfficeImpl::GetName(char* buffer, unsigned size)
{
    return Guard([&] { return CopyOut(Meta(*m_db, "name"), buffer, size); });
}

PORESULT PostOfficeImpl::SetName(const char* name)
{
    return Guard([&] {
        std::string why;
        // Str turns a null name into an empty one, so null ends here as well and the raw pointer
        // given to SetMeta below is never null.
        Require(!Str(name).empty(), "the post office needs a name");
        Require(CheckText(Str(name), kMaxPoName, "the post office's name", why), why);
        SetMeta(*m_db, "name", name);
        return PO_OK;
    });
}

PORESULT PostOfficeImpl::SetAdminName(const char* name)
{
    return Guard([&] {
        std::string why;
        // Checks only the form of the name, not whether such a user exists. Null fails as an empty
        // name, so name can be passed on as it is.
        Require(CheckUserName(Str(name), why), why);
        SetMeta(*m_db, "admin", name);
        return PO_OK;
    });
}

PORESULT PostOfficeImpl::GetAdminName(char* buffer, unsigned size)
{
    return Guard([&] { return CopyOut(Meta(*m_db, "admin"), buffer, size); });
}

PORESULT PostOfficeImpl::CreateUser(const char* name, const char* password, const char* text,
                                    const std::string& distinguishedName, int)
{
    return Guard([&] {
        std::string why;
        Require(CheckUserName(Str(name), why), why);
        Require(po::CheckPassword(password, why), why);
        Require(CheckText(Str(text), kMaxDisplay, "the display text", why), why);
        // This is a std::string and can carry a NUL inside, which the char pointer arguments
        // cannot, so it is looked for here.
        Require(distinguishedName.size() <= kMaxDn && distinguishedName.find('\0') == std::string::npos,
                "the distinguished name is too long");
        const std::string hash = HashPassword(password); // slow on purpose: outside the transaction
        m_db->Write([&](Connection& c) {
            // Names and aliases share one name space: a new user may not take another's alias
            // either. The lookup and the insert stand in the same transaction, so no other writer
            // can take the name between them.
            if (FindUser(c, name, true) >= 0)
                throw StoreError(PO_E_FAILED, std::string("the name '") + name + "' is taken");
            c.Prepare("INSERT INTO users(name, display, dn, pwhash) VALUES(?, ?, ?, ?)")
                .Bind(1, Str(name))
                .Bind(2, Str(text))
                .Bind(3, distinguishedName)
                .Bind(4, hash)
                .Run();
        });
        return PO_OK;
    });
}

PORESULT PostOfficeImpl::RemoveUser(const char* name)
{
    return Guard([&] {
        m_db->Write([&](Connection& c) {
            // Aliases are left out on purpose: removing by an alias reports PO_E_USER_NOT_FOUND
            // instead of deleting the user behind it.
            const int64_t id = FindUser(c, Str(name), false);
            if (id < 0)
                throw StoreError(PO_E_USER_NOT_FOUND, "no user named '" + Str(name) + "'");
            // The mailbox goes with its user. Its elements' holds on message
            // bodies cannot be given back here (the store does not read the
            // archived messages), so those bodies stay.
            std::vector<int64_t> contents;
            {
                // The content ids are known only from the element rows, so they are read before
                // those rows are deleted. They are gathered in a vector so that the query is over
                // before the deletes start. A user's storage key is the user id.
                Stmt q = c.Prepare("SELECT content FROM elements WHERE storage = ?");
                q.Bind(1, id);
                while (q.Step())
                    contents.push_back(q.Int(0));
            }
            for (int64_t content : contents)
                m_db->DeleteContent(c, content);
            c.Prepare("DELETE FROM elements WHERE storage = ?").Bind(1, id).Run();
            c.Prepare("DELETE FROM aliases WHERE user_id = ?").Bind(1, id).Run();
            c.Prepare("DELETE FROM users WHERE id = ?").Bind(1, id).Run();
        });
        return PO_OK;
    });
}

PORESULT PostOfficeImpl::Open(const char* name, bool aliases, CIMailBox*& mailbox)
{
    // Cleared first, so after a failure the caller holds null and not an old pointer. On success
    // the caller owns the one reference the new object starts with.
    mailbox = nullptr;
    return Guard([&] {
        const int64_t id = m_db->Read([&](Connection& c) { return FindUser(c, Str(name), aliases); });
        if (id < 0)
            throw StoreError(PO_E_USER_NOT_FOUND, "no mailbox named '" + Str(name) + "'");
        // The mailbox is bound to the id, not to the name or alias it was found by.
        mailbox = new MailBoxImpl(m_db, id);
        return PO_OK;
    });
}

PORESULT PostOfficeImpl::OpenMailBox(const char* name, CIMailBox*& mailbox)
{
    return Open(name, true, mailbox);
}

PORESULT PostOfficeImpl::OpenUser(const char* name, CIMailBox*& mailbox)
{
    // Unlike OpenMailBox, an alias is not found here.
    return Open(name, false, mailbox);
}

PORESULT PostOfficeImpl::GetServerConfig(CIServerConfig*& config)
{
    config = new ServerConfigImpl(m_db);
    return PO_OK;
}

// Everything a form shows, read in one go so that it is one consistent view.
static PostOfficeForm ReadForm(Database& db, bool whole)
{
    PostOfficeForm form;
    db.Read([&](Connection& c) {
        // Meta() would start a read of its own; this one uses the connection c, so that name and
        // administrator belong to the same view as the users.
        auto meta = [&](const char* key) {
            Stmt q = c.Prepare("SELECT value FROM meta WHERE key = ?");
            q.Bind(1, std::string(key));
            return q.Step() ? q.Text(0) : std::string();
        };
        form.name = meta("name");
        form.admin = meta("admin");
        // Maps a user id to its place in form.users, because the aliases arrive in alias order and
        // not grouped by user. With ann (id 7) and bob (id 3) it holds 7 -> 0 and 3 -> 1, so an
        // alias row for id 3 goes to form.users[1].
        std::map<int64_t, size_t> index;
        {
            Stmt q = c.Prepare("SELECT id, name, display, dn FROM users ORDER BY name");
            while (q.Step()) {
                // Taken before push_back, the size is the place the new entry is about to get.
                index[q.Int(0)] = form.users.size();
                form.users.push_back({q.Text(1), q.Text(2), q.Text(3), {}});
            }
        }
        {
            Stmt q = c.Prepare("SELECT user_id, alias FROM aliases ORDER BY alias");
            while (q.Step()) {
                // find and not index[...], which would add a missing id with place 0 and give its
                // alias to the first user.
                auto it = index.find(q.Int(0));
                if (it != index.end())
                    form.users[it->second].aliases.push_back(q.Text(1));
            }
        }
        if (whole)
            form.settings = ServerConfigImpl::ReadAll(c);
    });
    return form;
}

// Only storing: a post office is not replaced from its archive form. The
// archive's own failures (a broken connection) reach the caller as they are.
template <class Writer>
static PORESULT StoreForm(Database& db, CArchive& archive, bool whole, Writer write)
{
    if (archive.IsLoading()) {
        SetLastError("a post office cannot be loaded from its archive form");
        return PO_E_FAILED;
    }
    PostOfficeForm form;
    // The form is read completely before anything is written, so a failed read leaves the archive
    // untouched.
    PORESULT rc = Guard([&] {
        form = ReadForm(db, whole);
        return PO_OK;
    });
    if (rc == PO_OK)
        write(archive, form);
    return rc;
}

PORESULT PostOfficeImpl::Serialize(CArchive& archive)
{
    return StoreForm(*m_db, archive, false, WritePostOfficeForm);
}

PORESULT PostOfficeImpl::SerializeWhole(CArchive& archive)
{
    return StoreForm(*m_db, archive, true, WriteWholeForm);
}

// Body names end up in file names (the no-mailbox policy saves a message as
// "<folder>/<body>.txt"), so they are plain letters and hex digits.
static std::string NewBodyName()
{
    // 12 bytes become 24 hex digits, which with "BODY" makes a name of 28 characters.
    unsigned char random[12];
    size_t got = 0;
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from what it already has.
    while (got < sizeof random) {
        ssize_t n = getrandom(random + got, sizeof random - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw StoreError(PO_E_FAILED, "no random bytes for a stream name");
        }
        got += size_t(n);
    }
    static const char hex[] = "0123456789ABCDEF";
    std::string name = "BODY";
    for (unsigned char b : random) {
        // High half first: 0xA7 gives b >> 4 = 10, 'A', then b & 15 = 7, '7'.
        name.push_back(hex[b >> 4]);
        name.push_back(hex[b & 15]);
    }
    return name;
}

PORESULT PostOfficeImpl::CreateStream(COleStream& stream, char* buffer, unsigned size)
{
    stream.Abort();
    return Guard([&] {
        const std::string name = NewBodyName();
        // Checked before the body is created, or a body would exist whose name the caller never
        // learns. The 28 characters need a buffer of at least 29 bytes, after which CopyOut below
        // cannot fail.
        if (!buffer || size <= name.size())
            throw StoreError(PO_E_FAILED, "the buffer for the stream's name is too small");
        stream.Attach(StreamImpl::CreateBody(m_db, name));
        return CopyOut(name, buffer, size);
    });
}

PORESULT PostOfficeImpl::OpenStream(COleStream& stream, const char* name, int)
{
    stream.Abort();
    return Guard([&] {
        auto impl = StreamImpl::OpenBody(m_db, Str(name));
        // An unknown name comes back as a null pointer, not as an exception, and must not reach
        // Attach.
        if (!impl)
            throw StoreError(PO_E_FAILED, "no message body named '" + Str(name) + "'");
        stream.Attach(std::move(impl));
        return PO_OK;
    });
}

PORESULT PostOfficeImpl::CloseStream(COleStream& stream)
{
    try {
        stream.Close();
        return PO_OK;
    } catch (const CFileException&) {
        return PO_E_FAILED;
    }
}

PORESULT PostOfficeImpl::AddStreamRef(const char* name)
{
    // A null or empty name stands for no body: nothing is counted and the call succeeds.
    // ReleaseStreamRef does the same, so the two stay paired.
    if (!name || !*name)
        return PO_OK;
    {
        // Holders of a pending body are counted in memory, those of a stored one in the refs
        // column, so the map is asked first. The block ends before the database write, so the
        // mutex is not held during it.
        std::lock_guard<std::mutex> lock(m_db->PendingMutex());
        auto it = m_db->PendingBodies().find(name);
        if (it != m_db->PendingBodies().end()) {
            it->second++;
            return PO_OK;
        }
    }
    return Guard([&] {
        m_db->Write([&](Connection& c) {
            c.Prepare("UPDATE bodies SET refs = refs + 1 WHERE name = ?").Bind(1, Str(name)).Run();
            // No changed row means no body has this name; this saves a separate lookup.
            if (c.Changes() == 0)
                throw StoreError(PO_E_FAILED, "no message body named '" + Str(name) + "'");
        }, Database::Sync::AtCommit);
        return PO_OK;
    });
}

PORESULT PostOfficeImpl::ReleaseStreamRef(const char* name)
{
    if (!name || !*name)
        return PO_OK;
    {
        std::lock_guard<std::mutex> lock(m_db->PendingMutex());
        auto it = m_db->PendingBodies().find(name);
        if (it != m_db->PendingBodies().end()) {
            // The count stops at 0 and the entry stays in the map: letting go of a pending body
            // deletes nothing here.
            if (it->second > 0)
                it->second--;
            return PO_OK;
        }
    }
    return Guard([&] {
        m_db->Write([&](Connection& c) {
            Stmt q = c.Prepare("SELECT refs, content FROM bodies WHERE name = ?");
            q.Bind(1, Str(name));
            if (!q.Step())
                throw StoreError(PO_E_FAILED, "no message body named '" + Str(name) + "'");
            const int64_t refs = q.Int(0);
            const int64_t content = q.Int(1);
            // Reading the count and acting on it happen in one transaction, so two releases cannot
            // both act on the same count. With refs 2 the row stays with 1; with 1 or less the row
            // and its content go together.
            if (refs > 1) {
                c.Prepare("UPDATE bodies SET refs = refs - 1 WHERE name = ?").Bind(1, Str(name)).Run();
            } else { // the last holder let go
                c.Prepare("DELETE FROM bodies WHERE name = ?").Bind(1, Str(name)).Run();
                m_db->DeleteContent(c, content);
            }
        }, Database::Sync::Lazy);
        return PO_OK;
    });
}

PORESULT PostOfficeImpl::Commit(int)
{
    return Guard([&] {
        // The flags are not looked at. Save() comes here too.
        m_db->SyncNow();
        return PO_OK;
    });
}

PORESULT PostOfficeImpl::OpenSystemMailBox(int kind, CStorage& storage, CIMailBox*& mailbox)
{
    // Indexed by kind, so the order must follow the PO_SYSMAILBOX_ values, and a new kind needs
    // its name here and the range check below widened.
    static const char* const kNames[] = {"MapiToSmtp", "SmtpIn", "SmtpOut"};
    mailbox = nullptr;
    if (kind < PO_SYSMAILBOX_MAPITOSMTP || kind > PO_SYSMAILBOX_SMTPOUT) {
        SetLastError("no system mailbox of kind " + std::to_string(kind));
        return PO_E_FAILED;
    }
    // Storage and mailbox get the same key and so refer to the same system mailbox. These keys are
    // negative, which keeps them apart from user ids, and no user is looked up.
    storage.Attach(std::make_shared<StorageImpl>(m_db, SystemStorageKey(kind)));
    mailbox = new MailBoxImpl(m_db, SystemStorageKey(kind), kNames[kind]);
    return PO_OK;
}

PORESULT PostOfficeImpl::BeginBatch()
{
    return Guard([&] {
        m_db->BeginBatch();
        return PO_OK;
    });
}

PORESULT PostOfficeImpl::EndBatch(int commit)
{
    return Guard([&] {
        // Any nonzero commit counts as true.
        m_db->EndBatch(commit != 0);
        return PO_OK;
    });
}

} // namespace po
