// The TW administrator session over TCP (see TwLink.h).
#include "postoffice/TwLink.h"

#include "platform/Archive.h"
#include "platform/Exceptions.h"
#include "platform/MemFile.h"
#include "platform/Socket.h"
#include "platform/SocketFile.h"
#include "platform/TimeScale.h"
#include "postoffice/Database.h"
#include "postoffice/DistinguishedName.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace po {

namespace {

using Clock = std::chrono::steady_clock;

// What a server with no room for the session sends in place of its greeting.
constexpr const char* kBusyReply = "ERR Too many connections, try later";

// Replies are short texts; the whole post office is the only big object.
constexpr uint64_t kMaxReply = 64 * 1024;
// 256 shifted left by 20 bits is 268,435,456 bytes. ReadObject passes this as the limit for one
// object, while ReadText uses the far smaller kMaxReply.
constexpr uint64_t kMaxObject = 256ull << 20;

// The connection failed part-way: the session is out of step and is dropped.
struct Broken : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string SocketError()
{
    // Reads the error the last socket call left, so it has to run before another call can replace
    // it: Connect builds its message first and closes the socket after.
    return strerror(CAsyncSocket::GetLastError());
}

// Bytes as the archive writes them.
template <class F>
std::string ArchiveBytes(F&& write)
{
    CMemFile file;
    CArchive ar(&file, CArchive::store);
    write(ar);
    // Close flushes what the archive still buffers into the file; detaching before it could miss
    // the last bytes.
    ar.Close();
    return file.Detach();
}

// One TCP connection with the framing of the protocol. Connect reports failure by its result and
// why; once connected, failed sends and reads are thrown as Broken, which TwLink turns into
// results. An exchange is StartExchange, then sends and reads in the order the protocol sets.
class Connection {
public:
    explicit Connection(const TwLinkTimeouts& t) : m_timeouts(t), m_file(&m_socket)
    {
        m_socket.m_nConnectTimeout = t.connectMs;
        m_socket.m_nSendTimeout = t.exchangeMs;
    }

    bool Connect(const std::string& host, unsigned port, std::string& why)
    {
        uint32_t address = 0;
        // The name is resolved first so that an unknown host gets its own message. The socket is
        // then given the dotted form of the address.
        if (!ResolveIPv4(host.c_str(), address)) {
            why = "cannot find the host '" + host + "'";
            return false;
        }
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &address, dotted, sizeof dotted);
        // Local port 0 lets the system choose one. The second call is skipped when the first
        // fails, so SocketError describes the step that went wrong.
        if (!m_socket.Create(0, SOCK_STREAM, 0) || !m_socket.Connect(dotted, port)) {
            why = "cannot reach " + host + ":" + std::to_string(port) + ": " + SocketError();
            m_socket.Close();
            return false;
        }
        return true;
    }

    // Every read and send of the exchange ends by then.
    void StartExchange(int64_t ms = 0)
    {
        // An ms of 0 means the configured limit. Reads are bounded through m_file and sends
        // through m_deadline, so both are set here together.
        const int64_t limit = ms ? ms : m_timeouts.exchangeMs;
        m_file.SetReadDeadline(limit);
        m_deadline = Clock::now() + std::chrono::milliseconds(tw::ScaledMs(limit));
    }

    void Send(const std::string& bytes)
    {
        // m_deadline begins as the clock's epoch, so a Send with no StartExchange before it fails
        // here as too late.
        if (Clock::now() > m_deadline)
            throw Broken("the server did not answer in time");
        // A short count is as bad as an error: part of a command cannot be taken back, and the
        // server would go on waiting for the rest.
        if (m_socket.Send(bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size()))
            throw Broken(SocketError());
    }

    void SendText(const std::string& text)
    {
        Send(ArchiveBytes([&](CArchive& ar) { ar << text; }));
    }

    // One reply string. The server sends nothing it was not asked for, so
    // nothing behind a reply is lost with the archive that read it.
    std::string ReadText()
    {
        std::string text;
        // The byte limit is 65,536 + 16 = 65,552, so a text of exactly kMaxReply characters still
        // fits together with its prefix. A longer one makes ReadString return false. The Broken
        // thrown for it passes through the handlers in Read unchanged.
        Read(kMaxReply + 16 /* its length prefix */, "a reply", [&](CArchive& ar) {
            if (!ar.ReadString(text, kMaxReply))
                throw Broken("the server sent an over-long reply");
        });
        return text;
    }

    std::string Exchange(const std::string& command, int64_t ms = 0)
    {
        // The deadline started here stays in force after the reply. WithObject relies on that: its
        // object and the final reply share the time of the command that opened the exchange.
        StartExchange(ms);
        SendText(command);
        return ReadText();
    }

    // Starts no deadline and sends nothing. The caller must already have done both, as GetWhole
    // does.
    template <class F>
    void ReadObject(F&& read)
    {
        Read(kMaxObject, "an object", read);
    }

    void Close() { m_socket.Close(); }

private:
    // Reads through an archive of its own, at most limit bytes.
    template <class F>
    void Read(uint64_t limit, const char* what, F&& read)
    {
        // Set anew for each read, because a reply and a whole post office have very different
        // limits.
        m_file.SetReadLimit(limit);
        CArchive ar(&m_file, CArchive::load);
        try {
            read(ar);
        } catch (const CFileException& e) {
            // The platform's exceptions become Broken here, so the callers above handle a single
            // type. A timeout gets the same words as a late send.
            throw Broken(e.m_lOsError == ETIMEDOUT ? "the server did not answer in time" : strerror(e.m_lOsError));
        } catch (const CArchiveException& e) {
            // A connection that closes also ends the archive early, so this is asked first. Only
            // when the peer is still there does an end of file mean that the read limit was
            // reached.
            if (m_file.PeerClosed())
                throw Broken("the server closed the connection");
            if (e.m_cause == CArchiveException::endOfFile)
                throw Broken(std::string("the server sent ") + what + " bigger than this program takes");
            throw Broken(std::string("the server sent ") + what + " this program cannot read");
        }
        // Abort ends the archive without the flush of Close, which in MFC moves the file back over
        // unread bytes of a loading archive. A socket has no position to move back to.
        ar.Abort();
    }

    TwLinkTimeouts m_timeouts;
    CSocket m_socket;
    // Holds the address of m_socket, so it is declared after it: built later and destroyed
    // earlier. For the same reason a Connection must stay where it was built.
    CSocketFile m_file;
    Clock::time_point m_deadline{};
};

// The last text of a command: blanks inside are kept, leading ones would be
// lost.
PORESULT CheckTail(const std::string& text, const char* what, bool mayBeEmpty)
{
    // "a b" passes and " ab" does not. The test for an empty text comes before text[0], so the
    // first character is looked at only when there is one.
    if ((text.empty() && !mayBeEmpty) || !Printable(text) || (!text.empty() && text[0] == ' '))
        return Refuse(std::string(what) + " cannot be sent to the server: it must not " +
                      (mayBeEmpty ? "" : "be empty, ") + "begin with a blank or hold control characters");
    return PO_OK;
}

// One administrator session. Commands check their arguments first, then talk to the server inside
// Run, where a Broken becomes a result. After a break or Close the link refuses further commands
// and does not reconnect; a new one has to be opened. A refusal by the server leaves it usable.
class TwLink : public RemoteLink {
public:
    TwLink(std::string where, const TwLinkTimeouts& timeouts)
        : m_where(std::move(where)), m_timeouts(timeouts), m_c(timeouts) {}
    // A link dropped without Close still logs off. After an explicit Close the second call returns
    // at once.
    ~TwLink() override { Close(); }

    bool Connect(const std::string& host, unsigned port, std::string& why)
    {
        // A failed connect counts as broken, so Close sends no logoff over a socket that never
        // connected.
        m_broken = !m_c.Connect(host, port, why);
        return !m_broken;
    }
    std::string Where() const override { return m_where; }

    PORESULT GetWhole(PostOfficeForm& form) override
    {
        return Run([&] {
            // The answer is the object itself with no text reply before it, so Exchange does not
            // fit and the deadline is started by hand. The form is filled in place; a read that
            // breaks off may leave it partly filled.
            m_c.StartExchange();
            m_c.SendText("GetWholePostOffice");
            m_c.ReadObject([&](CArchive& ar) { ReadWholeForm(ar, form); });
            return PO_OK;
        });
    }

    PORESULT CreateUser(const std::string& name, const std::string& password, const std::string& text,
                        const std::string& distinguishedName) override
    {
        PORESULT rc = CheckWord(name, "the user name");
        if (rc == PO_OK)
            rc = CheckTail(password, "the password", false);
        // The display text travels on a line of its own, so unlike the password it may be empty or
        // begin with a blank.
        if (rc == PO_OK && !Printable(text))
            rc = Refuse("the display text cannot be sent to the server: it must not hold control characters");
        std::string dn;
        if (rc == PO_OK)
            rc = DnBytes(distinguishedName, dn);
        if (rc != PO_OK)
            return rc;
        // For "ann", "x y" and "Ann B" the command is "CreateUser ann x y", a line feed and "Ann
        // B". The line feed ends the password, which is why that may hold blanks. The
        // distinguished name follows as an object.
        return Run([&] { return WithObject("CreateUser " + name + " " + password + "\n" + text, dn, "CreateUser"); });
    }

    PORESULT RemoveUser(const std::string& name) override
    {
        return Run([&] {
            // When the selection fails there is nothing to let go of, so its result is returned
            // directly.
            PORESULT rc = Select(name);
            if (rc != PO_OK)
                return rc;
            // Removed or not, the server lets go of the selection.
            return Expect("RemoveUser", "RemoveUser", "remove '" + name + "'");
        });
    }

    PORESULT SetPassword(const std::string& user, const std::string& password) override
    {
        // Checked before the user is selected, so a password that cannot be sent costs no traffic.
        if (PORESULT rc = CheckTail(password, "the password", false); rc != PO_OK)
            return rc;
        return OnUser(user, [&] {
            // The command begins with a small letter but its reply names "ChangePassword". The
            // comparison is exact, so both spellings matter; the alias commands have the same
            // difference.
            return Expect("changePassword " + password, "ChangePassword", "set the password of '" + user + "'");
        });
    }

    PORESULT AddAlias(const std::string& user, const std::string& alias) override
    {
        if (PORESULT rc = CheckWord(alias, "the alias"); rc != PO_OK)
            return rc;
        return OnUser(user, [&] { return Expect("addAlias " + alias, "AddAlias", "add the alias '" + alias + "'"); });
    }

    PORESULT RemoveAlias(const std::string& user, const std::string& alias) override
    {
        if (PORESULT rc = CheckWord(alias, "the alias"); rc != PO_OK)
            return rc;
        return OnUser(user, [&] {
            return Expect("removeAlias " + alias, "RemoveAlias", "remove the alias '" + alias + "'");
        });
    }

    PORESULT ChangeName(const std::string& user, const std::string& newName, const std::string& text) override
    {
        PORESULT rc = CheckWord(newName, "the new name");
        if (rc == PO_OK)
            rc = CheckTail(text, "the display text", true);
        if (rc != PO_OK)
            return rc;
        return OnUser(user, [&] {
            // The name ends at the blank and the text is the rest of the command, so it may
            // contain blanks. An empty text leaves "ChangeName bob " with the blank at its end.
            return Expect("ChangeName " + newName + " " + text, "ChangeName", "rename '" + user + "'");
        });
    }

    PORESULT SetDistinguishedName(const std::string& user, const std::string& distinguishedName) override
    {
        // Converted before anything is sent: a text that does not parse never selects the user.
        std::string dn;
        if (PORESULT rc = DnBytes(distinguishedName, dn); rc != PO_OK)
            return rc;
        return OnUser(user, [&] { return WithObject("ChangeDistinguishedName", dn, "ChangeDistinguishedName"); });
    }

    PORESULT SetAdminName(const std::string& name) override
    {
        if (PORESULT rc = CheckWord(name, "the administrator name"); rc != PO_OK)
            return rc;
        // This concerns the post office and not one user, so it goes through Run without a
        // selection.
        return Run([&] { return Expect("SetAdminName " + name, "SetAdminName", "change the administrator"); });
    }

    PORESULT SetSettings(const SettingsForm& records) override
    {
        // The bytes are ready before the command goes out, so the object can follow the interim
        // reply without delay.
        const std::string bytes = ArchiveBytes([&](CArchive& ar) { WriteSettingsForm(ar, records); });
        return Run([&] { return WithObject("SetServerInfo", bytes, "SetServerInfo"); });
    }

    PORESULT Save() override
    {
        return Run([&] { return Expect("SavePoCfg", "SavePoCfg", "save the post office"); });
    }

    void Close() override
    {
        if (m_closed)
            return;
        // Set before the logoff, so the link counts as closed however that exchange ends.
        m_closed = true;
        if (!m_broken) {
            // The session ends either way, so a failure is dropped. It must not escape: the
            // destructor calls Close, and an exception leaving a destructor ends the program.
            try {
                // Going away: a server that does not answer is not waited for long.
                m_c.Exchange("logoff", std::min<int64_t>(m_timeouts.exchangeMs, 5000));
            } catch (const Broken&) {
            }
        }
        m_c.Close();
    }

    // Connecting: the greeting, the logon and the switch into administrator
    // mode.
    PORESULT Start(const std::string& admin, const std::string& password)
    {
        // Needs a successful Connect before it. Unusable credentials are turned down before
        // anything is read from the server.
        if (CheckWord(admin, "the administrator name") != PO_OK ||
            CheckTail(password, "the password", false) != PO_OK)
            return PO_E_ACCESS;
        try {
            // The server speaks first, so no command opens this exchange and its deadline is
            // started by hand.
            m_c.StartExchange();
            const std::string greeting = m_c.ReadText();
            if (greeting == kBusyReply) {
                // Every place is taken (or every place this address may
                // hold): the server said so and closed the connection.
                m_broken = true;
                SetLastError("the server is busy, try again later (" + m_where + " has no room for another session)");
                return PO_E_NO_SERVER;
            }
            // Thrown into the handler just below, so a wrong greeting and a connection that fails
            // while greeting give the same result.
            if (greeting != "OK Ready")
                throw Broken("it does not greet as a Tarnwick server");
        } catch (const Broken& b) {
            m_broken = true;
            SetLastError(m_where + " does not answer as a Tarnwick server: " + b.what());
            return PO_E_NO_SERVER;
        }
        try {
            const std::string logon = m_c.Exchange("logon " + admin + " " + password);
            // Compared letter for letter with the server's wording, including "activate"; a
            // changed spelling would fall through to the general refusal below.
            if (logon == "ERR Logon: User already activate")
                return Access("'" + admin + "' is in use by another session (POP3, TW or LAN); try again when it ends");
            if (logon != "OK Logon Ok")
                return Access("the server refused the logon of '" + admin + "' (" + logon + ")");
            if (m_c.Exchange("SwitchAdminToCpl") != "OK SwitchAdminToCpl Ok")
                return Access("'" + admin + "' is not the administrator of the post office at " + m_where);
        } catch (const Broken& b) {
            m_broken = true;
            SetLastError("the connection to " + m_where + " broke: " + b.what());
            return PO_E_NO_SERVER;
        }
        return PO_OK;
    }

private:
    // Leaves m_broken alone: the server answered and the session is in step, so the Close that
    // follows in OpenTwLink can still log off.
    PORESULT Access(const std::string& why)
    {
        SetLastError(why);
        return PO_E_ACCESS;
    }

    template <class F>
    PORESULT Run(F&& fn)
    {
        // Commands come through here, so a link that broke once fails at once instead of using a
        // socket that is out of step.
        if (m_broken || m_closed)
            return Refuse("the connection to " + m_where + " is closed; open the post office again");
        try {
            return fn();
        } catch (const Broken& b) {
            m_broken = true;
            m_c.Close();
            return Refuse("the connection to " + m_where + " broke: " + b.what());
        }
    }

    // A command whose reply must be "OK <name> Ok".
    PORESULT Expect(const std::string& command, const std::string& name, const std::string& what)
    {
        // A refusal is an ordinary result. Its reply has been read whole, so the next command can
        // follow on the same connection.
        const std::string reply = m_c.Exchange(command);
        if (reply == "OK " + name + " Ok")
            return PO_OK;
        return Refuse("the server could not " + what + " (" + reply + ")");
    }

    // A command that sends an object after the server's "OK ...".
    PORESULT WithObject(const std::string& command, const std::string& bytes, const std::string& name)
    {
        // For SetServerInfo the order is: command, "OK ...", the bytes, "OK SetServerInfo Ok".
        // After any other interim reply the server is not waiting for an object, so none is sent.
        const std::string interim = m_c.Exchange(command);
        if (interim != "OK ...")
            return Refuse("the server refused " + name + " (" + interim + ")");
        m_c.Send(bytes);
        const std::string reply = m_c.ReadText();
        if (reply == "OK " + name + " Ok")
            return PO_OK;
        return Refuse("the server refused " + name + " (" + reply + ")");
    }

    // Must be called inside Run, since the exchange can throw Broken. On success the user stays
    // selected until OFF is sent or RemoveUser runs.
    PORESULT Select(const std::string& user)
    {
        if (PORESULT rc = CheckWord(user, "the user name"); rc != PO_OK)
            return rc;
        const std::string reply = m_c.Exchange("ActivateUser " + user + " ON");
        if (reply == "OK ActivateUser Ok")
            return PO_OK;
        return Refuse("the server would not select '" + user +
                      "': it is in use by a POP3, TW or LAN session, or gone (" + reply + ")");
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
            // The selection is released even when fn was refused, so its reason is put aside until
            // that exchange is over. If fn throws Broken, the release is skipped and Run drops the
            // connection.
            const std::string reason = rc == PO_OK ? std::string() : LastError();
            const std::string off = m_c.Exchange("ActivateUser " + user + " OFF");
            // A failure of fn outranks one of the release. When only the release fails, the call
            // reports that, although the change itself was accepted.
            if (rc != PO_OK)
                SetLastError(reason);
            else if (off != "OK ActivateUser Ok")
                rc = Refuse("the server did not let go of '" + user + "' (" + off + ")");
            return rc;
        });
    }

    static PORESULT DnBytes(const std::string& text, std::string& bytes)
    {
        DistinguishedName dn;
        // On failure bytes is left as it was, and the callers stop before sending.
        if (!dn.FromText(text))
            return Refuse("'" + text + "' is not the text form of a distinguished name");
        bytes = ArchiveBytes([&](CArchive& ar) { dn.Serialize(ar); });
        return PO_OK;
    }

    std::string m_where;
    TwLinkTimeouts m_timeouts;
    Connection m_c;
    // The session is out of step or was never usable: Run refuses commands and Close skips the
    // logoff.
    bool m_broken = false;
    bool m_closed = false;
};

} // namespace

bool ParseTwLocation(const std::string& location, std::string& host, unsigned& port, std::string& why)
{
    // Stands when the location names no port: "alpha" gives 3110, "alpha:4000" gives 4000.
    port = kTwDefaultPort;
    if (!SplitPort(location, host, port, why))
        return false;
    // A blank or slash marks something other than a bare host, such as a path. host and port may
    // already be filled in when this returns false.
    if (host.empty() || !Printable(host) || host.find_first_of(" /") != std::string::npos) {
        why = "'" + location + "' is not a host name or address (HOST or HOST:PORT)";
        return false;
    }
    return true;
}

PORESULT OpenTwLink(const std::string& location, const std::string& admin, const std::string& password,
                    std::unique_ptr<RemoteLink>& link, const TwLinkTimeouts& timeouts)
{
    // A link the caller still holds is released before the new one connects, and after any failure
    // the caller is left with null.
    link.reset();
    std::string host, why;
    unsigned port = 0;
    if (!ParseTwLocation(location, host, port, why))
        return Refuse(why);
    auto tw = std::make_unique<TwLink>(host + ":" + std::to_string(port), timeouts);
    if (!tw->Connect(host, port, why)) {
        SetLastError(why);
        return PO_E_NO_SERVER;
    }
    PORESULT rc = tw->Start(admin, password);
    if (rc != PO_OK) {
        // The logoff is another exchange with the server, so the reason is saved and set again;
        // the caller then sees why Start failed.
        const std::string reason = LastError();
        tw->Close(); // logs off when it got that far
        SetLastError(reason);
        return rc;
    }
    // Handed over only once the session is in administrator mode.
    link = std::move(tw);
    return PO_OK;
}

} // namespace po
