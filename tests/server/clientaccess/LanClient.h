#pragma once
// The client's end of a post-office LAN session, for the tests and twlan:
// asks the server's dispatcher for a session ("Connect"), waits for its
// answer, then sends commands and reads replies, objects, files and archives
// with the session layer's own framing.
#include "lan/NetSession.h"
#include "server/clientaccess/ServerSession.h"

#include "platform/Exceptions.h"
#include "platform/Mailslot.h"

#include <chrono>
#include <cstring>
#include <memory>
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
        // The first answer is read raw: a refusal comes unacknowledged from
        // a session that is gone at once (acknowledging it would fail), and
        // "Ready" needs the write end open before it is acknowledged.
        std::unique_ptr<CMemBlock> first;
        CFileException error;
        while (!first || !m_channel.m_writeSlot.IsOpen()) {
            if (!first) {
                uint16_t count = 0, size = 0;
                m_channel.m_readSlot.GetInfo(&count, &size);
                if (count > 0) {
                    auto block = std::make_unique<CMemBlock>(LAN_MAX_DATAGRAM, true);
                    block->m_nSize = static_cast<uint16_t>(m_channel.m_readSlot.ReadBlock(block->m_pData, LAN_MAX_DATAGRAM));
                    if (block->m_nSize == BlockHeader::kSize + 4) {
                        uint32_t code = Dword(block->m_pData + BlockHeader::kSize);
                        if (code == NETCMD_NO_USER || code == NETCMD_BAD_PASSWORD || code == NETCMD_REJECT)
                            return code;
                    }
                    first = std::move(block);
                }
            }
            if (!m_channel.m_writeSlot.IsOpen())
                m_channel.m_writeSlot.Open(writeName, CMailSlot::modeWriteEnd, &error);
            if (std::chrono::steady_clock::now() > deadline)
                return 0;
            if (!first || !m_channel.m_writeSlot.IsOpen())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        m_channel.ProcessDatagram(std::move(first));
        m_channel.StartReader();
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

};

} // namespace lanclient
