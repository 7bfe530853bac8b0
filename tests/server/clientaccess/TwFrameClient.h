#pragma once
// A small client of the TW framing for tests: every command and text reply
// is one archive string (length 0-254 in one byte; FF and a WORD up to 65533;
// FF FF FF and a DWORD beyond), objects are bare archive bytes. It sees the
// bytes exactly as the server sent them, and every wait has a deadline.
#include "tests/platform/LoopbackClient.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

class TwFrameClient : public LoopbackClient {
public:
    using LoopbackClient::LoopbackClient;

    // The archive string form of a text.
    static std::string Frame(const std::string& text)
    {
        std::string out;
        size_t n = text.size();
        if (n < 0xFF) {
            out += static_cast<char>(n);
        } else if (n < 0xFFFE) {
            out += '\xFF';
            out += static_cast<char>(n & 0xFF);
            out += static_cast<char>(n >> 8);
        } else {
            out += "\xFF\xFF\xFF";
            for (int i = 0; i < 4; ++i)
                out += static_cast<char>((n >> (8 * i)) & 0xFF);
        }
        return out + text;
    }

    bool SendCommand(const std::string& text) { return Send(Frame(text)); }

    // The next string the server sends; nothing when the deadline passes or
    // the server closes first.
    std::optional<std::string> ReadString(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            size_t head = 0;
            uint64_t n = 0;
            if (Parse(head, n) && m_buffer.size() >= head + n) {
                std::string text = m_buffer.substr(head, n);
                m_buffer.erase(0, head + n);
                return text;
            }
            if (!Fill(deadline))
                return std::nullopt;
        }
    }

    // One command and its text reply ("<none>" when none came).
    std::string Cmd(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        SendCommand(text);
        return ReadString(limit).value_or("<none>");
    }

    // Exactly n raw bytes (an object), or what came before the deadline.
    std::string ReadBytes(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_buffer.size() < n && Fill(deadline)) {
        }
        std::string out = m_buffer.substr(0, n);
        m_buffer.erase(0, out.size());
        return out;
    }

    // True when nothing at all arrives within the time given.
    bool Silent(std::chrono::milliseconds limit)
    {
        size_t before = m_buffer.size();
        Fill(std::chrono::steady_clock::now() + limit);
        return m_buffer.size() == before && !m_bClosed;
    }

private:
    bool Byte(size_t at, uint64_t& v) const
    {
        if (at >= m_buffer.size())
            return false;
        v = static_cast<unsigned char>(m_buffer[at]);
        return true;
    }
    bool Parse(size_t& head, uint64_t& n) const
    {
        uint64_t b0, lo, hi;
        if (!Byte(0, b0))
            return false;
        if (b0 < 0xFF) {
            head = 1;
            n = b0;
            return true;
        }
        if (!Byte(1, lo) || !Byte(2, hi))
            return false;
        if ((lo | hi << 8) < 0xFFFF) {
            head = 3;
            n = lo | hi << 8;
            return true;
        }
        n = 0;
        for (int i = 0; i < 4; ++i) {
            uint64_t b;
            if (!Byte(3 + static_cast<size_t>(i), b))
                return false;
            n |= b << (8 * i);
        }
        head = 7;
        return true;
    }
};
