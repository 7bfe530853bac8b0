#pragma once
// A plain blocking client for the framework tests: connect, send, read lines
// with a deadline, see the server close.
#include "tests/platform/LoopbackClient.h"

class TestPeer : public LoopbackClient {
public:
    using LoopbackClient::LoopbackClient;

    // The next line without its end; "" on time-out or close.
    std::string ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::string line;
        if (!TakeUntil("\n", std::chrono::steady_clock::now() + limit, line))
            return {};
        line.pop_back();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return line;
    }
};
