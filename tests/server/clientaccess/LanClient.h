#pragma once
// The client's end of a post-office LAN session, for the tests and twlan:
// asks the server's dispatcher for a session ("Connect"), waits for its
// answer, then sends commands and reads replies, objects, files and archives
// with the session layer's own framing.
#include "server/clientaccess/NetSession.h"
#include "server/clientaccess/ServerSession.h"

#include "platform/Exceptions.h"
#include "platform/Mailslot.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace lanclient {

inline uint32_t Dword(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

class CLanClient : public CNetSession {
public:
    CLanClient() : CNetSession(true, LAN_IDLE_NEVER) { m_bDeleteOnDone = false; }
    ~CLanClient() override { Close(); }

    // server: the server's computer name, or empty for this computer.
    // Returns the first answer's code (NETCMD_READY, NETCMD_NO_USER,
    // NETCMD_BAD_PASSWORD, NETCMD_REJECT), or 0 when none came in time.
    uint32_t Connect(const std::string& server, const std::string& session, const std::string& rest,
                     int seconds = 20)
    {
        bool local = server.empty();
        std::string me = tw::MailslotComputerName();
        std::string dir = local ? "SelfClnt" : me;
        std::string split = SplitChannelName(session);
        m_strName = session;
        if (!m_channel.m_readSlot.IsOpen() &&
            !m_channel.m_readSlot.Open("\\\\.\\mailslot\\&tw\\" + dir + "\\" + split, CMailSlot::modeReadEnd))
            return 0;
        SendConnect(server, "Connect " + me + " " + session + (rest.empty() ? "" : " " + rest));
        std::string writeName = local ? "\\\\.\\mailslot\\&tw\\SelfServ\\" + split
                                      : "\\\\" + server + "\\mailslot\\&tw\\" + me + "\\" + split;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        // The refusals come unacknowledged before any channel exists; the
        // first block of "Ready" comes once the server's read end is there.
        if (!m_channel.m_writeSlot.IsOpen()) {
            CFileException error;
            while (!m_channel.m_writeSlot.Open(writeName, CMailSlot::modeWriteEnd, &error)) {
                if (uint32_t code = PeekRefusal())
                    return code;
                if (std::chrono::steady_clock::now() > deadline)
                    return 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            m_channel.StartReader();
        }
        if (!Wait(deadline))
            return 0;
        return ReceivedCommand();
    }

    // Sends the request text to the dispatcher, unacknowledged.
    static void SendConnect(const std::string& server, const std::string& text)
    {
        CMailSlot dispatcher;
        std::string name = server.empty() ? "\\\\.\\mailslot\\&tw&dsp" : "\\\\" + server + "\\mailslot\\&tw&dsp";
        dispatcher.Open(name, CMailSlot::modeWriteEnd);
        std::vector<uint8_t> message(4 + text.size() + 1, 0);
        message[0] = NETCMD_CONNECT;
        std::memcpy(message.data() + 4, text.data(), text.size());
        dispatcher.Write(message.data(), message.size());
        dispatcher.Close();
    }

    // The next message within the deadline; false when none came.
    bool Wait(std::chrono::steady_clock::time_point deadline)
    {
        while (!ReadPacket())
            if (std::chrono::steady_clock::now() > deadline)
                return false;
        return true;
    }
    uint32_t Next(int seconds = 60)
    {
        return Wait(std::chrono::steady_clock::now() + std::chrono::seconds(seconds)) ? ReceivedCommand() : 0;
    }

    void Command(uint32_t code, const std::string& text = {})
    {
        SendPacket(text.c_str(), static_cast<uint32_t>(text.size() + 1), code);
    }
    void CommandIndex(uint32_t code, int32_t index)
    {
        uint8_t bytes[4];
        for (int i = 0; i < 4; ++i)
            bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(index) >> (8 * i));
        SendPacket(bytes, sizeof bytes, code);
    }
    void CommandOnly(uint32_t code) { SendPacket(nullptr, 0, code); }
    // The first DWORD of the last reply's payload.
    uint32_t Value() const { return Dword(ReceivedPayload()); }
    std::string Text() const
    {
        const char* p = reinterpret_cast<const char*>(ReceivedPayload());
        return std::string(p, strnlen(p, m_nRecvLength > 4 ? m_nRecvLength - 4 : 0));
    }

    void Close()
    {
        if (m_channel.m_writeSlot.IsOpen()) {
            try {
                CommandOnly(NETCMD_END);
            } catch (...) {
            }
        }
        m_bStop = true;
        m_channel.WakeReaders();
        try {
            m_channel.Close();
        } catch (...) {
        }
    }

private:
    // A refusal waiting in the read end before the reader runs.
    uint32_t PeekRefusal()
    {
        uint16_t count = 0, size = 0;
        m_channel.m_readSlot.GetInfo(&count, &size);
        if (count == 0)
            return 0;
        uint8_t block[LAN_MAX_DATAGRAM];
        size_t n = m_channel.m_readSlot.ReadBlock(block, sizeof block);
        if (n < BlockHeader::kSize + 4)
            return 0;
        uint32_t code = Dword(block + BlockHeader::kSize);
        return code == NETCMD_NO_USER || code == NETCMD_BAD_PASSWORD || code == NETCMD_REJECT ? code : 0;
    }
};

} // namespace lanclient
