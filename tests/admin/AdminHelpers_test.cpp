/*
 * Pins down the results of the administrator's helpers for file names, paths, IP addresses,
 * settings and message boxes. The first three tests compare inputs with expected values and need
 * little from the machine. The last two use the fixture, because they write a settings file and
 * raise message boxes, which it redirects to a private home and records.
 */
#include "AdminFixture.h"

#include "admin/AdminHelpers.h"
#include "admin/AdminStrings.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

using admintest::AdminFixture;

TEST(AdminFileNames, ExtensionsAndParts)
{
    struct Case {
        std::string name, extension;
        bool replace;
        std::string added;
    };
    // Without replace, a name that already has an extension keeps it, whichever it is, so
    // office.old stays; with replace, the part after the dot changes.
    const Case add[] = {
        {"/srv/tw/Postoffice", "tpo", false, "/srv/tw/Postoffice.tpo"},
        {"/srv/tw/Postoffice.tpo", "tpo", false, "/srv/tw/Postoffice.tpo"},
        {"/srv/tw/office.old", "tpo", false, "/srv/tw/office.old"},
        {"/srv/tw/office.old", "tpo", true, "/srv/tw/office.tpo"},
        {"/srv/tw.d/office", "tpo", false, "/srv/tw.d/office"}, // a '.' in a folder counts
        {"office", "tpo", false, "office.tpo"},
    };
    for (const Case& c : add)
        EXPECT_EQ(AddExtension(c.name, c.extension, c.replace), c.added) << c.name;

    EXPECT_TRUE(HasExtension("/srv/tw.d/office"));
    EXPECT_FALSE(HasExtension("/srv/tw/office"));
    EXPECT_EQ(GetExtensionPart("/srv/tw/a.tpo"), "tpo");
    EXPECT_EQ(GetExtensionPart("/srv/tw/a"), "");
    EXPECT_EQ(GetBaseName("/srv/tw/a.tpo"), "a");
    // A null extension keeps the name as it stands; a given one takes the place of the old, so
    // a.old becomes a.tpo.
    EXPECT_EQ(GetFileNamePart("/srv/tw/a.tpo", nullptr), "a.tpo");
    EXPECT_EQ(GetFileNamePart("/srv/tw/a", nullptr), "a");
    EXPECT_EQ(GetFileNamePart("/srv/tw/a.old", "tpo"), "a.tpo");

    // The folder of the path, also where the file's name is found earlier in
    // the path or a folder holds a '.'.
    const std::pair<std::string, std::string> folders[] = {
        {"/home/u/.local/share/Tarnwick/Postoffice.tpo", "/home/u/.local/share/Tarnwick/"},
        {"/srv/a/srv/a", "/srv/a/srv/"},
        {"/srv/po.tpo/po.tpo", "/srv/po.tpo/"},
        {"/srv/v1.2/office", "/srv/v1.2/"},
        {"office.tpo", ""},
        {"/office.tpo", "/"},
    };
    for (const auto& [path, folder] : folders)
        EXPECT_EQ(GetDirectoryPart(path), folder) << path;
}

TEST(AdminPaths, FullPathsAndExistence)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(GetUncFullPath("", true), cwd);
    // The single dot and the doubled slash drop out, the double dot takes b away and the trailing
    // slash goes, leaving /a/c. A step above the root stays at the root.
    EXPECT_EQ(GetUncFullPath("/a/./b//../c/", true), "/a/c");
    EXPECT_EQ(GetUncFullPath("x/y.tpo", true), std::string(cwd) + "/x/y.tpo");
    EXPECT_EQ(GetUncFullPath("/..", false), "/");

    // The two checks differ on the empty path, which counts as an existing directory but not as an
    // existing file. FileExists also accepts a folder.
    EXPECT_TRUE(IsExistingDirectory(""));
    EXPECT_TRUE(IsExistingDirectory("/tmp"));
    EXPECT_FALSE(IsExistingDirectory("/no/such/folder"));
    EXPECT_FALSE(IsExistingDirectory("/etc/hostname"));
    EXPECT_TRUE(FileExists("/tmp"));
    EXPECT_FALSE(FileExists(""));
}

TEST(AdminHosts, IPAddressBoundaries)
{
    // Each of the four numbers must lie between 1 and 254, so the cases with a 0 or a 255 are
    // refused. Text behind the fourth number is accepted, as is a leading blank; a missing or
    // empty part is not.
    const std::pair<const char*, bool> cases[] = {
        {"1.1.1.1", true},       {"254.254.254.254", true}, {"192.168.0.1", false}, {"10.0.0.255", false},
        {"255.1.1.1", false},    {"1.2.3", false},          {"1.2.3.4x", true},     {"1.2.3.4.5", true},
        {"", false},             {"mail.example", false},   {" 1.2.3.4", true},     {"1..2.3", false},
        {"99999999999.1.1.1", false}, {"-1.2.3.4", false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(IsValidIPAddress(text), valid) << text;
    EXPECT_TRUE(IsNonEmpty("x"));
    EXPECT_FALSE(IsNonEmpty(""));
}

TEST_F(AdminFixture, SettingsLiveInTheAdministratorsProfile)
{
    // Read before anything is written, so this must see a fresh profile.
    EXPECT_EQ(GetSettingString(SETTING_POSTOFFICE), "");
    SetSettingString(SETTING_POSTOFFICE, "/srv/tw/po.tpo");
    SetSettingString(SETTING_TCP_HOST, std::string(1500, 'h'));
    SetSettingInt(SETTING_NO_TCP_WARNING, 1);
    EXPECT_EQ(GetSettingString(SETTING_POSTOFFICE), "/srv/tw/po.tpo");
    EXPECT_EQ(GetSettingString(SETTING_TCP_HOST).size(), 1000u) << "string settings are read up to 1000 bytes";
    // The cut never splits a UTF-8 character: one that would end past the
    // 1000th byte is left out whole.
    const std::pair<std::string, size_t> cuts[] = {
        {std::string(999, 'a') + "\xC3\xA9", 999},          // é, 2 bytes from 999
        {std::string(998, 'a') + "\xE2\x82\xAC", 998},      // €, 3 bytes from 998
        {std::string(997, 'a') + "\xF0\x9F\x93\xAE", 997}, // a 4-byte character from 997
        {std::string(998, 'a') + "\xC3\xA9x", 1000},        // é fits whole
    };
    // The sums 999 + 2, 998 + 3 and 997 + 4 all come to 1001, one byte over, so the whole
    // character goes; 998 + 2 is exactly 1000, so only the x is lost.
    for (const auto& [stored, kept] : cuts) {
        SetSettingString(SETTING_IPC_HOST, stored);
        EXPECT_EQ(GetSettingString(SETTING_IPC_HOST), stored.substr(0, kept)) << kept;
    }
    EXPECT_EQ(GetSettingInt(SETTING_NO_TCP_WARNING, 0), 1);
    // An id of the other kind, or none, reads the default and writes nothing.
    EXPECT_EQ(GetSettingInt(SETTING_POSTOFFICE, 7), 7);
    SetSettingString(SETTING_NO_TCP_WARNING, "text");
    EXPECT_EQ(GetSettingInt(SETTING_NO_TCP_WARNING, 0), 1);
    EXPECT_EQ(GetSettingString(99, "d"), "d");

    const std::string ini = m_home + "/config/Quorvane/Tarnwick Administrator.ini";
    // Opened directly, so the group and key names are checked as stored on disk and not just
    // through the functions that wrote them.
    FILE* file = fopen(ini.c_str(), "r");
    ASSERT_NE(file, nullptr) << ini;
    std::string text(4096, '\0');
    text.resize(fread(text.data(), 1, text.size(), file));
    fclose(file);
    EXPECT_NE(text.find("[Settings]"), std::string::npos) << text;
    EXPECT_NE(text.find("Postoffice=/srv/tw/po.tpo"), std::string::npos) << text;
}

TEST_F(AdminFixture, HelpAndMessagesCarryTheApplicationTitle)
{
    m_app.WinHelp(0, 0);
    ShowMessageBox("x", MB_ICONSTOP);
    // An ASSERT, since the lines after it index both recorded boxes.
    ASSERT_EQ(m_boxes.size(), 2u);
    EXPECT_EQ(m_boxes[0].text, "Sorry, The Help is not available yet");
    EXPECT_EQ(m_boxes[0].caption, "Tarnwick Administrator");
    // The caller gave only MB_ICONSTOP; ShowMessageBox must add the foreground flag itself.
    EXPECT_EQ(m_boxes[1].type, MB_ICONSTOP | MB_SETFOREGROUND);
}

} // namespace
