#pragma once
// A private home for one application test: the profile, the post office's
// settings, the lock directory and the post office itself live in a new
// folder; message boxes are recorded and take their default answer.
#include "platform/MessageBox.h"
#include "server/core/StatusLines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

class AppHomeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/twapptestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"})
            setenv(var, dir.c_str(), 1);
        tw::SetMessageBoxResponder([this](const std::string&, const std::string& text, unsigned type) {
            boxes.push_back(text);
            return tw::DefaultMessageBoxAnswer(type);
        });
    }
    void TearDown() override
    {
        tw::SetMessageBoxResponder(nullptr);
        SetStatusLineView(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // The status lines from now on, without their time.
    void Capture()
    {
        SetStatusLineView([this](const std::string& line) { lines.push_back(line.substr(11)); });
    }

    std::string dir;
    std::vector<std::string> boxes;
    std::vector<std::string> lines;
};
