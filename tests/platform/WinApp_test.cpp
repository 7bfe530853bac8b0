/*
 * Checks the settings file and the message box answers of a program without a window system. The
 * profile test points the config home at a fresh temporary directory, writes an ini file by hand
 * and reads it back through CWinApp, then the other way round. The message box test goes from the
 * pure default-button rule to AfxMessageBox, first unattended and then with a responder.
 */
#include "platform/MessageBox.h"
#include "platform/WinApp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

TEST(WinApp, ProfileIsAnIniFileUnderTheConfigHome)
{
    char tmpl[] = "/tmp/twprofileXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    setenv("XDG_CONFIG_HOME", tmpl, 1);
    {
        CWinApp app("Test");
        EXPECT_EQ(AfxGetApp(), &app);
        app.m_pszRegistryKey = "Quorvane";
        app.m_pszProfileName = "Tarnwick Server";
        EXPECT_EQ(app.GetProfilePath(), std::string(tmpl) + "/Quorvane/Tarnwick Server.ini");
        // No file exists yet, so the caller's default comes back.
        EXPECT_EQ(app.GetProfileInt("Settings", "IPPORT_TW", 3110), 3110);
        // An ofstream creates the file but not its directory.
        ASSERT_EQ(std::system(("mkdir -p '" + std::string(tmpl) + "/Quorvane'").c_str()), 0);
        {
            std::ofstream ini(app.GetProfilePath());
            ini << "[Settings]\nIPPORT_TW=2525\nIPPORT_VKT=4294967295\nBAD=abc\n";
        }
        EXPECT_EQ(app.GetProfileInt("Settings", "IPPORT_TW", 3110), 2525);
        EXPECT_EQ(app.GetProfileInt("Settings", "IPPORT_VKT", 3053), -1); // a DWORD read back as int
        // Text that is not a number counts as missing and gives the default.
        EXPECT_EQ(app.GetProfileInt("Settings", "BAD", 7), 7);
        EXPECT_TRUE(app.WriteProfileString("Frame", "Name", "value"));
        EXPECT_TRUE(app.WriteProfileInt("Frame", "X", -40));
        EXPECT_EQ(app.GetProfileString("Frame", "Name"), "value");
        EXPECT_EQ(app.GetProfileInt("Frame", "X", 0), -40);
        EXPECT_EQ(app.GetProfileInt("Settings", "IPPORT_TW", 3110), 2525); // other values kept
    }
    // The block above ended the application object's life, which also clears the global pointer.
    EXPECT_EQ(AfxGetApp(), nullptr);
    std::string cmd = std::string("rm -rf '") + tmpl + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST(MessageBox, DefaultButtonsAndResponder)
{
    struct Case {
        unsigned type;
        int answer;
    };
    const Case cases[] = {
        {MB_OK | MB_ICONHAND | MB_TASKMODAL | MB_SETFOREGROUND, IDOK},
        {MB_OKCANCEL, IDOK},
        {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
        {MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_TASKMODAL | MB_SETFOREGROUND, IDNO},
        {MB_YESNO, IDYES},
        {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
        {MB_RETRYCANCEL, IDRETRY},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tw::DefaultMessageBoxAnswer(c.type), c.answer) << std::hex << c.type;

    // No Qt application here: headless, the default button answers.
    EXPECT_TRUE(tw::IsHeadless());
    std::string logged;
    tw::SetMessageBoxLogSink([&](const std::string& text, unsigned) { logged = text; });
    EXPECT_EQ(AfxMessageBox("Shut down?", MB_YESNO | MB_DEFBUTTON2), IDNO);
    EXPECT_EQ(logged, "Shut down?");
    // The sink refers to a local string, so it must be removed before the test returns.
    tw::SetMessageBoxLogSink(nullptr);

    std::string asked;
    tw::SetMessageBoxResponder([&](const std::string&, const std::string& text, unsigned) {
        asked = text;
        return IDYES;
    });
    // The responder outranks the default button, which would have answered IDNO here as it did
    // above.
    EXPECT_EQ(AfxMessageBox("Really?", MB_YESNO | MB_DEFBUTTON2), IDYES);
    EXPECT_EQ(asked, "Really?");
    tw::SetMessageBoxResponder(nullptr);
}
