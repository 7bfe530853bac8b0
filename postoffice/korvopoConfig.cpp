// korvopo config: shows and sets the configuration records. A command reads
// the stored record, applies the options given, checks the result and
// writes the record back whole.
#include "postoffice/KorvopoCommon.h"
#include "postoffice/Records.h"

#include <cstring>
#include <iostream>
#include <sys/stat.h>

namespace korvopo {

namespace {

// Shows configuration records and changes one record per command. CmdConfig picks a setter by
// name; the setter reads the stored record through Config, lays the given values over it, checks
// the combined result and writes it back with a single call at its end. Any refusal throws before
// that call, so the stored record stays as it was. Records are handled as bytes and copied to and
// from structs; the routing and local domain records have a head with a count, followed by that
// many entries of fixed size.
class Config {
public:
    explicit Config(CIPostOffice* po)
    {
        // If this throws, the destructor does not run, so Release is never called on a
        // configuration that was not obtained.
        Check(po->GetServerConfig(m_cfg), "cannot read the configuration");
    }
    ~Config() { m_cfg->Release(); }
    // Asks for the size first, with a null buffer, and then for the bytes.
    std::vector<char> Read(uint32_t id) const
    {
        unsigned long size = 0;
        Check(m_cfg->GetProperty(id, nullptr, &size), "cannot read record " + std::to_string(id));
        std::vector<char> record(size);
        Check(m_cfg->GetProperty(id, record.data(), &size), "cannot read record " + std::to_string(id));
        // The record may change between the two calls, so the sizes must agree. The lower limit
        // also protects the callers, which copy a fixed head out of the bytes without checking the
        // length again.
        if (size != record.size() || size < po::DefaultRecordSize(id))
            throw Failure("record " + std::to_string(id) + " changed while it was read; try again");
        return record;
    }
    template <class T>
    T ReadFixed(uint32_t id) const
    {
        std::vector<char> record = Read(id);
        T value;
        // Copied rather than cast, since the byte buffer need not be aligned for T.
        memcpy(&value, record.data(), sizeof value);
        return value;
    }
    // Replaces the record as a whole; parts that should survive must be in data.
    void Write(uint32_t id, const void* data, size_t size) const
    {
        Check(m_cfg->SetProperty(id, data, size), "cannot store record " + std::to_string(id));
    }

private:
    CIServerConfig* m_cfg = nullptr;
};

// Takes the field by reference to keep its array size, so the read is bounded by N. A plain
// pointer would not match.
template <size_t N>
std::string Field(const char (&field)[N])
{
    return Printable(po::GetField(field, N));
}

template <size_t N>
void Put(char (&field)[N], const std::string& text, const std::string& what)
{
    // One byte is kept for the terminating zero: a field of 256 bytes takes at most 255
    // characters. Longer text is refused here, not cut short.
    CheckPlainText(text, N - 1, what);
    po::SetField(field, N, text);
}

// Host names, dotted addresses and mail domains.
void CheckHost(const std::string& text, size_t maxLength, const std::string& what, bool allowEmpty)
{
    Refuse(po::config::HostNameFault(text, maxLength, allowEmpty), text, maxLength, what);
}

// Prints one "key: value" line per setting, and one line per list entry. Stored text goes through
// Printable, so a line break in a record cannot start a false line.
void Show(Session& session, CIPostOffice* po)
{
    char text[260];
    std::cout << (session.Remote() ? "server: " : "file: ") << Printable(session.File()) << "\n";
    Check(po->GetName(text, sizeof text), "cannot read the name");
    std::cout << "name: " << Printable(text) << "\n";
    Check(po->GetAdminName(text, sizeof text), "cannot read the administrator");
    std::cout << "admin: " << Printable(text) << "\n";

    Config cfg(po);
    const auto log = cfg.ReadFixed<PO_LOG_INFO>(POPROP_LOG);
    std::cout << "log.path: " << Field(log.szPath) << "\n"
              << "log.enabled: " << log.dwEnabled << "\n"
              << "log.mask: " << log.dwMask << "\n";

    const std::vector<char> routing = cfg.Read(POPROP_ROUTING);
    PO_ROUTING_INFO head;
    // Only the head is copied; the exceptions are taken from the same bytes one at a time below.
    memcpy(&head, routing.data(), sizeof head);
    std::cout << "routing.use-dns: " << ((head.bFlags & PO_ROUTING_USE_DNS) ? 1 : 0) << "\n"
              << "routing.use-relay: " << ((head.bFlags & PO_ROUTING_USE_RELAY) ? 1 : 0) << "\n"
              << "routing.dns: " << Field(head.szDnsServer) << "\n"
              << "routing.relay: " << Field(head.szRelayHost) << "\n"
              << "routing.retry-minutes: " << head.nRetryMinutes << "\n";
    // Bounded by the count and by the bytes that are there: a count of 3 in a record with room for
    // 2 entries prints 2.
    for (unsigned i = 0; i < head.nExceptions && sizeof head + (i + 1) * sizeof(PO_ROUTING_EXCEPTION) <= routing.size(); i++) {
        PO_ROUTING_EXCEPTION e;
        memcpy(&e, routing.data() + sizeof head + i * sizeof e, sizeof e);
        std::cout << "routing.exception: " << Field(e.szDomain) << "=" << Field(e.szHost) << "\n";
    }

    const std::vector<char> domains = cfg.Read(POPROP_LOCALDOMAINS);
    PO_LOCALDOMAINS_INFO dhead;
    memcpy(&dhead, domains.data(), sizeof dhead);
    // The same double bound as for the routing exceptions. Entries here are bare text fields of
    // PO_LOCALDOMAIN_SIZE bytes, not structs.
    for (unsigned i = 0; i < dhead.nDomains && sizeof dhead + (i + 1) * PO_LOCALDOMAIN_SIZE <= domains.size(); i++)
        std::cout << "localdomain: "
                  << Printable(po::GetField(domains.data() + sizeof dhead + i * PO_LOCALDOMAIN_SIZE, PO_LOCALDOMAIN_SIZE))
                  << "\n";

    const auto nomailbox = cfg.ReadFixed<PO_NOMAILBOX_INFO>(POPROP_NOMAILBOX);
    std::cout << "nomailbox.mode: " << nomailbox.nMode << "\n"
              << "nomailbox.forward: " << Field(nomailbox.szMailbox) << "\n"
              << "nomailbox.folder: " << Field(nomailbox.szFolder) << "\n";

    const auto dialup = cfg.ReadFixed<PO_DIALUP_INFO>(POPROP_DIALUP);
    std::cout << "dialup.enabled: " << dialup.nEnabled << "\n"
              << "dialup.entry: " << Field(dialup.szEntry) << "\n";
}

// Called before the record is read, so a command without options is an error and not a rewrite of
// the same values.
void NothingGiven(const Options& opt, const char* which)
{
    if (opt.Empty())
        throw Failure(std::string("nothing to change: give ") + which);
}

void SetLog(CIPostOffice* po, Args& args)
{
    Options opt(args, {"--path", "--enabled", "--mask"});
    NothingGiven(opt, "--path, --enabled or --mask");
    Config cfg(po);
    auto log = cfg.ReadFixed<PO_LOG_INFO>(POPROP_LOG);
    if (opt.Has("--path"))
        Put(log.szPath, opt.Get("--path"), "--path");
    if (opt.Has("--enabled"))
        log.dwEnabled = ParseSwitch(opt.Get("--enabled"), "--enabled") ? 1 : 0;
    if (opt.Has("--mask"))
        log.dwMask = uint32_t(ParseNumber(opt.Get("--mask"), 0, UINT32_MAX, "--mask"));
    // Checks the merged record, not the options: "--enabled 1" alone is enough when a path is
    // stored already, and clearing the path of an enabled log is refused.
    if (log.dwEnabled == 1 && log.szPath[0] == '\0')
        throw Failure("an enabled log needs --path");
    cfg.Write(POPROP_LOG, &log, sizeof log);
}

void SetRouting(CIPostOffice* po, Args& args)
{
    Options opt(args, {"--use-dns", "--use-relay", "--dns", "--relay", "--retry-minutes", "--exception"},
                {"--clear-exceptions"});
    NothingGiven(opt, "one of the routing options (see --help)");
    // Both say what the new list shall be, so accepting the two together would make the result
    // depend on their order.
    if (opt.Flag("--clear-exceptions") && opt.Has("--exception"))
        throw Failure("--clear-exceptions and --exception exclude each other");
    Config cfg(po);
    std::vector<char> record = cfg.Read(POPROP_ROUTING);
    PO_ROUTING_INFO head;
    memcpy(&head, record.data(), sizeof head);
    std::vector<PO_ROUTING_EXCEPTION> exceptions(head.nExceptions);
    // The count must be backed by actual bytes before they are copied. Show prints what fits, but
    // here a short record is refused, since writing it back would store made-up entries.
    if (record.size() < sizeof head + exceptions.size() * sizeof(PO_ROUTING_EXCEPTION))
        throw Failure("the stored routing record is damaged");
    if (!exceptions.empty())
        memcpy(exceptions.data(), record.data() + sizeof head, exceptions.size() * sizeof(PO_ROUTING_EXCEPTION));

    // Sets or clears just this bit. The other bits of bFlags keep their stored values, including
    // those this command has no option for.
    if (opt.Has("--use-dns"))
        head.bFlags = uint8_t(ParseSwitch(opt.Get("--use-dns"), "--use-dns") ? head.bFlags | PO_ROUTING_USE_DNS
                                                                             : head.bFlags & ~PO_ROUTING_USE_DNS);
    if (opt.Has("--use-relay"))
        head.bFlags = uint8_t(ParseSwitch(opt.Get("--use-relay"), "--use-relay") ? head.bFlags | PO_ROUTING_USE_RELAY
                                                                                 : head.bFlags & ~PO_ROUTING_USE_RELAY);
    if (opt.Has("--dns")) {
        // Empty is allowed, so that the stored host can be cleared; whether it may be missing
        // depends on the flags and is decided further down.
        CheckHost(opt.Get("--dns"), 255, "--dns", true);
        Put(head.szDnsServer, opt.Get("--dns"), "--dns");
    }
    if (opt.Has("--relay")) {
        CheckHost(opt.Get("--relay"), 255, "--relay", true);
        Put(head.szRelayHost, opt.Get("--relay"), "--relay");
    }
    // The upper limit makes the cast to 16 bits lossless, and zero minutes is refused.
    if (opt.Has("--retry-minutes"))
        head.nRetryMinutes = uint16_t(ParseNumber(opt.Get("--retry-minutes"), 1, 65535, "--retry-minutes"));
    if (opt.Flag("--clear-exceptions"))
        exceptions.clear();
    if (opt.Has("--exception")) {
        // Drops the stored entries first: the given list replaces them and is not added to them.
        exceptions.clear();
        for (const std::string& pair : opt.All("--exception")) {
            // The first equals sign divides the pair: "a.org=mail.b.org" has the domain "a.org"
            // and the host "mail.b.org". Neither side may be empty.
            auto eq = pair.find('=');
            if (eq == std::string::npos)
                throw Failure("--exception takes DOMAIN=HOST, not '" + Printable(pair) + "'");
            // Zeroed, so the unused bytes of its fields do not carry leftover memory into the
            // stored record.
            PO_ROUTING_EXCEPTION e{};
            CheckHost(pair.substr(0, eq), 255, "the exception's domain", false);
            CheckHost(pair.substr(eq + 1), 255, "the exception's host", false);
            Put(e.szDomain, pair.substr(0, eq), "the exception's domain");
            Put(e.szHost, pair.substr(eq + 1), "the exception's host");
            exceptions.push_back(e);
        }
        // The count is stored in 16 bits; 65536 entries would be recorded as 0.
        if (exceptions.size() > 65535)
            throw Failure("too many routing exceptions");
    }
    // These tests run on the merged record, after all options are applied. "--use-dns 1" passes if
    // a server is stored or given in the same command, in whatever order.
    if ((head.bFlags & PO_ROUTING_USE_DNS) && head.szDnsServer[0] == '\0')
        throw Failure("finding mail exchangers needs --dns");
    if ((head.bFlags & PO_ROUTING_USE_RELAY) && head.szRelayHost[0] == '\0')
        throw Failure("sending through a relay needs --relay");
    // The count is set from the final list just before writing, so it matches the entries that
    // follow the head.
    head.nExceptions = uint16_t(exceptions.size());
    std::vector<char> out(sizeof head + exceptions.size() * sizeof(PO_ROUTING_EXCEPTION));
    memcpy(out.data(), &head, sizeof head);
    if (!exceptions.empty())
        memcpy(out.data() + sizeof head, exceptions.data(), exceptions.size() * sizeof(PO_ROUTING_EXCEPTION));
    cfg.Write(POPROP_ROUTING, out.data(), out.size());
}

void SetLocalDomains(CIPostOffice* po, Args& args)
{
    std::vector<std::string> domains;
    po::config::RepeatedNames seen;
    // There are no options here, and no words at all is valid input: it stores an empty list. A
    // word starting with two dashes is refused, so that a mistyped option does not become a
    // domain.
    while (args.More()) {
        std::string domain = args.Word("DOMAIN");
        if (domain.rfind("--", 0) == 0)
            throw Failure("unknown option '" + Printable(domain) + "'");
        // Tested before adding, so 65535 domains are accepted and the next one is refused; the
        // count below must fit 16 bits.
        if (domains.size() == 65535)
            throw Failure("too many domains (at most 65535)");
        CheckHost(domain, PO_LOCALDOMAIN_SIZE - 1, "the domain", false);
        if (seen.Repeated(domain))
            throw Failure("the domain '" + domain + "' is given twice");
        domains.push_back(domain);
    }
    Config cfg(po);
    std::vector<char> record = cfg.Read(POPROP_LOCALDOMAINS);
    // Built anew at the exact size and zero-filled, so each name is followed by zeros to the end
    // of its field. The old list is not carried over.
    std::vector<char> out(sizeof(PO_LOCALDOMAINS_INFO) + domains.size() * PO_LOCALDOMAIN_SIZE, '\0');
    memcpy(out.data(), record.data(), offsetof(PO_LOCALDOMAINS_INFO, nDomains)); // keep what we do not own
    const uint16_t count = uint16_t(domains.size());
    memcpy(out.data() + offsetof(PO_LOCALDOMAINS_INFO, nDomains), &count, sizeof count);
    for (size_t i = 0; i < domains.size(); i++)
        po::SetField(out.data() + sizeof(PO_LOCALDOMAINS_INFO) + i * PO_LOCALDOMAIN_SIZE, PO_LOCALDOMAIN_SIZE, domains[i]);
    cfg.Write(POPROP_LOCALDOMAINS, out.data(), out.size());
}

void SetNoMailbox(CIPostOffice* po, Args& args)
{
    Options opt(args, {"--mode", "--forward", "--folder"});
    NothingGiven(opt, "--mode, --forward or --folder");
    Config cfg(po);
    auto rec = cfg.ReadFixed<PO_NOMAILBOX_INFO>(POPROP_NOMAILBOX);
    if (opt.Has("--mode"))
        rec.nMode = uint16_t(ParseNumber(opt.Get("--mode"), 0, 2, "--mode"));
    if (opt.Has("--forward")) {
        CheckHost(opt.Get("--forward"), 255, "--forward", true);
        Put(rec.szMailbox, opt.Get("--forward"), "--forward");
    }
    if (opt.Has("--folder"))
        Put(rec.szFolder, opt.Get("--folder"), "--folder");
    // Checked on the merged record whenever the mode is to forward, even if only --folder was
    // given. A stored target that no longer opens therefore also stops the command.
    if (rec.nMode == PO_NOMAILBOX_FORWARD) {
        const std::string target = po::GetField(rec.szMailbox, sizeof rec.szMailbox);
        if (target.empty())
            throw Failure("forwarding (mode 0) needs --forward MAILBOX");
        CIMailBox* box = nullptr;
        // Opened only to prove that it exists, and released at once.
        if (po->OpenMailBox(target.c_str(), box) != PO_OK)
            throw Failure("no mailbox named '" + target + "' to forward to");
        box->Release();
    }
    if (rec.nMode == PO_NOMAILBOX_SAVE_FILE) {
        const std::string folder = po::GetField(rec.szFolder, sizeof rec.szFolder);
        struct stat st {};
        if (folder.empty())
            throw Failure("saving (mode 1) needs --folder DIR");
        // stat follows links, so a link to a folder is accepted; a plain file or a missing path is
        // not.
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw Failure("'" + Printable(folder) + "' is not a folder");
    }
    cfg.Write(POPROP_NOMAILBOX, &rec, sizeof rec);
}

void SetDialUp(CIPostOffice* po, Args& args)
{
    Options opt(args, {"--enabled", "--entry"});
    NothingGiven(opt, "--enabled or --entry");
    Config cfg(po);
    auto rec = cfg.ReadFixed<PO_DIALUP_INFO>(POPROP_DIALUP);
    if (opt.Has("--enabled"))
        rec.nEnabled = ParseSwitch(opt.Get("--enabled"), "--enabled") ? 1 : 0;
    if (opt.Has("--entry"))
        Put(rec.szEntry, opt.Get("--entry"), "--entry");
    // As with the log, a stored entry name satisfies this when only --enabled is given.
    if (rec.nEnabled == 1 && rec.szEntry[0] == '\0')
        throw Failure("dialling needs --entry");
    cfg.Write(POPROP_DIALUP, &rec, sizeof rec);
}

} // namespace

void CmdConfig(Session& session, Args& args)
{
    const std::string what = args.Word("config command (show, log, routing, localdomains, nomailbox, dialup)");
    // show is apart from the table because it takes no arguments and needs the session itself, to
    // print where the post office is.
    if (what == "show") {
        args.End();
        Show(session, session.Open());
        return;
    }
    using Setter = void (*)(CIPostOffice*, Args&);
    const std::pair<const char*, Setter> setters[] = {
        {"log", SetLog}, {"routing", SetRouting}, {"localdomains", SetLocalDomains},
        {"nomailbox", SetNoMailbox}, {"dialup", SetDialUp}};
    for (const auto& [name, setter] : setters) {
        // The post office is opened only once the name has matched, so an unknown command fails
        // without touching it. The setter parses its options after that.
        if (what == name) {
            setter(session.Open(), args);
            return;
        }
    }
    throw Failure("unknown config command '" + Printable(what) + "'");
}

} // namespace korvopo
