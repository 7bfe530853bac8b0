// The archive forms of the post office, a user and the settings: what the
// store writes, that the readers give it back, that they refuse damaged or
// hostile bytes before they allocate for them, and that no password or hash
// ever shows.
#include "StoreFixture.h"

#include "ArchiveBytes.h"
#include "platform/Archive.h"
#include "platform/Exceptions.h"
#include "platform/MemFile.h"
#include "postoffice/Forms.h"
#include "postoffice/Records.h"

#include <cstring>
#include <functional>

using namespace std::string_literals;

namespace {

// The cause of the archive exception that reading bytes throws, -1 when the
// read succeeds.
int ReadCause(const std::string& bytes, const std::function<void(CArchive&)>& read)
{
    // The archive reads straight from memory, with a fresh file and position for each call. Just
    // CArchiveException is turned into a number; an exception of another type leaves this function
    // and fails the test.
    CMemFile file(bytes);
    CArchive ar(&file, CArchive::load);
    try {
        read(ar);
    } catch (const CArchiveException& e) {
        return e.m_cause;
    }
    return -1;
}


// Fills the store with one user who has every field set, one with empty fields, and a single
// settings record, so the tests see set and unset values side by side.
class FormsTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        ASSERT_EQ(m_po->CreateUser("bob", "Bob-Secret 1", "Bob B", "C=DE", 0), PO_OK) << GetLastPOError();
        ASSERT_EQ(m_po->CreateUser("carol", "Carol-Secret 2", "", "", 0), PO_OK);
        CIMailBox* bob = nullptr;
        ASSERT_EQ(m_po->OpenUser("bob", bob), PO_OK);
        // The aliases go in as robert, then b, and the tests expect b first: the forms list them
        // sorted, not in the order they were added.
        ASSERT_EQ(bob->AddAlias("robert"), PO_OK);
        ASSERT_EQ(bob->AddAlias("b"), PO_OK);
        bob->Release();
        CIServerConfig* cfg = nullptr;
        ASSERT_EQ(m_po->GetServerConfig(cfg), PO_OK);
        PO_DIALUP_INFO dial{};
        dial.nEnabled = 1;
        po::SetField(dial.szEntry, sizeof dial.szEntry, "uplink");
        ASSERT_EQ(cfg->SetProperty(POPROP_DIALUP, &dial, sizeof dial), PO_OK);
        cfg->Release();
    }

    // Writes the whole form to bytes and reads it back with the reader under test. The position
    // check catches a reader that stops early and leaves bytes over, which comparing the fields
    // would not show.
    po::PostOfficeForm Whole()
    {
        std::string bytes = ArchiveBytes([&](CArchive& ar) { EXPECT_EQ(m_po->SerializeWhole(ar), PO_OK); });
        po::PostOfficeForm form;
        CMemFile file(bytes);
        CArchive ar(&file, CArchive::load);
        po::ReadWholeForm(ar, form);
        EXPECT_EQ(file.GetPosition(), bytes.size()) << "the reader stops where the form ends";
        return form;
    }
};

TEST_F(FormsTest, WholePostOfficeReadsBackWithUsersAliasesNamesAndSettings)
{
    po::PostOfficeForm form = Whole();
    EXPECT_EQ(form.name, "Test Office");
    EXPECT_EQ(form.admin, "admin");
    // Three users, since the administrator made with the post office is listed beside bob and
    // carol.
    ASSERT_EQ(form.users.size(), 3u);
    EXPECT_EQ(form.users[0], (po::UserForm{"admin", "", "", {}}));
    EXPECT_EQ(form.users[1], (po::UserForm{"bob", "Bob B", "C=DE", {"b", "robert"}}));
    EXPECT_EQ(form.users[2], (po::UserForm{"carol", "", "", {}}));
    // Every record, set or not, as the store would answer GetProperty.
    ASSERT_EQ(form.settings.size(), 5u);
    EXPECT_EQ(form.settings[POPROP_DIALUP].size(), sizeof(PO_DIALUP_INFO));
    // The entry begins after the two bytes of nEnabled and fills the rest of the record: 2 + 258 =
    // 260 bytes.
    EXPECT_EQ(po::GetField(form.settings[POPROP_DIALUP].data() + 2, 258), "uplink");
    // The log record was not set in SetUp, yet it comes at full size and all zero.
    EXPECT_EQ(form.settings[POPROP_LOG], std::string(sizeof(PO_LOG_INFO), '\0'));
}

TEST_F(FormsTest, UserAndUserViewForms)
{
    // A user's bytes, pinned: version, name, display, name in its byte
    // form, aliases.
    CIMailBox* bob = nullptr;
    ASSERT_EQ(m_po->OpenUser("bob", bob), PO_OK);
    std::string bytes = ArchiveBytes([&](CArchive& ar) { EXPECT_EQ(bob->Serialize(ar), PO_OK); });
    bob->Release();
    // The literals are split because a hex escape takes every hex digit that follows: "\x03bob"
    // would read the first b as part of the number. The s suffix covers the whole joined literal
    // and keeps its zero bytes, at which a plain C string would end. At the end, 02 00 counts the
    // aliases and each is led by its length: 01 for b, 06 for robert.
    EXPECT_EQ(Hex(bytes, " "), Hex("\x01\x00"
                              "\x03" "bob"
                              "\x05" "Bob B"
                              "\x01\x00" "\x00" "\x03" "Set" "\x01\x00" "\x00" "\x01" "C" "\x02" "DE" "\x13"
                              "\x02\x00" "\x01" "b" "\x06" "robert"s, " "));

    std::string view = ArchiveBytes([&](CArchive& ar) { EXPECT_EQ(m_po->Serialize(ar), PO_OK); });
    po::PostOfficeForm form;
    CMemFile file(view);
    CArchive ar(&file, CArchive::load);
    po::ReadPostOfficeForm(ar, form);
    EXPECT_EQ(file.GetPosition(), view.size());
    EXPECT_EQ(form.users.size(), 3u);
    EXPECT_TRUE(form.settings.empty()) << "a user does not see the settings";
}

TEST_F(FormsTest, NoPasswordOrHashInAnyForm)
{
    CIMailBox* bob = nullptr;
    ASSERT_EQ(m_po->OpenUser("bob", bob), PO_OK);
    CIServerConfig* cfg = nullptr;
    ASSERT_EQ(m_po->GetServerConfig(cfg), PO_OK);
    const std::string all = ArchiveBytes([&](CArchive& ar) { EXPECT_EQ(m_po->SerializeWhole(ar), PO_OK); }) +
                            ArchiveBytes([&](CArchive& ar) { EXPECT_EQ(m_po->Serialize(ar), PO_OK); }) +
                            ArchiveBytes([&](CArchive& ar) { EXPECT_EQ(bob->Serialize(ar), PO_OK); }) +
                            ArchiveBytes([&](CArchive& ar) { EXPECT_EQ(cfg->Serialize(ar), PO_OK); });
    bob->Release();
    cfg->Release();
    // The first two are the passwords without their last characters, so a shortened copy is found
    // too. The entries with $ are the prefixes that crypt puts before its yescrypt, bcrypt and
    // SHA-512 hashes.
    for (const char* secret : {"Bob-Secret", "Carol-Secret", "admin-pass", "$y$", "$2", "$6$"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

TEST_F(FormsTest, LoadingAPostOfficeOrUserIsRefused)
{
    // The length is given because the second byte is zero and would otherwise end the string. Both
    // calls must report the refusal as a return code; an exception would fail the test.
    CMemFile file(std::string("\x01\x00", 2));
    CArchive ar(&file, CArchive::load);
    EXPECT_EQ(m_po->SerializeWhole(ar), PO_E_FAILED);
    EXPECT_EQ(m_po->Serialize(ar), PO_E_FAILED);
}

TEST_F(FormsTest, SettingsLoadStoresTheGivenRecordsOnlyAndAllOrNothing)
{
    CIServerConfig* cfg = nullptr;
    ASSERT_EQ(m_po->GetServerConfig(cfg), PO_OK);
    // Asks the store again on each call, so it shows what is stored at that moment and not a copy
    // from before a load.
    auto dialup = [&] {
        PO_DIALUP_INFO d{};
        unsigned long size = sizeof d;
        EXPECT_EQ(cfg->GetProperty(POPROP_DIALUP, &d, &size), PO_OK);
        return po::GetField(d.szEntry, sizeof d.szEntry);
    };
    auto load = [&](const po::SettingsForm& records, std::string tail = {}) {
        std::string bytes = ArchiveBytes([&](CArchive& ar) { po::WriteSettingsForm(ar, records); }) + tail;
        // A refused form leaves Serialize by exception, before the expectation inside is
        // evaluated, and ReadCause returns its cause. PO_OK is thus demanded just of loads that do
        // not throw.
        return ReadCause(bytes, [&](CArchive& ar) { EXPECT_EQ(cfg->Serialize(ar), PO_OK); });
    };

    PO_ROUTING_INFO routing{};
    routing.bFlags = PO_ROUTING_USE_RELAY;
    routing.nRetryMinutes = 7;
    po::SetField(routing.szRelayHost, sizeof routing.szRelayHost, "relay.example");
    EXPECT_EQ(load({{POPROP_ROUTING, std::string(reinterpret_cast<char*>(&routing), sizeof routing)}}), -1);
    PO_ROUTING_INFO stored{};
    unsigned long size = sizeof stored;
    ASSERT_EQ(cfg->GetProperty(POPROP_ROUTING, &stored, &size), PO_OK);
    // Compares the full record, including the bytes behind the host name's end, so a load that
    // cuts or alters the unused part is noticed.
    EXPECT_EQ(memcmp(&stored, &routing, sizeof routing), 0);
    EXPECT_EQ(dialup(), "uplink") << "a record the form does not hold is kept";

    // A good record beside a refused one: neither is stored.
    PO_DIALUP_INFO dial{};
    po::SetField(dial.szEntry, sizeof dial.szEntry, "other");
    // Filled to the last byte, the path has no terminating zero, which makes this record the
    // refused one. The dial-up record beside it is well formed, so "uplink" staying in place shows
    // that nothing was stored before the refusal.
    std::string unterminated(sizeof(PO_LOG_INFO), 'x');
    EXPECT_EQ(load({{POPROP_DIALUP, std::string(reinterpret_cast<char*>(&dial), sizeof dial)},
                    {POPROP_LOG, unterminated}}),
              CArchiveException::generic);
    EXPECT_EQ(dialup(), "uplink");
    cfg->Release();
}

// Damaged and hostile bytes, each refused with its cause and without taking
// memory for what it announces.
TEST(FormReaders, RefuseDamagedAndHostileBytes)
{
    // The variable hides the namespace of the same name, except before ::, where lookup ignores
    // variables. So po::WriteWholeForm below still names the function.
    po::PostOfficeForm po{"Office", "admin", {{"bob", "Bob", "C=DE", {"b"}}}, {}};
    po.settings[POPROP_DIALUP] = std::string(sizeof(PO_DIALUP_INFO), '\0');
    const std::string whole = ArchiveBytes([&](CArchive& ar) { po::WriteWholeForm(ar, po); });
    auto readWhole = [](CArchive& ar) {
        po::PostOfficeForm f;
        po::ReadWholeForm(ar, f);
    };
    auto readSettings = [](CArchive& ar) {
        po::SettingsForm s;
        po::ReadSettingsForm(ar, s);
    };
    ASSERT_EQ(ReadCause(whole, readWhole), -1);

    // Cut anywhere: end of data, never a half form.
    for (size_t n = 0; n < whole.size(); ++n)
        EXPECT_EQ(ReadCause(whole.substr(0, n), readWhole), CArchiveException::endOfFile) << "cut at " << n;

    const std::string v1 = "\x01\x00"s;
    const std::string head = v1 + "\x01" "O" "\x01" "a";
    // A settings record is an id, a size and the data, with the numbers' low byte first: 04 01 00
    // 00 is 0x104 = 260, the count of zeros that follow.
    const std::string dialup = "\x02\x00\x00\x00" "\x04\x01\x00\x00"s + std::string(260, '\0');
    // The cause tells which check refused the bytes. A user count of 65,536 with nothing behind it
    // runs out of data, while 1,000,001 (0x0F4241) is refused as a number, whatever follows. The
    // text over the cap announces 65,536 characters and 70,000 are there, so lack of data cannot
    // be what stops it. Likewise 17 records of 8 bytes are all present, and the count alone is too
    // high.
    struct Case {
        const char* what;
        std::string bytes;
        std::function<void(CArchive&)> read;
        int cause;
    } cases[] = {
        {"unknown version", "\x02\x00"s + whole.substr(2), readWhole, CArchiveException::badSchema},
        {"user count beyond the bytes", head + "\xFF\xFF" "\x00\x00\x01\x00"s, readWhole,
         CArchiveException::endOfFile},
        {"user count over the cap", head + "\xFF\xFF" "\x41\x42\x0F\x00"s + std::string(64, '\0'), readWhole,
         CArchiveException::generic},
        {"text over the cap", v1 + "\xFF\xFF\xFF" "\x00\x00\x01\x00"s + std::string(70000, 'x'), readWhole,
         CArchiveException::generic},
        {"text announcing more than there is", v1 + "\xFF\x00\x10" "abc"s, readWhole, CArchiveException::endOfFile},
        {"wide text", v1 + "\xFF\xFE\xFF\x01\x41\x00"s, readWhole, CArchiveException::generic},
        {"bad tag in a name",
         head + "\x01\x00" "\x01" "b" "\x00" "\x01\x00" "\x00" "\x03" "Set" "\x01\x00" "\x00" "\x01" "C" "\x02" "DE" "\x0C"s,
         readWhole, CArchiveException::generic},
        {"unknown record id", v1 + "\x01\x00" "\x05\x00\x00\x00" "\x00\x00\x00\x00"s, readSettings,
         CArchiveException::generic},
        {"record size over the cap", v1 + "\x01\x00" "\x02\x00\x00\x00" "\x01\x00\x40\x00"s, readSettings,
         CArchiveException::generic},
        {"record size beyond the bytes", v1 + "\x01\x00" "\x02\x00\x00\x00" "\x04\x01\x00\x00"s, readSettings,
         CArchiveException::endOfFile},
        {"record of the wrong size", v1 + "\x01\x00" "\x02\x00\x00\x00" "\x02\x00\x00\x00" "\x00\x00"s,
         readSettings, CArchiveException::generic},
        {"record twice", v1 + "\x02\x00"s + dialup + dialup, readSettings, CArchiveException::generic},
        {"record count over the cap", v1 + "\x11\x00"s + std::string(17 * 8, '\0'), readSettings,
         CArchiveException::generic},
    };
    // A reader that wrongly accepts a case gives -1, which matches none of the expected causes.
    for (const Case& c : cases)
        EXPECT_EQ(ReadCause(c.bytes, c.read), c.cause) << c.what;
}

} // namespace
