#pragma once
// Opens the log in a scratch folder for one test and hands back the texts of
// its lines with a given tag, so a test can check what the server reported.
#include "server/core/Log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class LogCapture {
public:
    LogCapture()
    {
        char tmpl[] = "/tmp/twtransportlogXXXXXX";
        if (mkdtemp(tmpl))
            m_dir = tmpl;
        setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
        KORVOLogInit((m_dir + "/server.log").c_str(), 0xFFFFFFFFu);
    }
    ~LogCapture()
    {
        LogDone();
        if (!m_dir.empty())
            std::system(("rm -rf '" + m_dir + "'").c_str());
    }

    // Texts after "<TAG> > " of every line with that tag, in order.
    std::vector<std::string> Lines(const std::string& tag) const
    {
        std::ifstream in(m_dir + "/server.log", std::ios::binary);
        std::vector<std::string> out;
        std::string line, marker = " " + tag + " > ";
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            size_t at = line.find(marker);
            if (at != std::string::npos)
                out.push_back(line.substr(at + marker.size()));
        }
        return out;
    }

private:
    std::string m_dir;
};
