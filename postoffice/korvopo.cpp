// korvopo: the post office from the command line. Makes a post office, adds
// and removes users and aliases, sets passwords (read from standard input,
// never from the command line) and the configuration records. Every command
// checks all of its input before it changes anything, and changes the post
// office in one step, so bad input leaves the file as it was.
#include "postoffice/KorvopoCommon.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <termios.h>
#include <unistd.h>

namespace korvopo {

// Runs one post office command per process: main takes the leading options, then a command word,
// and hands the remaining words to that command's handler. A Session opens the post office when a
// handler first asks for it and keeps it, so handlers borrow that pointer, while the mailboxes
// they open are theirs to release. Problems travel as exceptions to main, which prints them and
// returns 1. Only a command that ends without one reaches Session::Finish, which saves on a
// server. Passwords are read from standard input in a fixed order, the administrator's first.
static const char kUsage[] =
    "usage: korvopo [--po FILE | --tcp HOST[:PORT] --admin NAME | --lan COMPUTER[:PORT] --admin NAME]\n"
    "               COMMAND [ARGUMENTS]\n"
    "\n"
    "Works on the active post office, or on FILE with --po, or on the post office of a running\n"
    "server as its administrator NAME, whose password is the first line of standard input:\n"
    "with --tcp the server on HOST (TW port, default 3110), with --lan the server of the LAN\n"
    "computer COMPUTER (\".\" or this computer's name: the server here; UDP port, default 3138).\n"
    "Every command but create works over --tcp and --lan.\n"
    "\n"
    "  create FILE --name NAME --admin NAME\n"
    "        make a new post office file with its administrator's mailbox, and make it\n"
    "        the active post office; the administrator's password is read from standard input\n"
    "  user add NAME [--display TEXT]   add a user; the password is read from standard input\n"
    "  user remove NAME                 remove a user with its mailbox and aliases\n"
    "  user passwd NAME                 set a user's password from standard input\n"
    "  user list                        one line per user: name, display text, aliases\n"
    "  alias add USER ALIAS             another name under which USER gets mail\n"
    "  alias remove USER ALIAS\n"
    "  config show                      print the post office and every configuration record\n"
    "  config log [--path P] [--enabled 0|1] [--mask N]\n"
    "  config routing [--use-dns 0|1] [--use-relay 0|1] [--dns HOST] [--relay HOST]\n"
    "                 [--retry-minutes N] [--exception DOMAIN=HOST]... [--clear-exceptions]\n"
    "        given exceptions replace the whole list\n"
    "  config localdomains [DOMAIN...]  the domains served here besides the host's own name\n"
    "                                   (replaces the list; none clears it)\n"
    "  config nomailbox [--mode 0|1|2] [--forward MAILBOX] [--folder DIR]\n"
    "        mail for a missing mailbox: 0 forward to MAILBOX, 1 save into DIR, 2 return to sender\n"
    "  config dialup [--enabled 0|1] [--entry NAME]\n"
    "\n"
    "Options of the config commands that are left out keep their stored values.\n"
    "A password is one line of standard input (at most 255 characters, not empty); with --tcp\n"
    "or --lan the administrator's comes first, then any password the command reads.\n"
    "Exit status: 0 done, 1 failed (the post office is unchanged).\n";

// One line from standard input, without echo when it is a terminal.
std::string ReadPassword(const std::string& prompt)
{
    // Prompting and hiding the echo make sense only for a terminal. With a pipe the lines are
    // simply taken one after another, so a second call gets the second line.
    const bool tty = isatty(STDIN_FILENO);
    termios saved{};
    if (tty) {
        // The prompt goes to standard error, so it does not mix with a command's output.
        std::cerr << prompt << std::flush;
        if (tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            // Only the echo bit changes; line editing such as backspace still works while the
            // password is typed. TCSAFLUSH also drops keys typed before the prompt.
            quiet.c_lflag &= tcflag_t(~ECHO);
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
    }
    std::string line;
    // getline fails only when it extracted nothing, so a last line without a newline still counts
    // as a password. Input that has already ended gives the first message below, a blank line the
    // second.
    bool got = static_cast<bool>(std::getline(std::cin, line));
    if (tty) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::cerr << "\n";
    }
    if (!got && line.empty())
        throw Failure("no password on standard input");
    // Input with CRLF line ends leaves a carriage return here. It is removed before the checks, so
    // a line holding only that character counts as empty, and 255 characters plus the carriage
    // return still pass.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty())
        throw Failure("the password must not be empty");
    if (line.size() > 255)
        throw Failure("the password has more than 255 characters");
    return line;
}

// ---- the post office -------------------------------------------------------------

Session::~Session()
{
    // The post office goes before the manager that opened it. Both stay null in a session that
    // never opened anything, as with create.
    if (m_po)
        m_po->Release();
    if (m_manager)
        m_manager->Release();
}

// Only stores where and as whom to connect; nothing is contacted until Open, so a wrong password
// shows up there.
void Session::SetServer(uint32_t locationType, std::string location, std::string admin, std::string password)
{
    m_locationType = locationType;
    m_server = std::move(location);
    m_admin = std::move(admin);
    m_password = std::move(password);
}

// Opens on the first call and returns the same object afterwards. The session owns it, so callers
// must not release it, and must not use it after the session is gone.
CIPostOffice* Session::Open()
{
    if (m_po)
        return m_po;
    if (GetPOManager(m_manager, Remote() ? m_locationType : PO_LOCATION_FILE, PO_INTERFACE_VERSION) != PO_OK)
        throw Failure("cannot use the post-office library: " + GetLastPOError());
    // Without --po the file name is passed as null, which stands for the active post office. A
    // file is opened without a name or password; a server gets both.
    PORESULT rc = Remote() ? m_manager->Open(m_server.c_str(), m_admin.c_str(), m_password.c_str(), m_po)
                           : m_manager->Open(m_file.empty() ? nullptr : m_file.c_str(), nullptr, nullptr, m_po);
    if (rc != PO_OK) {
        // Keeps the rule that m_po is either null or open, on which Open, Finish and the
        // destructor rely.
        m_po = nullptr;
        // These two results get a message naming the server, since the library's text alone may
        // not tell which address was tried.
        if (rc == PO_E_ACCESS)
            throw Failure("the server at " + m_server + " refused the administrator: " + GetLastPOError());
        if (rc == PO_E_NO_SERVER)
            throw Failure("cannot use the Tarnwick server at " + m_server + ": " + GetLastPOError());
        throw Failure(GetLastPOError());
    }
    return m_po;
}

// The place to show to the user: the server's address, the file given, or else the active post
// office's path. It does not need an open session.
std::string Session::File() const
{
    if (Remote())
        return m_server;
    return m_file.empty() ? GetActivePOPath() : m_file;
}

// Called by main after a command succeeded. A command that throws skips it, so no save is
// requested for it. Sessions on a file, and those that never opened a post office, have nothing to
// do here.
void Session::Finish()
{
    if (Remote() && m_po)
        Check(m_po->Save(), "cannot save the post office on the server");
}

// Turns a failed library result into an exception. The library's error text is copied at once,
// before unwinding releases objects; when it is empty, the message is just what, without a colon.
void Check(PORESULT rc, const std::string& what)
{
    if (rc != PO_OK) {
        std::string why = GetLastPOError();
        throw Failure(what + (why.empty() ? "" : ": " + why));
    }
}

// ---- commands ----------------------------------------------------------------------

static void CmdCreate(Session& session, Args& args)
{
    // The order matters: all words and option conflicts are settled before the password is asked
    // for, and the library is first used after that.
    const std::string file = args.Word("FILE");
    Options opt(args, {"--name", "--admin"});
    const std::string name = opt.Need("--name");
    const std::string admin = opt.Need("--admin");
    if (!session.PoOption().empty())
        throw Failure("create takes the file itself, not --po");
    if (session.Remote())
        throw Failure("create makes a post office file on this computer; it cannot be done over --tcp or --lan");
    const std::string password = ReadPassword("Password for " + admin + ": ");
    CIPOManager* manager = nullptr;
    // create uses a manager of its own, because the session's Open would look for a post office
    // that exists already. The session stays unopened, so Finish does nothing afterwards.
    if (GetPOManager(manager, PO_LOCATION_FILE, PO_INTERFACE_VERSION) != PO_OK)
        throw Failure("cannot use the post-office library: " + GetLastPOError());
    PORESULT rc = manager->Create(file.c_str(), admin.c_str(), password.c_str(), name.c_str(), 0);
    // The result is kept and checked only after the release, so the manager is given back on
    // failure too.
    manager->Release();
    Check(rc, "cannot create " + file);
}

// Returns an open mailbox that the caller must release on each path, also when a later step
// throws. An unknown name gets its own message instead of the library's.
static CIMailBox* OpenUser(CIPostOffice* po, const std::string& name)
{
    CIMailBox* box = nullptr;
    PORESULT rc = po->OpenUser(name.c_str(), box);
    if (rc == PO_E_USER_NOT_FOUND)
        throw Failure("no user named '" + name + "'");
    Check(rc, "cannot open user '" + name + "'");
    return box;
}

static void CmdUser(Session& session, Args& args)
{
    const std::string verb = args.Word("user command (add, remove, passwd, list)");
    if (verb == "list") {
        // Stray words are refused before the post office is opened.
        args.End();
        CIPostOffice* po = session.Open();
        std::vector<po::config::UserRow> rows;
        Check(po::config::ListUsers(po, rows), "cannot list the users");
        // Printable turns tabs and line breaks inside a value into escapes, so each user stays on
        // one line with exactly two tabs between the three columns. A display text holding a tab
        // prints as \x09.
        for (const po::config::UserRow& r : rows)
            std::cout << Printable(r.name) << "\t" << Printable(r.display) << "\t" << Printable(r.aliases) << "\n";
        return;
    }
    const std::string name = args.Word("NAME");
    if (verb == "add") {
        Options opt(args, {"--display"});
        const std::string display = opt.Get("--display");
        CheckPlainText(display, 255, "--display");
        CIPostOffice* po = session.Open();
        CIMailBox* existing = nullptr;
        // Looks the name up before asking for a password, so nobody types one for a name that is
        // taken. Any result but PO_OK lets the command go on, and CreateUser then has the final
        // say.
        if (po->OpenMailBox(name.c_str(), existing) == PO_OK) {
            existing->Release();
            throw Failure("the name '" + name + "' is taken");
        }
        const std::string password = ReadPassword("Password for " + name + ": ");
        Check(po->CreateUser(name.c_str(), password.c_str(), display.c_str(), "", 0), "cannot add '" + name + "'");
    } else if (verb == "remove") {
        args.End();
        CIPostOffice* po = session.Open();
        PORESULT rc = po->RemoveUser(name.c_str());
        if (rc == PO_E_USER_NOT_FOUND)
            throw Failure("no user named '" + name + "'");
        Check(rc, "cannot remove '" + name + "'");
    } else if (verb == "passwd") {
        args.End();
        // The user is opened before the prompt, so an unknown name fails without a password being
        // read.
        CIMailBox* box = OpenUser(session.Open(), name);
        // The mailbox is a plain pointer, and both ReadPassword (on an empty line, for instance)
        // and Check can throw. The handler releases it and passes the same exception on to main.
        try {
            const std::string password = ReadPassword("New password for " + name + ": ");
            Check(box->SetPassword(password.c_str()), "cannot set the password");
        } catch (...) {
            box->Release();
            throw;
        }
        box->Release();
    } else {
        throw Failure("unknown user command '" + verb + "'");
    }
}

static void CmdAlias(Session& session, Args& args)
{
    const std::string verb = args.Word("alias command (add, remove)");
    const std::string user = args.Word("USER");
    const std::string alias = args.Word("ALIAS");
    args.End();
    // Must come before the mailbox is opened: the choice below takes whatever is not "add" as a
    // removal.
    if (verb != "add" && verb != "remove")
        throw Failure("unknown alias command '" + verb + "'");
    CIMailBox* box = OpenUser(session.Open(), user);
    PORESULT rc = verb == "add" ? box->AddAlias(alias.c_str()) : box->RemoveAlias(alias.c_str());
    // Released before the result is checked, since Check may throw and would leave the mailbox
    // open.
    box->Release();
    Check(rc, "cannot " + verb + " alias '" + alias + "'");
}

} // namespace korvopo

// Returns 0 when the command succeeded or help was asked for, otherwise 1.
int main(int argc, char** argv)
{
    using namespace korvopo;
    std::vector<std::string> words(argv + 1, argv + argc);
    // Help wins wherever it stands, even in the place of a name or value, and is answered before
    // anything is read from standard input or opened.
    for (const std::string& w : words) {
        if (w == "--help" || w == "-h") {
            std::cout << kUsage;
            return 0;
        }
    }
    // The session lives inside the try block, so it is destroyed, and its objects released, before
    // a handler prints the message.
    try {
        Args args(words);
        Session session;
        std::string server, admin, serverOption;
        uint32_t locationType = PO_LOCATION_FILE;
        // These options count only ahead of the command. The first other word ends the loop, so
        // "user list --po F" leaves --po to the user command, which refuses it as an unexpected
        // argument.
        while (args.More() && (args.Peek() == "--po" || args.Peek() == "--tcp" || args.Peek() == "--lan" ||
                               args.Peek() == "--admin")) {
            const std::string option = args.Word("option");
            if (option == "--po") {
                session.SetFile(args.Word("FILE after --po"));
            } else if (option == "--tcp" || option == "--lan") {
                // A second --tcp or --lan is refused rather than replacing the first, because
                // server, location type and option name must belong together.
                if (!serverOption.empty())
                    throw Failure("give one server, with --tcp or --lan");
                serverOption = option;
                locationType = option == "--tcp" ? PO_LOCATION_TCP : PO_LOCATION_IPC;
                server = args.Word(option == "--tcp" ? "HOST[:PORT] after --tcp" : "COMPUTER[:PORT] after --lan");
            } else {
                admin = args.Word("NAME after --admin");
            }
        }
        // Options without a command print the usage as an error, on standard error and with status
        // 1, unlike --help.
        if (!args.More()) {
            std::cerr << kUsage;
            return 1;
        }
        // A server and an administrator are accepted only as a pair; with neither, the session
        // works on a file.
        if (!server.empty() || !admin.empty()) {
            if (server.empty() || admin.empty())
                throw Failure("--tcp HOST[:PORT] or --lan COMPUTER[:PORT], and --admin NAME, go together");
            if (!session.PoOption().empty())
                throw Failure("--po and " + serverOption + " exclude each other");
            // The administrator's password comes before any the command reads.
            session.SetServer(locationType, server, admin,
                              ReadPassword("Password of " + admin + " at " + server + ": "));
        }
        const std::string command = args.Word("COMMAND");
        if (command == "create")
            CmdCreate(session, args);
        else if (command == "user")
            CmdUser(session, args);
        else if (command == "alias")
            CmdAlias(session, args);
        else if (command == "config")
            CmdConfig(session, args);
        else
            throw Failure("unknown command '" + command + "' (see korvopo --help)");
        session.Finish();
    } catch (const Failure& f) {
        std::cerr << "korvopo: " << f.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "korvopo: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
