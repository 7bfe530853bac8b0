// CIMailBox: one user (or a system mailbox), looked up by its id on every
// call, so a user removed meanwhile answers PO_E_USER_NOT_FOUND.
#include "postoffice/PostOfficeImpl.h"

#include "platform/Archive.h"
#include "postoffice/Forms.h"
#include "postoffice/Password.h"
#include "postoffice/Storage.h"

#include <algorithm>
#include <strings.h>

namespace po {

static StoreError NotForSystem()
{
    return StoreError(PO_E_FAILED, "a system mailbox has no user");
}

MailBoxImpl::~MailBoxImpl()
{
    // A mailbox object that goes away gives back the user it held locked.
    m_db->DropActivations(this);
}

// The new count is kept in a local because the object, and m_refs with it, is gone once delete has
// run.
uint32_t MailBoxImpl::Release()
{
    uint32_t left = --m_refs;
    if (left == 0)
        delete this;
    return left;
}

// Runs a query whose one parameter is the user's id and returns the first column as text. It
// reports a system mailbox or a missing user by throwing StoreError, so callers run it inside
// Guard, which makes a result code of it.
std::string MailBoxImpl::Column(const char* sql)
{
    if (IsSystem())
        throw NotForSystem();
    return m_db->Read([&](Connection& c) {
        Stmt q = c.Prepare(sql);
        q.Bind(1, m_id);
        if (!q.Step())
            throw StoreError(PO_E_USER_NOT_FOUND, "the user no longer exists");
        return q.Text(0);
    });
}

// Called inside the same Read or Write as the work it protects. An UPDATE, or a SELECT of aliases,
// that matches no row is no error in SQL, so without this check a removed user would look like
// success or like a user without aliases.
static void RequireUser(Connection& c, int64_t id)
{
    Stmt q = c.Prepare("SELECT 1 FROM users WHERE id = ?");
    q.Bind(1, id);
    if (!q.Step())
        throw StoreError(PO_E_USER_NOT_FOUND, "the user no longer exists");
}

PORESULT MailBoxImpl::AddAlias(const char* alias)
{
    return Guard([&] {
        if (IsSystem())
            throw NotForSystem();
        std::string why;
        if (!CheckUserName(Str(alias), why))
            throw StoreError(PO_E_FAILED, why);
        // The look-up and the insert share one Write, so the name is tested in the same step that
        // takes it. Every id from 0 up counts as taken, even this user's own: unlike ChangeName,
        // adding a name the user already has fails.
        m_db->Write([&](Connection& c) {
            RequireUser(c, m_id);
            if (PostOfficeImpl::FindUser(c, alias, true) >= 0)
                throw StoreError(PO_E_FAILED, "the name '" + Str(alias) + "' is taken");
            c.Prepare("INSERT INTO aliases(alias, user_id) VALUES(?, ?)").Bind(1, Str(alias)).Bind(2, m_id).Run();
        });
        return PO_OK;
    });
}

PORESULT MailBoxImpl::RemoveAlias(const char* alias)
{
    return Guard([&] {
        if (IsSystem())
            throw NotForSystem();
        m_db->Write([&](Connection& c) {
            RequireUser(c, m_id);
            // The user_id condition keeps one user from removing another's alias. Such an alias
            // matches no row, so Changes is 0 and the call fails just as for an alias that does
            // not exist.
            c.Prepare("DELETE FROM aliases WHERE alias = ? AND user_id = ?").Bind(1, Str(alias)).Bind(2, m_id).Run();
            if (c.Changes() == 0)
                throw StoreError(PO_E_FAILED, "the user has no alias '" + Str(alias) + "'");
        });
        return PO_OK;
    });
}

PORESULT MailBoxImpl::GetAliases(std::string& aliasesOnePerLine)
{
    // Cleared before anything can fail, so a refused call does not leave the caller with the list
    // of an earlier one.
    aliasesOnePerLine.clear();
    return Guard([&] {
        if (IsSystem())
            throw NotForSystem();
        m_db->Read([&](Connection& c) {
            RequireUser(c, m_id);
            Stmt q = c.Prepare("SELECT alias FROM aliases WHERE user_id = ? ORDER BY alias");
            q.Bind(1, m_id);
            // Each alias ends with its own line break, the last one too. No alias at all gives an
            // empty string and PO_OK.
            while (q.Step())
                aliasesOnePerLine += q.Text(0) + "\n";
        });
        return PO_OK;
    });
}

PORESULT MailBoxImpl::Commit(int)
{
    return Guard([&] {
        // The sync is the whole database's, not this mailbox's alone, and the argument is ignored.
        // A system mailbox may be committed too, as no user is looked up.
        m_db->SyncNow();
        return PO_OK;
    });
}

PORESULT MailBoxImpl::GetStorage(CStorage& storage)
{
    // Serves users and system mailboxes alike, since only the id is handed on. Whether the user
    // still exists is not asked here.
    storage.Attach(std::make_shared<StorageImpl>(m_db, m_id));
    return PO_OK;
}

PORESULT MailBoxImpl::GetName(char* buffer, unsigned size)
{
    // A system mailbox carries its name in the object and has no row in users, so it must be
    // answered before Column, which would refuse it.
    if (IsSystem())
        return CopyOut(m_systemName, buffer, size);
    return Guard([&] { return CopyOut(Column("SELECT name FROM users WHERE id = ?"), buffer, size); });
}

PORESULT MailBoxImpl::GetDisplayName(std::string& text)
{
    return Guard([&] {
        text = Column("SELECT display FROM users WHERE id = ?");
        return PO_OK;
    });
}

PORESULT MailBoxImpl::GetDistinguishedName(std::string& distinguishedName)
{
    return Guard([&] {
        distinguishedName = Column("SELECT dn FROM users WHERE id = ?");
        return PO_OK;
    });
}

PORESULT MailBoxImpl::SetDistinguishedName(const std::string& distinguishedName)
{
    return Guard([&] {
        if (IsSystem())
            throw NotForSystem();
        // The limit counts bytes, not characters: 4096 pass and 4097 are refused. A NUL anywhere
        // in the text is refused as well.
        if (distinguishedName.size() > 4096 || distinguishedName.find('\0') != std::string::npos)
            throw StoreError(PO_E_FAILED, "the distinguished name is too long");
        m_db->Write([&](Connection& c) {
            RequireUser(c, m_id);
            c.Prepare("UPDATE users SET dn = ? WHERE id = ?").Bind(1, distinguishedName).Bind(2, m_id).Run();
        });
        return PO_OK;
    });
}

PORESULT MailBoxImpl::CheckPassword(const char* typed)
{
    return Guard([&] {
        // The hash is fetched first, so a removed user answers PO_E_USER_NOT_FOUND even when typed
        // is NULL; for an existing user NULL is PO_E_ACCESS. VerifyPassword may wait for its turn
        // and is slow, and by then the database read is over.
        const std::string hash = Column("SELECT pwhash FROM users WHERE id = ?");
        return typed && VerifyPassword(typed, hash) ? PO_OK : PO_E_ACCESS;
    });
}

PORESULT MailBoxImpl::ChangeName(const char* newName, const char* text)
{
    return Guard([&] {
        if (IsSystem())
            throw NotForSystem();
        std::string why;
        if (!CheckUserName(Str(newName), why))
            throw StoreError(PO_E_FAILED, why);
        if (text && !CheckText(text, kMaxDisplay, "the display text", why))
            throw StoreError(PO_E_FAILED, why);
        // The old name, the conflict test and all the changes belong to one Write, so that name,
        // aliases and the administrator setting are changed together.
        m_db->Write([&](Connection& c) {
            // Must be read before the UPDATE of users, because the last statement finds the
            // administrator by it. If the setting holds "Ann" and user "ann" becomes "eve", the
            // setting matches without regard to case and becomes "eve"; the rename of any other
            // user leaves it alone.
            std::string oldName;
            {
                Stmt q = c.Prepare("SELECT name FROM users WHERE id = ?");
                q.Bind(1, m_id);
                if (!q.Step())
                    throw StoreError(PO_E_USER_NOT_FOUND, "the user no longer exists");
                oldName = q.Text(0);
            }
            // Finding this user's own id is no conflict, so a user may take a name that already
            // leads to it, such as one of its aliases.
            const int64_t other = PostOfficeImpl::FindUser(c, newName, true);
            if (other >= 0 && other != m_id)
                throw StoreError(PO_E_FAILED, "the name '" + Str(newName) + "' is taken");
            // The user's own alias of that name would now shadow nothing.
            c.Prepare("DELETE FROM aliases WHERE alias = ? AND user_id = ?").Bind(1, Str(newName)).Bind(2, m_id).Run();
            c.Prepare("UPDATE users SET name = ? WHERE id = ?").Bind(1, Str(newName)).Bind(2, m_id).Run();
            // NULL keeps the display text as it is, while an empty string is a value like any
            // other and replaces it.
            if (text)
                c.Prepare("UPDATE users SET display = ? WHERE id = ?").Bind(1, Str(text)).Bind(2, m_id).Run();
            // The administrator is named by its mailbox: follow the rename.
            c.Prepare("UPDATE meta SET value = ? WHERE key = 'admin' AND value = ? COLLATE NOCASE")
                .Bind(1, Str(newName))
                .Bind(2, oldName)
                .Run();
        });
        return PO_OK;
    });
}

PORESULT MailBoxImpl::SetPassword(const char* password)
{
    return Guard([&] {
        if (IsSystem())
            throw NotForSystem();
        std::string why;
        // The po:: is needed: inside this class the plain name finds the member CheckPassword,
        // which compares a typed password with the stored one instead of judging a new one.
        if (!po::CheckPassword(password, why))
            throw StoreError(PO_E_FAILED, why);
        // Hashed before the Write begins, so that other writers do not wait for a slow hash or for
        // its place in the queue.
        const std::string hash = HashPassword(password);
        m_db->Write([&](Connection& c) {
            RequireUser(c, m_id);
            c.Prepare("UPDATE users SET pwhash = ? WHERE id = ?").Bind(1, hash).Bind(2, m_id).Run();
        });
        return PO_OK;
    });
}

PORESULT MailBoxImpl::Activate(int take)
{
    return Guard([&] {
        if (IsSystem())
            throw NotForSystem();
        // Only taking the lock needs an existing user. Giving it back skips the test, so a lock on
        // a user removed meanwhile can still be returned.
        if (take)
            m_db->Read([&](Connection& c) { RequireUser(c, m_id); });
        // The holder is this mailbox object, not the thread or the caller's name. The destructor
        // drops locks by the same pointer.
        return m_db->Activate(m_id, this, take != 0);
    });
}

// Only storing: a user is changed through its own operations, not replaced
// from its archive form.
PORESULT MailBoxImpl::Serialize(CArchive& archive)
{
    if (archive.IsLoading()) {
        SetLastError("a user cannot be loaded from its archive form");
        return PO_E_FAILED;
    }
    // The whole form is gathered here before a byte is written, so a store failure halfway leaves
    // the archive untouched.
    UserForm user;
    PORESULT rc = Guard([&] {
        if (IsSystem())
            throw NotForSystem();
        m_db->Read([&](Connection& c) {
            Stmt q = c.Prepare("SELECT name, display, dn FROM users WHERE id = ?");
            q.Bind(1, m_id);
            if (!q.Step())
                throw StoreError(PO_E_USER_NOT_FOUND, "the user no longer exists");
            user.name = q.Text(0);
            user.display = q.Text(1);
            user.distinguishedName = q.Text(2);
            Stmt a = c.Prepare("SELECT alias FROM aliases WHERE user_id = ? ORDER BY alias");
            a.Bind(1, m_id);
            while (a.Step())
                user.aliases.push_back(a.Text(0));
        });
        return PO_OK;
    });
    // Written outside Guard, so that an exception of the archive itself reaches the caller instead
    // of becoming a result code of the store.
    if (rc == PO_OK)
        WriteUserForm(archive, user);
    return rc;
}

} // namespace po
