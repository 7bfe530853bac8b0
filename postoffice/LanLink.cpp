// The administrator session over the LAN (see LanLink.h).
#include "postoffice/LanLink.h"

#include "lan/LanClient.h"
#include "platform/Archive.h"
#include "platform/Exceptions.h"
#include "platform/Mailslot.h"
#include "postoffice/Database.h"
#include "postoffice/DistinguishedName.h"
#include "postoffice/PostOfficeImpl.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace po {

namespace {

using Clock = std::chrono::steady_clock;

// The session is gone or out of step; the link opens a new one next time.
struct Broken : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The server ended the session (its END, or it no longer answers probes).
struct Ended : Broken {
    Ended() : Broken("the server ended the session") {}
};

// A command's text must fit one message with its code and NUL. (Names,
// passwords and texts the server's store would refuse are refused before
// sending with the store's own checks, CheckUserName, CheckPassword and
// CheckText: the session would end over them, or say nothing, and leave the
// caller guessing why.)
PORESULT CheckSize(const std::string& text)
{
    if (text.size() + 5 > LAN_MESSAGE_SIZE)
        return Refuse("the text is too long for one LAN message (" + std::to_string(LAN_MESSAGE_SIZE - 5) +
                      " bytes at most)");
    return PO_OK;
}

const UserForm* FindUser(const PostOfficeForm& form, const std::string& name)
{
    for (const UserForm& user : form.users)
        if (user.name == name)
            return &user;
    return nullptr;
}

bool HasAlias(const PostOfficeForm& form, const std::string& user, const std::string& alias)
{
    const UserForm* found = FindUser(form, user);
    return found && std::find(found->aliases.begin(), found->aliases.end(), alias) != found->aliases.end();
}

class LanLink : public RemoteLink {
public:
    LanLink(std::string server, std::string where, const LanLinkTimeouts& timeouts)
        : m_server(std::move(server)), m_where(std::move(where)), m_timeouts(timeouts) {}
    ~LanLink() override { Close(); }

    std::string Where() const override { return m_where; }
    bool MayHaveChanged() const override { return m_unsure; }

    // The session: the answer to the Connect request.
    PORESULT Start(const std::string& admin, const std::string& password)
    {
        if (CheckWord(admin, "the administrator name") != PO_OK)
            return PO_E_ACCESS;
        // The server cuts the password from the rest of the request at the
        // first blank after the name; a leading blank would be lost. The
        // whole request is one message.
        const std::string request =
            "Connect " + tw::MailslotComputerName() + " " + ADMIN_SESSION_NAME + " " + admin + " " + password;
        if (password.empty() || !Printable(password) || password[0] == ' ' || CheckSize(request) != PO_OK) {
            SetLastError("the password cannot be sent to the server: it must not be empty, begin with a blank, hold "
                         "control characters or be very long");
            return PO_E_ACCESS;
        }
        m_admin = admin;
        m_password = password;
        return Connect();
    }

    PORESULT GetWhole(PostOfficeForm& form) override
    {
        return Run([&] {
            if (m_fresh) {
                form = std::move(*m_fresh);
                m_fresh.reset();
                return PO_OK;
            }
            ReadWhole(form);
            return PO_OK;
        });
    }

    PORESULT CreateUser(const std::string& name, const std::string& password, const std::string& text,
                        const std::string& distinguishedName) override
    {
        if (PORESULT rc = CheckWord(name, "the user name"); rc != PO_OK)
            return rc;
        std::string why;
        if (!CheckUserName(name, why) || !CheckPassword(password.c_str(), why) ||
            !CheckText(text, kMaxDisplay, "the display text", why))
            return Refuse(why);
        DistinguishedName dn;
        if (!dn.FromText(distinguishedName))
            return Refuse("'" + distinguishedName + "' is not the text form of a distinguished name");
        return Run([&] {
            Begin();
            m_c->CommandOnly(NETCMD_CREATE_USER);
            m_c->StoreArchive([&](CArchive& ar) {
                ar << name << password << text;
                dn.Serialize(ar);
            });
            return ExpectOk("create the user '" + name + "' (a user or alias of that name may exist)");
        });
    }

    PORESULT RemoveUser(const std::string& name) override
    {
        return Run([&] {
            PORESULT rc = Select(name);
            if (rc != PO_OK)
                return rc;
            m_c->Command(NETCMD_REMOVE_USER, name);
            // The server answers nothing: the post office says whether the
            // user went (and the server let go of it with the removal).
            PostOfficeForm form;
            ReadWhole(form);
            if (!FindUser(form, name))
                return Fresh(std::move(form));
            Deselect(name);
            return Refuse("the server did not remove '" + name + "'");
        });
    }

    PORESULT SetPassword(const std::string& user, const std::string& password) override
    {
        if (PORESULT rc = CheckWord(user, "the user name"); rc != PO_OK)
            return rc;
        if (std::string why; !CheckPassword(password.c_str(), why))
            return Refuse(why);
        if (PORESULT rc = CheckSize(user + "\n" + password); rc != PO_OK)
            return rc;
        return Run([&] {
            Begin();
            m_c->Command(NETCMD_CHANGE_PASSWORD, user + "\n" + password);
            PORESULT rc = ExpectOk("set the password of '" + user + "'");
            // A session opened again later proves the password that holds now.
            if (rc == PO_OK && IsAdmin(user))
                m_password = password;
            return rc;
        });
    }

    PORESULT AddAlias(const std::string& user, const std::string& alias) override
    {
        if (PORESULT rc = CheckWord(alias, "the alias"); rc != PO_OK)
            return rc;
        if (PORESULT rc = CheckSize(user + "\n" + alias); rc != PO_OK)
            return rc;
        return OnUser(user, [&] {
            m_c->Command(NETCMD_ADD_ALIAS, user + "\n" + alias);
            if (Reply() != NETCMD_ADD_ALIAS_RESULT)
                throw Broken("the server answered out of turn");
            if (m_c->Value() != 1)
                return Refuse("the server could not add the alias '" + alias + "' (it may be in use)");
            return PO_OK;
        });
    }

    PORESULT RemoveAlias(const std::string& user, const std::string& alias) override
    {
        if (PORESULT rc = CheckWord(user, "the user name"); rc != PO_OK)
            return rc;
        if (PORESULT rc = CheckWord(alias, "the alias"); rc != PO_OK)
            return rc;
        if (PORESULT rc = CheckSize(user + "\n" + alias); rc != PO_OK)
            return rc;
        return Run([&] {
            // The removal is told only by the alias being gone afterwards:
            // one that was never there must not pass for removed.
            PostOfficeForm form;
            ReadWhole(form);
            if (!HasAlias(form, user, alias))
                return Refuse("'" + alias + "' is not an alias of '" + user + "'");
            Begin();
            m_c->Command(NETCMD_REMOVE_ALIAS, user + "\n" + alias);
            ReadWhole(form);
            if (FindUser(form, user) && !HasAlias(form, user, alias))
                return Fresh(std::move(form));
            return Refuse("the server did not remove the alias '" + alias + "' of '" + user + "'");
        });
    }

    PORESULT ChangeName(const std::string& user, const std::string& newName, const std::string& text) override
    {
        if (PORESULT rc = CheckWord(newName, "the new name"); rc != PO_OK)
            return rc;
        if (std::string why; !CheckUserName(newName, why) || !CheckText(text, kMaxDisplay, "the display text", why))
            return Refuse(why);
        if (PORESULT rc = CheckSize(user + "\n" + newName + "\n" + text); rc != PO_OK)
            return rc;
        return Run([&] {
            PORESULT rc = Select(user);
            if (rc != PO_OK)
                return rc;
            m_c->Command(NETCMD_CHANGE_NAME, user + "\n" + newName + "\n" + text);
            Deselect(newName);
            PostOfficeForm form;
            ReadWhole(form);
            const UserForm* renamed = FindUser(form, newName);
            if (renamed && renamed->display == text && (newName == user || !FindUser(form, user))) {
                // The administrator is named by his mailbox, and follows it.
                if (IsAdmin(user))
                    m_admin = form.admin;
                return Fresh(std::move(form));
            }
            return Refuse("the server did not rename '" + user + "' to '" + newName + "' (the name may be in use)");
        });
    }

    PORESULT SetDistinguishedName(const std::string& user, const std::string& distinguishedName) override
    {
        DistinguishedName dn;
        if (!dn.FromText(distinguishedName))
            return Refuse("'" + distinguishedName + "' is not the text form of a distinguished name");
        return OnUser(user, [&] {
            m_c->Command(NETCMD_SET_DN, user);
            m_c->StoreArchive([&](CArchive& ar) { dn.Serialize(ar); });
            return ExpectOk("set the distinguished name of '" + user + "'");
        });
    }

    PORESULT SetAdminName(const std::string& name) override
    {
        if (PORESULT rc = CheckWord(name, "the administrator name"); rc != PO_OK)
            return rc;
        if (PORESULT rc = CheckSize(name); rc != PO_OK)
            return rc;
        return Run([&] {
            Begin();
            m_c->Command(NETCMD_SET_ADMIN, name);
            PostOfficeForm form;
            ReadWhole(form);
            if (form.admin == name) {
                // A new session must name him (with his mailbox's password).
                m_admin = name;
                return Fresh(std::move(form));
            }
            return Refuse("the server did not make '" + name + "' the administrator (it must be a user)");
        });
    }

    PORESULT SetSettings(const SettingsForm& records) override
    {
        return Run([&] {
            Begin();
            m_c->CommandOnly(NETCMD_SET_SERVER_CONFIG);
            m_c->StoreArchive([&](CArchive& ar) { WriteSettingsForm(ar, records); });
            PostOfficeForm form;
            ReadWhole(form);
            for (const auto& [id, record] : records) {
                auto it = form.settings.find(id);
                if (it == form.settings.end() || it->second != record)
                    return Refuse("the server did not take the settings");
            }
            return Fresh(std::move(form));
        });
    }

    PORESULT Save() override
    {
        return Run([&] {
            Begin();
            m_c->CommandOnly(NETCMD_SAVE_PO_CONFIG);
            return ExpectOk("save the post office");
        });
    }

    void Close() override
    {
        if (m_closed)
            return;
        m_closed = true;
        m_c.reset(); // says END while the session is up; a dropped one is gone already
    }

private:
    PORESULT Connect()
    {
        uint32_t answer = 0;
        int error = 0;
        try {
            m_c = std::make_unique<CLanClient>();
            errno = 0;
            answer = m_c->Connect(m_server, ADMIN_SESSION_NAME, m_admin + " " + m_password, m_timeouts.connectSeconds);
            error = errno;
        } catch (const std::exception&) {
            error = EIO;
        }
        if (answer == NETCMD_READY) {
            m_broken = false;
            return PO_OK;
        }
        Drop();
        switch (answer) {
        case NETCMD_NO_USER:
        case NETCMD_BAD_PASSWORD:
            SetLastError(m_where + " refused '" + m_admin +
                         "' as the administrator of its post office (name or password wrong)");
            return PO_E_ACCESS;
        case NETCMD_REJECT:
            // The same answer stands for a name held and for no room.
            SetLastError(m_where + " turned the administrator session down: another computer holds it, or the "
                         "server has no room for another session; try again later");
            return PO_E_ACCESS;
        case 0:
            if (error == EEXIST) {
                SetLastError("another program of this computer holds the administrator session with the server "
                             "(KORVOAdmin or korvopo --lan); try again when it ends");
                return PO_E_ACCESS;
            }
            if (error == ENOENT && m_server.empty()) {
                SetLastError("no Tarnwick server runs on this computer (or it does not serve the LAN)");
                return PO_E_NO_SERVER;
            }
            if (error != ETIMEDOUT && error != 0) {
                SetLastError("the session with " + m_where + " could not be set up over the LAN: " + strerror(error));
                return PO_E_NO_SERVER;
            }
            SetLastError("no answer from " + m_where +
                         " over the LAN (is KORVOSERVER running there? a server too busy for the moment is "
                         "silent too)");
            return PO_E_NO_SERVER;
        default:
            SetLastError(m_where + " answered the session request with the code " + std::to_string(answer));
            return PO_E_NO_SERVER;
        }
    }

    template <class F>
    PORESULT Run(F&& fn)
    {
        m_unsure = false;
        if (m_closed)
            return Refuse("the session with " + m_where + " is closed; open the post office again");
        if (!m_broken && Gone())
            Drop();
        if (m_broken) {
            // The session ended (the server's END, a failed change, a broken
            // exchange): a new one, as the administrator is now.
            m_fresh.reset();
            if (PORESULT rc = Connect(); rc != PO_OK)
                return Refuse("the session with " + m_where + " ended and could not be opened again: " + LastError());
        }
        // A session that breaks part-way may have made the change or not.
        try {
            return fn();
        } catch (const Broken& b) {
            Drop();
            m_unsure = true;
            return Refuse("the session with " + m_where + " failed: " + b.what());
        } catch (const CException&) {
            Drop();
            m_unsure = true;
            return Refuse("the session with " + m_where + " failed: the server stopped answering");
        } catch (const std::exception& e) { // nothing but a result leaves the store
            Drop();
            m_unsure = true;
            return Refuse("the session with " + m_where + " failed: " + e.what());
        }
    }

    // Between two calls nothing is asked, so what came meanwhile is the
    // server's END (it ended the session: shut down, or its end failed), a
    // second "Ready" of a repeated session request, or something out of
    // step. A session that said END, or whose reader stopped, is opened anew
    // before the next command rather than written into.
    bool Gone()
    {
        if (!m_c || m_c->m_bStop)
            return true;
        m_c->m_channel.m_nReadTimeout = 0;
        while (m_c->m_channel.QueuedBlocks() > 0) {
            if (!m_c->ReadPacket() || m_c->ReceivedCommand() != NETCMD_READY)
                return true;
        }
        return false;
    }

    // Whether user is the mailbox of the administrator this link proves.
    bool IsAdmin(const std::string& user) const { return strcasecmp(user.c_str(), m_admin.c_str()) == 0; }

    // The session is not used again; the next call opens a new one.
    void Drop()
    {
        m_broken = true;
        m_fresh.reset();
        if (m_c)
            m_c->Abandon();
        m_c.reset();
    }

    // A new exchange: its deadline; what was read before is stale.
    void Begin()
    {
        m_fresh.reset();
        m_deadline = Clock::now() + std::chrono::seconds(m_timeouts.exchangeSeconds);
    }

    // The next message's code. While none comes the session is probed, so
    // one the server ended shows within a probe's time.
    uint32_t Reply()
    {
        m_c->m_channel.m_nReadTimeout = m_timeouts.replySliceMs;
        for (;;) {
            if (m_c->ReadPacket()) {
                const uint32_t code = m_c->ReceivedCommand();
                if (code == NETCMD_END)
                    throw Ended();
                // A repeated session request that came late: the server
                // continued this same session.
                if (code == NETCMD_READY)
                    continue;
                return code;
            }
            if (Clock::now() > m_deadline)
                throw Broken("the server did not answer in time");
            try {
                m_c->m_channel.Probe();
            } catch (const CException&) {
                throw Ended();
            }
        }
    }

    // The session ends itself when the change fails, with no word: the
    // probe finds it gone.
    PORESULT ExpectOk(const std::string& what)
    {
        try {
            if (Reply() == NETCMD_OK)
                return PO_OK;
        } catch (const Ended&) {
            Drop();
            return Refuse("the server could not " + what + " and ended the session");
        }
        throw Broken("the server answered out of turn");
    }

    void ReadWhole(PostOfficeForm& form)
    {
        Begin();
        m_c->CommandOnly(NETCMD_GET_WHOLE_POSTOFFICE);
        if (Reply() != NETCMD_WHOLE_POSTOFFICE)
            throw Broken("the server answered out of turn");
        // An archive comes without pauses: the session's own read wait.
        m_c->m_channel.m_nReadTimeout = 30000;
        try {
            m_c->LoadArchive([&](CArchive& ar) { ReadWholeForm(ar, form); });
        } catch (const CArchiveException&) {
            throw Broken("the server sent a post office this program cannot read");
        }
    }

    // The post office read to check a change is the one the next refresh
    // takes: no second read right after.
    PORESULT Fresh(PostOfficeForm form)
    {
        m_fresh = std::move(form);
        return PO_OK;
    }

    PORESULT Select(const std::string& user)
    {
        if (PORESULT rc = CheckWord(user, "the user name"); rc != PO_OK)
            return rc;
        if (PORESULT rc = CheckSize(user + "\n1"); rc != PO_OK)
            return rc;
        Begin();
        m_c->Command(NETCMD_ACTIVATE_USER, user + "\n1");
        if (Reply() != NETCMD_ACTIVATE_RESULT)
            throw Broken("the server answered out of turn");
        if (m_c->Value() == 1)
            return PO_OK;
        return Refuse("the server would not select '" + user +
                      "': it is in use by a POP3, TW or LAN session, or gone");
    }

    void Deselect(const std::string& user)
    {
        m_c->Command(NETCMD_ACTIVATE_USER, user + "\n0");
        if (Reply() != NETCMD_ACTIVATE_RESULT)
            throw Broken("the server answered out of turn");
    }

    // Selects the user, runs fn and lets the user go again.
    template <class F>
    PORESULT OnUser(const std::string& user, F&& fn)
    {
        return Run([&] {
            PORESULT rc = Select(user);
            if (rc != PO_OK)
                return rc;
            rc = fn();
            if (m_broken)
                return rc; // the server ended the session, and the selection with it
            if (rc == PO_OK) {
                // The server made the change: a session that breaks while
                // letting the user go takes the selection with it, and the
                // change stays a success.
                try {
                    Deselect(user);
                } catch (const std::exception&) {
                    Drop();
                }
                return rc;
            }
            const std::string reason = LastError();
            Deselect(user);
            SetLastError(reason);
            return rc;
        });
    }

    std::string m_server; // empty: this computer
    std::string m_where;
    LanLinkTimeouts m_timeouts;
    std::string m_admin;
    std::string m_password;
    std::unique_ptr<CLanClient> m_c;
    std::optional<PostOfficeForm> m_fresh;
    Clock::time_point m_deadline{};
    bool m_broken = false;
    bool m_unsure = false;
    bool m_closed = false;
};

PORESULT OpenLan(const std::string& location, const std::string& admin, const std::string& password,
                 std::unique_ptr<RemoteLink>& link, const LanLinkTimeouts& timeouts)
{
    std::string computer, why;
    uint16_t port = 0;
    bool local = false;
    if (!ParseLanLocation(location, computer, port, local, why))
        return Refuse(why);
    std::string server;
    if (!local) {
        // The user named the computer: its address comes from the host
        // resolver, as for any other host name.
        if (!tw::SetComputerAddress(computer, computer, port)) {
            SetLastError("cannot find the computer '" + computer + "' on the network");
            return PO_E_NO_SERVER;
        }
        server = computer;
    }
    auto lan = std::make_unique<LanLink>(server, local ? "the server on this computer" : "the server '" + computer + "'",
                                         timeouts);
    PORESULT rc = lan->Start(admin, password);
    if (rc != PO_OK)
        return rc;
    link = std::move(lan);
    return PO_OK;
}

} // namespace

bool ParseLanLocation(const std::string& location, std::string& computer, uint16_t& port, bool& local,
                      std::string& why)
{
    unsigned number = DEFAULT_IPPORT_MAILSLOT;
    if (!SplitPort(location, computer, number, why))
        return false;
    port = static_cast<uint16_t>(number);
    local = computer == "." || strcasecmp(computer.c_str(), tw::MailslotComputerName().c_str()) == 0;
    if (!local && !tw::IsValidComputerName(computer)) {
        why = "'" + computer + "' is not a computer name (at most 15 letters, digits and '-')";
        return false;
    }
    return true;
}

PORESULT OpenLanLink(const std::string& location, const std::string& admin, const std::string& password,
                     std::unique_ptr<RemoteLink>& link, const LanLinkTimeouts& timeouts)
{
    link.reset();
    try {
        return OpenLan(location, admin, password, link, timeouts);
    } catch (const std::exception& e) { // nothing but a result leaves the store
        link.reset();
        return Refuse(std::string("the LAN session could not be set up: ") + e.what());
    }
}

} // namespace po
