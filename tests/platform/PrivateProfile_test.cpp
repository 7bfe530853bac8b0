/*
 * Runs an INI-style profile through real files: a test puts text on disk, loads it, then looks
 * keys up or edits them, saves, and compares the bytes or the file's mode. Edits change the text
 * in memory, and the file follows only on Save. Each test has its own temporary folder, removed
 * afterwards.
 */
#include "platform/PrivateProfile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class PrivateProfileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tw-profile-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_path = m_dir + "/test.ini";
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // Load that follows.
    void Put(const std::string& text) { std::ofstream(m_path, std::ios::binary) << text; }
    std::string Contents()
    {
        std::ifstream in(m_path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string m_dir, m_path;
};

TEST_F(PrivateProfileTest, ReadsWithThePrivateProfileRules)
{
    // Names match ignoring case and the first match wins, for keys and sections alike. Blanks
    // around key and value are dropped, so "  Key One =  spaced value  " gives "spaced value",
    // while quotes are removed and keep the blanks inside them.
    Put("; comment = not a key\n"
        "[Alpha]\n"
        "  Key One =  spaced value  \n"
        "quoted=\"  kept  \"\n"
        "key one=second, never seen\n"
        "[alpha]\n"
        "other=in the second Alpha\n"
        "[Beta]\n"
        "plain=b\n");
    tw::CPrivateProfile profile;
    std::string why;
    ASSERT_TRUE(profile.Load(m_path, why)) << why;
    EXPECT_EQ(profile.Get("ALPHA", "key ONE"), "spaced value");
    EXPECT_EQ(profile.Get("alpha", "quoted"), "  kept  ");
    EXPECT_EQ(profile.Get("Alpha", "other"), std::nullopt) << "the first section of a name wins";
    EXPECT_EQ(profile.Get("Beta", "plain"), "b");
    EXPECT_EQ(profile.Get("Beta", "missing"), std::nullopt);
    EXPECT_EQ(profile.Get("; comment", "x"), std::nullopt);
}

TEST_F(PrivateProfileTest, EditsKeepEveryOtherLineByteForByte)
{
    struct Case {
        const char* name;
        std::string before;
        std::string section, key;
        // No value means the key is to be deleted; deleting one that does not exist still succeeds
        // and leaves the text as it was.
        std::optional<std::string> value;
        std::string after;
    };
    // A replaced line is written anew with the caller's spelling and no blanks: "k = old" set
    // through "K" becomes "K=new", while the header stays "[A]" although the caller said "a".
    const Case cases[] = {
        {"replace in place", "[A]\r\n;c\r\nk = old\r\nz=1\r\n", "a", "K", "new", "[A]\r\n;c\r\nK=new\r\nz=1\r\n"},
        {"add after the last entry, before blank lines", "[A]\nx=1\n\n[B]\ny=2\n", "A", "n", "v",
         "[A]\nx=1\nn=v\n\n[B]\ny=2\n"},
        {"new section at the end of a file without a final line end", "[A]\nx=1", "B", "k", "v",
         "[A]\nx=1\n[B]\nk=v\n"},
        {"new file", "", "S", "k", "v", "[S]\nk=v\n"},
        {"delete", "[A]\nx=1\ny=2\n", "A", "X", std::nullopt, "[A]\ny=2\n"},
        {"delete what is not there", "[A]\nx=1\n", "B", "x", std::nullopt, "[A]\nx=1\n"},
        {"CRLF file gets CRLF lines", "[A]\r\n", "A", "k", "v", "[A]\r\nk=v\r\n"},
    };
    for (const Case& c : cases) {
        Put(c.before);
        // Put has just made an empty file; removing it makes this case load a path that does not
        // exist, which must succeed as an empty profile.
        if (c.before.empty())
            unlink(m_path.c_str());
        tw::CPrivateProfile profile;
        std::string why;
        ASSERT_TRUE(profile.Load(m_path, why)) << c.name << ": " << why;
        ASSERT_TRUE(profile.Write(c.section, c.key, c.value)) << c.name;
        ASSERT_TRUE(profile.Save(why)) << c.name << ": " << why;
        EXPECT_EQ(Contents(), c.after) << c.name;
    }
}

TEST_F(PrivateProfileTest, RefusesWhatCouldNotBeReadBackAndSavesAtomically)
{
    Put("[A]\nx=1\n");
    // Differs from the 0600 that mkstemp gives a new file, so a save that replaces the file
    // without carrying the mode over would show.
    chmod(m_path.c_str(), 0640);
    tw::CPrivateProfile profile;
    std::string why;
    ASSERT_TRUE(profile.Load(m_path, why));
    // Each of these would read back as something else: a line break splits the value, "k=v" would
    // be key k with value "v=x", ";k" would be a comment, and "A]" would end the header early. A
    // refused write leaves the text untouched.
    EXPECT_FALSE(profile.Write("A", "k", std::string("two\nlines")));
    EXPECT_FALSE(profile.Write("A", "k=v", std::string("x")));
    EXPECT_FALSE(profile.Write("A", ";k", std::string("x")));
    EXPECT_FALSE(profile.Write("A]", "k", std::string("x")));
    EXPECT_EQ(profile.Text(), "[A]\nx=1\n");
    ASSERT_TRUE(profile.Write("A", "k", std::string("v")));
    ASSERT_TRUE(profile.Save(why)) << why;
    struct stat st {};
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its mode";

    // A folder that cannot take the temporary file: the old file stays whole.
    tw::CPrivateProfile elsewhere;
    // A missing folder is no error on loading, just as a missing file is not; it shows only when
    // Save has to write there.
    ASSERT_TRUE(elsewhere.Load(m_dir + "/missing/x.ini", why));
    elsewhere.Write("A", "k", std::string("v"));
    EXPECT_FALSE(elsewhere.Save(why));
    EXPECT_NE(why.find("cannot write"), std::string::npos) << why;
}

} // namespace
