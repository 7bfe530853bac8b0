/*
 * Checks a toolbar built from a table of buttons and separators: which image each button gets,
 * where its tooltip comes from, and how a click reaches the owner. Texts are registered by command
 * id, and the bar finds a button's tip through that same id.
 */
#include "server/ui/ToolBarCtrlEx.h"

#include "platform/MessageBox.h"
#include "platform/StringTable.h"

#include <QAction>
#include <QIcon>

#include <gtest/gtest.h>

namespace {

// The second text is longer than the 79 characters a tip may have.
const StringTableEntry kTips[] = {
    {32812, "Refresh All"},
    {32813, "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"},
};

const ToolBarButtonDef kTable[] = {
    {0, 0, TBSTYLE_SEP, false},
    {32812, TBSTATE_ENABLED, TBSTYLE_BUTTON, false},
    {0, 0, TBSTYLE_SEP, false},
    {32813, 0, TBSTYLE_BUTTON, false},
};

class ToolBarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tw::RegisterStringTable(kTips, std::size(kTips));
        // Four entries but two images, as separators take none.
        bar.AddButtons(4, {QIcon(), QIcon()}, kTable);
    }
    CToolBarCtrlEx bar;
};

TEST_F(ToolBarTest, ButtonsUseTheImagesInOrderSkippingSeparators)
{
    TBBUTTON b;
    std::vector<std::pair<unsigned, int>> got;
    // GetButtonInfo returns false past the last entry, which ends the loop.
    for (int i = 0; bar.GetButtonInfo(i, b); ++i)
        got.push_back({b.idCommand, b.iBitmap});
    // A separator reports image 0 without using it up, so the second button gets image 1.
    EXPECT_EQ(got, (std::vector<std::pair<unsigned, int>>{{0, 0}, {32812, 0}, {0, 0}, {32813, 1}}));
    EXPECT_FALSE(bar.GetButtonInfo(4, b));
    EXPECT_TRUE(bar.IsButtonEnabled(32812));
    EXPECT_FALSE(bar.IsButtonEnabled(32813));
}

TEST_F(ToolBarTest, TooltipsComeFromTheCommandsTextCutTo79)
{
    std::string tip;
    // 40000 is in no entry, and 0 is the separators' id; neither has a tip.
    EXPECT_FALSE(bar.GetButtonTip(40000, tip));
    EXPECT_FALSE(bar.GetButtonTip(0, tip));
    ASSERT_TRUE(bar.GetButtonTip(32812, tip));
    EXPECT_EQ(tip, "Refresh All");
    ASSERT_TRUE(bar.GetButtonTip(32813, tip));
    EXPECT_EQ(tip, std::string(kTips[1].text).substr(0, 79));
    EXPECT_EQ(bar.ButtonAction(32813)->toolTip().size(), 79);
}

TEST_F(ToolBarTest, ClicksGiveTheCommandAndHelpIsNotImplemented)
{
    unsigned clicked = 0;
    bar.m_onCommand = [&](unsigned id) { clicked = id; };
    bar.ButtonAction(32812)->trigger();
    EXPECT_EQ(clicked, 32812u);
    std::string shown;
    tw::SetMessageBoxResponder([&](const std::string&, const std::string& text, unsigned) {
        shown = text;
        return IDOK;
    });
    bar.OnCustHelp();
    // The responder holds a reference to a local, so it is removed before the test returns.
    tw::SetMessageBoxResponder(nullptr);
    EXPECT_EQ(shown, "Help not implemented!");
}

} // namespace
