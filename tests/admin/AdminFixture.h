#pragma once
// What the wizard tests share: a private home (settings, data, the store's
// active post office), the administrator's application object, message boxes
// answered and recorded instead of shown, and korvopo to read a post office.
#include "admin/AdminApp.h"
#include "platform/MessageBox.h"
#include "postoffice/PostOffice.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace admintest {

struct Box {
    std::string caption, text;
    unsigned type;
};

class AdminFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tw-admin-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_home = pattern;
        setenv("HOME", m_home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_home + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_home + "/data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", m_home.c_str(), 1);
        tw::SetMessageBoxResponder([this](const std::string& caption, const std::string& text, unsigned type) {
            m_boxes.push_back({caption, text, type});
            return tw::DefaultMessageBoxAnswer(type);
        });
    }
    void TearDown() override
    {
        qDeleteAll(m_timers.children());
        tw::SetMessageBoxResponder(nullptr);
        std::system(("rm -rf '" + m_home + "'").c_str());
    }
    // korvopo's output and exit status, with text on its standard input.
    static std::string Korvopo(const std::string& arguments, const std::string& input = "", int* status = nullptr)
    {
        std::string command = "printf '%s\\n' '" + input + "' | '" KORVOPO_PATH "' " + arguments + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        std::string out;
        char buffer[512];
        while (pipe && fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        int rc = pipe ? pclose(pipe) : -1;
        if (status)
            *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        return out;
    }

    // Acts on the next modal window that opens after this call (a dialog run
    // with exec(), also one opened from inside another); the action closes
    // it. Timers that found nothing end with their test.
    void OnNextModal(std::function<void(QWidget*)> action)
    {
        auto* timer = new QTimer(&m_timers);
        QWidget* before = QApplication::activeModalWidget();
        QObject::connect(timer, &QTimer::timeout, [timer, action, before] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal && modal != before && !modal->inherits("CPropertySheet")) {
                timer->stop();
                action(modal);
            }
        });
        timer->start(10);
    }

    CAdminApp m_app;
    QObject m_timers;
    std::string m_home;
    std::vector<Box> m_boxes;
};

} // namespace admintest
