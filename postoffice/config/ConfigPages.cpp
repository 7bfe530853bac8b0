// The tabs of the settings records.
#include "postoffice/Records.h"
#include "postoffice/config/ConfigChecks.h"
#include "postoffice/config/POConfigDlg.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <cstring>

namespace po::config {

namespace {

// The whole stored record (never shorter than its fixed part).
bool ReadRecord(CIServerConfig* config, uint32_t id, std::vector<char>& record, std::string& why)
{
    // Two calls are needed: the first, without a buffer, asks only for the size, and the second
    // fills a buffer of that size. On any failure why holds the text to show and the callers give
    // up.
    unsigned long size = 0;
    if (config->GetProperty(id, nullptr, &size) != PO_OK) {
        why = GetLastPOError();
        return false;
    }
    record.assign(size, 0);
    // A record replaced between the two calls may come back with another size, and that is refused
    // rather than used half filled. The last test lets callers copy the fixed struct from the
    // front without a length check of their own.
    if (config->GetProperty(id, record.data(), &size) != PO_OK || size != record.size() ||
        size < DefaultRecordSize(id)) {
        why = "the settings changed while they were read; try again";
        return false;
    }
    return true;
}

// Copies the first sizeof(T) bytes of the stored record into value, so T must be a plain struct
// laid out like the record. On failure value keeps what it held. Bytes behind T are ignored, so
// records with a list behind their head are read with ReadRecord instead.
template <class T>
bool ReadFixed(CIServerConfig* config, uint32_t id, T& value, std::string& why)
{
    std::vector<char> record;
    if (!ReadRecord(config, id, record, why))
        return false;
    // The bytes are copied, not cast, because a char buffer holds no T object to point at.
    memcpy(&value, record.data(), sizeof value);
    return true;
}

// Adds the record to what OK stores, unless the dialog leaves it as it is
// stored (a record never set stays unset, and a remote server gets no
// needless change).
bool KeepIfChanged(CIServerConfig* config, uint32_t id, const void* data, size_t size, SettingsForm& records,
                   std::string& why)
{
    // The record is read afresh here, so the comparison is with what is stored when OK is pressed,
    // not with what the page loaded earlier.
    std::vector<char> old;
    if (!ReadRecord(config, id, old, why))
        return false;
    // The sizes are compared first because memcmp reads size bytes from both buffers. A list that
    // went from three entries to two differs by size alone. Bytes are compared, not meanings, so
    // entries in another order count as a change too.
    if (old.size() != size || memcmp(old.data(), data, size) != 0)
        records[id].assign(static_cast<const char*>(data), size);
    return true;
}

// Stored text is taken as UTF-8; S makes the way back.
QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

// Blanks at both ends are dropped, so Check and Collect, which both read the edits through here,
// see the same text.
std::string S(const QString& text)
{
    return text.trimmed().toStdString();
}

// The array is taken by reference so that the compiler supplies its size N, which bounds the read.
// A plain pointer does not compile here, so a wrong length cannot be passed by mistake.
template <size_t N>
std::string Field(const char (&field)[N])
{
    return GetField(field, N);
}

QLineEdit* Edit(QWidget* parent, const char* name, int maxLength)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    edit->setMaxLength(maxLength);
    return edit;
}

// One entry for each line that is not blank, trimmed and in the order typed. " a.com ", an empty
// line and "b.com" give the two entries "a.com" and "b.com". Duplicates are kept.
std::vector<std::string> Lines(const QPlainTextEdit* edit)
{
    std::vector<std::string> lines;
    for (const QString& line : edit->toPlainText().split('\n')) {
        std::string text = S(line);
        if (!text.empty())
            lines.push_back(text);
    }
    return lines;
}

// Why a folder or file field cannot be browsed: it names a place on the
// server's computer, which this one cannot look into.
const char kRemotePlace[] = "This path is on the server's computer: it cannot be browsed or checked from here.";

// For a remote server the button is still made and returned, only disabled. A disabled button
// sends no click, so callers connect it without asking isLocal again.
QPushButton* BrowseButton(QWidget* parent, const char* name, bool isLocal)
{
    auto* button = new QPushButton("&Browse...", parent);
    button->setObjectName(name);
    if (!isLocal) {
        button->setEnabled(false);
        button->setToolTip(kRemotePlace);
    }
    return button;
}

} // namespace

// ---- log ------------------------------------------------------------------------------

namespace {
// Each number is the bit in dwMask that its box stands for. Load takes the listed bits out of
// m_otherBits, so a new row here moves its bit from the ones merely carried along to the ones the
// user can switch.
const std::pair<uint32_t, const char*> kCategories[] = {
    {0x1, "Unexpected errors"}, {0x2, "Mail"},      {0x4, "Internet"}, {0x8, "Messages"},
    {0x10, "Security"},         {0x20, "VKT"},      {0x40, "LAN"},     {0x80, "TW"},
    {0x100, "Dial-up"},         {0x200, "DNS"},     {0x8000, "Debug"},
};
} // namespace

CLogPage::CLogPage(bool isLocal)
{
    // The constructor only builds the widgets. Load must run before Collect, since it also sets
    // m_otherBits. isLocal decides about browsing alone: the path can be typed for a remote server
    // as well.
    setObjectName("logPage");
    auto* layout = new QVBoxLayout(this);
    m_enabled = new QCheckBox("&Write a log", this);
    m_enabled->setObjectName("logEnabled");
    layout->addWidget(m_enabled);
    auto* row = new QHBoxLayout;
    // One less than the field, which leaves room for the terminating zero.
    m_path = Edit(this, "logPath", sizeof(PO_LOG_INFO::szPath) - 1);
    auto* browse = BrowseButton(this, "logBrowse", isLocal);
    // The dialog only picks a name and writes nothing, so choosing an existing log file asks no
    // question about replacing it.
    connect(browse, &QPushButton::clicked, this, [this] {
        QString file = QFileDialog::getSaveFileName(this, "Log file", m_path->text(), "Log file (*.txt)", nullptr,
                                                    QFileDialog::DontConfirmOverwrite);
        // Cancelling gives an empty name, and the path then stays as it was.
        if (!file.isEmpty())
            m_path->setText(file);
    });
    // The label's '&' marks its mnemonic only with a buddy to give the focus
    // to; without one it is shown as it stands.
    auto* label = new QLabel("Log &file:", this);
    label->setBuddy(m_path);
    row->addWidget(label);
    row->addWidget(m_path, 1);
    row->addWidget(browse);
    layout->addLayout(row);
    if (!isLocal)
        layout->addWidget(new QLabel(kRemotePlace, this));
    auto* categories = new QLabel("What the log records:", this);
    layout->addWidget(categories);
    auto* grid = new QGridLayout;
    // Counts the boxes to fill the grid three to a row: box 5 goes to row 1, column 2, and box 6
    // starts row 2.
    int i = 0;
    for (const auto& [bit, name] : kCategories) {
        auto* box = new QCheckBox(name, this);
        // The bit is written in hexadecimal without a prefix, so the box for 0x8000 is named
        // logCategory8000.
        box->setObjectName(QString("logCategory%1").arg(bit, 0, 16));
        // The box carries its own bit, so Load and Collect need no index into kCategories.
        box->setProperty("bit", bit);
        m_categories.push_back(box);
        grid->addWidget(box, i / 3, i % 3);
        i++;
    }
    layout->addLayout(grid);
    layout->addStretch();
}

bool CLogPage::Load(CIServerConfig* config, std::string& why)
{
    PO_LOG_INFO log{};
    if (!ReadFixed(config, POPROP_LOG, log, why))
        return false;
    m_path->setText(Q(Field(log.szPath)));
    // Only the value 1 counts as on; Collect writes back just 1 or 0.
    m_enabled->setChecked(log.dwEnabled == 1);
    // Starts as the whole mask and loses the bit of each box in the loop, which leaves the bits no
    // box shows. A mask of 0x1006 checks the boxes for 0x2 and 0x4 and leaves 0x1000 here for
    // Collect.
    m_otherBits = log.dwMask;
    for (QCheckBox* box : m_categories) {
        const uint32_t bit = box->property("bit").toUInt();
        box->setChecked((log.dwMask & bit) != 0);
        m_otherBits &= ~bit;
    }
    return true;
}

std::string CLogPage::Check(CIPostOffice*)
{
    // The post office is not needed, since the path and the switch are judged by themselves.
    return CheckLog(S(m_path->text()), m_enabled->isChecked());
}

bool CLogPage::Collect(CIServerConfig* config, SettingsForm& records, std::string& why)
{
    // The stored record is the starting point, so whatever this page does not set goes back
    // unchanged and cannot make the record look edited.
    PO_LOG_INFO log{};
    if (!ReadFixed(config, POPROP_LOG, log, why))
        return false;
    SetField(log.szPath, sizeof log.szPath, S(m_path->text()));
    log.dwEnabled = m_enabled->isChecked() ? 1 : 0;
    // The mask is rebuilt from the unseen bits plus the checked boxes. With 0x1000 carried over
    // and the boxes for 0x2 and 0x8000 checked, it becomes 0x9002.
    log.dwMask = m_otherBits;
    for (QCheckBox* box : m_categories)
        if (box->isChecked())
            log.dwMask |= box->property("bit").toUInt();
    return KeepIfChanged(config, POPROP_LOG, &log, sizeof log, records, why);
}

// ---- routing --------------------------------------------------------------------------

CRoutingPage::CRoutingPage()
{
    setObjectName("routingPage");
    auto* form = new QFormLayout(this);
    m_useDns = new QCheckBox("Find the mail &exchangers of a domain", this);
    m_useDns->setObjectName("useDns");
    form->addRow(m_useDns);
    m_dns = Edit(this, "dns", 255);
    form->addRow("&DNS server:", m_dns);
    m_useRelay = new QCheckBox("Send through a &relay host", this);
    m_useRelay->setObjectName("useRelay");
    form->addRow(m_useRelay);
    m_relay = Edit(this, "relay", 255);
    form->addRow("Relay &host:", m_relay);
    m_retry = new QSpinBox(this);
    m_retry->setObjectName("retryMinutes");
    // 0 is what a record never set holds; it is offered only until changed.
    m_retry->setRange(0, 65535);
    // Qt shows this text in place of the lowest value, so it depends on the range starting at 0.
    m_retry->setSpecialValueText("not set");
    m_retry->setSuffix(" min");
    form->addRow("Try again &after:", m_retry);
    m_exceptions = new QPlainTextEdit(this);
    m_exceptions->setObjectName("exceptions");
    m_exceptions->setPlaceholderText("example.com=mail.example.net");
    form->addRow("E&xceptions (domain=host, one a line):", m_exceptions);
}

// Turns the text into pairs for both Check and Collect, so the pairs stored are split just as the
// checked ones were.
std::vector<std::pair<std::string, std::string>> CRoutingPage::Exceptions() const
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& line : Lines(m_exceptions)) {
        // The first '=' splits the line and both halves are trimmed: "a.com = mx.a.com" gives
        // "a.com" and "mx.a.com", and "a=b=c" gives "a" and "b=c". A line without '=' becomes a
        // domain with an empty host, which is left for CheckRouting to judge.
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            pairs.emplace_back(line, "");
        else
            pairs.emplace_back(S(Q(line.substr(0, eq))), S(Q(line.substr(eq + 1))));
    }
    return pairs;
}

bool CRoutingPage::Load(CIServerConfig* config, std::string& why)
{
    std::vector<char> record;
    if (!ReadRecord(config, POPROP_ROUTING, record, why))
        return false;
    PO_ROUTING_INFO head;
    memcpy(&head, record.data(), sizeof head);
    m_useDns->setChecked(head.bFlags & PO_ROUTING_USE_DNS);
    m_useRelay->setChecked(head.bFlags & PO_ROUTING_USE_RELAY);
    // Flags without a box are kept aside, and Collect puts them back.
    m_otherFlags = head.bFlags & ~(PO_ROUTING_USE_DNS | PO_ROUTING_USE_RELAY);
    m_dns->setText(Q(Field(head.szDnsServer)));
    m_relay->setText(Q(Field(head.szRelayHost)));
    m_retry->setValue(head.nRetryMinutes);
    // Remembered so that Check can tell a 0 that was loaded from a 0 the user chose.
    m_loadedRetry = head.nRetryMinutes;
    QStringList lines;
    // The loop obeys both the stored count and the real length, testing the end of each entry
    // before it is read. A count of 3 in a record with room for two stops at i = 2, since three
    // whole entries do not fit.
    for (unsigned i = 0; i < head.nExceptions && sizeof head + (i + 1) * sizeof(PO_ROUTING_EXCEPTION) <= record.size();
         i++) {
        PO_ROUTING_EXCEPTION e;
        memcpy(&e, record.data() + sizeof head + i * sizeof e, sizeof e);
        // This is the form Exceptions() takes apart again, so loading and collecting without an
        // edit gives the same pairs.
        lines << Q(Field(e.szDomain) + "=" + Field(e.szHost));
    }
    m_exceptions->setPlainText(lines.join('\n'));
    return true;
}

std::string CRoutingPage::Check(CIPostOffice*)
{
    // A 0 that was loaded and left alone is judged as 1 minute, but Collect still stores it as 0.
    // If 15 was loaded and the user goes down to 0, CheckRouting gets the 0 itself.
    const long retry = m_retry->value() == 0 && m_loadedRetry == 0 ? 1 : m_retry->value();
    return CheckRouting(m_useDns->isChecked(), S(m_dns->text()), m_useRelay->isChecked(), S(m_relay->text()), retry,
                        Exceptions());
}

bool CRoutingPage::Collect(CIServerConfig* config, SettingsForm& records, std::string& why)
{
    std::vector<char> old;
    if (!ReadRecord(config, POPROP_ROUTING, old, why))
        return false;
    // The head comes from the stored record and only the shown fields are replaced; the list
    // behind it is built anew.
    PO_ROUTING_INFO head;
    memcpy(&head, old.data(), sizeof head);
    head.bFlags = uint8_t(m_otherFlags | (m_useDns->isChecked() ? PO_ROUTING_USE_DNS : 0) |
                          (m_useRelay->isChecked() ? PO_ROUTING_USE_RELAY : 0));
    SetField(head.szDnsServer, sizeof head.szDnsServer, S(m_dns->text()));
    SetField(head.szRelayHost, sizeof head.szRelayHost, S(m_relay->text()));
    // The spin box stops at 65535, the largest value this cast can hold.
    head.nRetryMinutes = uint16_t(m_retry->value());
    const auto pairs = Exceptions();
    head.nExceptions = uint16_t(pairs.size());
    // The size is exact, head plus one entry for each pair, and the offsets are those Load reads
    // from.
    std::vector<char> record(sizeof head + pairs.size() * sizeof(PO_ROUTING_EXCEPTION));
    memcpy(record.data(), &head, sizeof head);
    for (size_t i = 0; i < pairs.size(); i++) {
        // Each entry starts zeroed, so no stray bytes behind a short name get into the record or
        // into the comparison with the stored one.
        PO_ROUTING_EXCEPTION e{};
        SetField(e.szDomain, sizeof e.szDomain, pairs[i].first);
        SetField(e.szHost, sizeof e.szHost, pairs[i].second);
        memcpy(record.data() + sizeof head + i * sizeof e, &e, sizeof e);
    }
    return KeepIfChanged(config, POPROP_ROUTING, record.data(), record.size(), records, why);
}

// ---- local domains ----------------------------------------------------------------------

CLocalDomainsPage::CLocalDomainsPage()
{
    setObjectName("localDomainsPage");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("Mail for these domains is delivered here, besides the host's own name "
                                 "(one domain a line):",
                                 this));
    m_domains = new QPlainTextEdit(this);
    m_domains->setObjectName("domains");
    layout->addWidget(m_domains);
}

// Check and Collect both take the list from here, so both see the same trimmed entries without
// blank lines.
std::vector<std::string> CLocalDomainsPage::Domains() const
{
    return Lines(m_domains);
}

bool CLocalDomainsPage::Load(CIServerConfig* config, std::string& why)
{
    std::vector<char> record;
    if (!ReadRecord(config, POPROP_LOCALDOMAINS, record, why))
        return false;
    PO_LOCALDOMAINS_INFO head;
    memcpy(&head, record.data(), sizeof head);
    QStringList lines;
    // The names lie behind the head in slots of equal size, name i at sizeof head + i *
    // PO_LOCALDOMAIN_SIZE. A slot is read only if it is counted and lies wholly within the record.
    for (unsigned i = 0; i < head.nDomains && sizeof head + (i + 1) * PO_LOCALDOMAIN_SIZE <= record.size(); i++)
        lines << Q(GetField(record.data() + sizeof head + i * PO_LOCALDOMAIN_SIZE, PO_LOCALDOMAIN_SIZE));
    m_domains->setPlainText(lines.join('\n'));
    return true;
}

std::string CLocalDomainsPage::Check(CIPostOffice*)
{
    return CheckLocalDomains(Domains());
}

bool CLocalDomainsPage::Collect(CIServerConfig* config, SettingsForm& records, std::string& why)
{
    std::vector<char> old;
    if (!ReadRecord(config, POPROP_LOCALDOMAINS, old, why))
        return false;
    const auto domains = Domains();
    // Only the count in the head is replaced; its other bytes stay as stored.
    PO_LOCALDOMAINS_INFO head;
    memcpy(&head, old.data(), sizeof head);
    head.nDomains = uint16_t(domains.size());
    // Zero filled, so the unused end of each slot has a known value when KeepIfChanged compares
    // the bytes.
    std::vector<char> record(sizeof head + domains.size() * PO_LOCALDOMAIN_SIZE, 0);
    memcpy(record.data(), &head, sizeof head);
    for (size_t i = 0; i < domains.size(); i++)
        SetField(record.data() + sizeof head + i * PO_LOCALDOMAIN_SIZE, PO_LOCALDOMAIN_SIZE, domains[i]);
    return KeepIfChanged(config, POPROP_LOCALDOMAINS, record.data(), record.size(), records, why);
}

// ---- mail for missing mailboxes ---------------------------------------------------------

CNoMailboxPage::CNoMailboxPage(bool isLocal) : m_isLocal(isLocal)
{
    setObjectName("noMailboxPage");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("Mail for a mailbox that does not exist is", this));
    // The order is the stored mode number: Load uses nMode as the index of a button and Mode()
    // returns that index. Another order here would change the meaning of records already stored.
    const char* texts[] = {"&forwarded to the mailbox", "&saved into the folder", "&returned to its sender"};
    for (int i = 0; i < 3; i++) {
        // The three buttons share this page as their parent, which is what makes Qt keep only one
        // of them checked.
        m_modes[i] = new QRadioButton(texts[i], this);
        m_modes[i]->setObjectName(QString("noMailboxMode%1").arg(i));
        layout->addWidget(m_modes[i]);
        // The edit a mode needs goes directly below its button; the third mode needs none.
        if (i == 0) {
            m_mailbox = Edit(this, "forwardMailbox", sizeof(PO_NOMAILBOX_INFO::szMailbox) - 1);
            layout->addWidget(m_mailbox);
        } else if (i == 1) {
            auto* row = new QHBoxLayout;
            m_folder = Edit(this, "saveFolder", sizeof(PO_NOMAILBOX_INFO::szFolder) - 1);
            auto* browse = BrowseButton(this, "folderBrowse", isLocal);
            connect(browse, &QPushButton::clicked, this, [this] {
                QString dir = QFileDialog::getExistingDirectory(this, "Folder", m_folder->text());
                if (!dir.isEmpty())
                    m_folder->setText(dir);
            });
            row->addWidget(m_folder, 1);
            row->addWidget(browse);
            layout->addLayout(row);
            if (!isLocal)
                layout->addWidget(new QLabel(kRemotePlace, this));
        }
    }
    layout->addStretch();
}

// The index of the checked button is the mode to store. Forwarding is the answer while no button
// is checked, as before Load.
int CNoMailboxPage::Mode() const
{
    for (int i = 0; i < 3; i++)
        if (m_modes[i]->isChecked())
            return i;
    return PO_NOMAILBOX_FORWARD;
}

bool CNoMailboxPage::Load(CIServerConfig* config, std::string& why)
{
    PO_NOMAILBOX_INFO rec{};
    if (!ReadFixed(config, POPROP_NOMAILBOX, rec, why))
        return false;
    // The bound keeps the index within the three buttons. A stored mode of 7 selects button 2,
    // returning to the sender, and Collect then stores 2.
    m_modes[rec.nMode <= 2 ? rec.nMode : 2]->setChecked(true);
    m_mailbox->setText(Q(Field(rec.szMailbox)));
    m_folder->setText(Q(Field(rec.szFolder)));
    return true;
}

std::string CNoMailboxPage::Check(CIPostOffice* postOffice)
{
    const std::string mailbox = S(m_mailbox->text());
    // m_isLocal goes along because a folder on the server's computer cannot be looked at from
    // here.
    std::string why = CheckNoMailbox(Mode(), mailbox, S(m_folder->text()), m_isLocal);
    // The post office is asked only when the texts have passed and the mode uses the mailbox.
    if (why.empty() && Mode() == PO_NOMAILBOX_FORWARD) {
        CIMailBox* box = nullptr;
        // The mailbox is opened only to learn that it exists, and its reference is given back at
        // once.
        if (postOffice->OpenMailBox(mailbox.c_str(), box) != PO_OK)
            return "There is no mailbox named '" + mailbox + "' to forward to.";
        box->Release();
    }
    return why;
}

bool CNoMailboxPage::Collect(CIServerConfig* config, SettingsForm& records, std::string& why)
{
    PO_NOMAILBOX_INFO rec{};
    if (!ReadFixed(config, POPROP_NOMAILBOX, rec, why))
        return false;
    rec.nMode = uint16_t(Mode());
    // Both texts are stored whatever the mode is, so the one not in use is still there when the
    // mode is switched back.
    SetField(rec.szMailbox, sizeof rec.szMailbox, S(m_mailbox->text()));
    SetField(rec.szFolder, sizeof rec.szFolder, S(m_folder->text()));
    return KeepIfChanged(config, POPROP_NOMAILBOX, &rec, sizeof rec, records, why);
}

// ---- dial-up ----------------------------------------------------------------------------

CDialUpPage::CDialUpPage()
{
    setObjectName("dialUpPage");
    auto* form = new QFormLayout(this);
    m_enabled = new QCheckBox("&Dial a connection before sending", this);
    m_enabled->setObjectName("dialUpEnabled");
    form->addRow(m_enabled);
    m_entry = Edit(this, "dialUpEntry", sizeof(PO_DIALUP_INFO::szEntry) - 1);
    form->addRow("&Connection:", m_entry);
}

bool CDialUpPage::Load(CIServerConfig* config, std::string& why)
{
    PO_DIALUP_INFO rec{};
    if (!ReadFixed(config, POPROP_DIALUP, rec, why))
        return false;
    // As with the log, only 1 counts as on.
    m_enabled->setChecked(rec.nEnabled == 1);
    m_entry->setText(Q(Field(rec.szEntry)));
    return true;
}

std::string CDialUpPage::Check(CIPostOffice*)
{
    return CheckDialUp(m_enabled->isChecked(), S(m_entry->text()));
}

bool CDialUpPage::Collect(CIServerConfig* config, SettingsForm& records, std::string& why)
{
    // Read again before the edits are laid over it, so bytes this page does not set stay as
    // stored.
    PO_DIALUP_INFO rec{};
    if (!ReadFixed(config, POPROP_DIALUP, rec, why))
        return false;
    rec.nEnabled = m_enabled->isChecked() ? 1 : 0;
    SetField(rec.szEntry, sizeof rec.szEntry, S(m_entry->text()));
    return KeepIfChanged(config, POPROP_DIALUP, &rec, sizeof rec, records, why);
}

} // namespace po::config
