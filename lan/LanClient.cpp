#include "lan/LanClient.h"

#include "platform/Exceptions.h"
#include "platform/Mailslot.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr std::chrono::seconds kConnectResend{3};
// Sends of the END that closes a session.
constexpr uint16_t kEndSends = 2;

} // namespace

uint32_t LanDword(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

CLanClient::CLanClient() : CNetSession(true, LAN_IDLE_NEVER)
{
    m_bDeleteOnDone = false;
}

CLanClient::~CLanClient()
{
    Close();
}

uint32_t CLanClient::Connect(const std::string& server, const std::string& session, const std::string& rest,
                             int seconds)
{
    try {
        return ConnectOnce(server, session, rest, seconds);
    } catch (const CFileException& e) {
        // This side's end failed under the answer (an acknowledgement the
        // server's end could not take): no session.
        Abandon();
        errno = e.m_lOsError > 0 ? static_cast<int>(e.m_lOsError) : EIO;
    } catch (const CException&) {
        Abandon();
        errno = EIO;
    }
    return 0;
}

uint32_t CLanClient::ConnectOnce(const std::string& server, const std::string& session, const std::string& rest,
                                 int seconds)
{
    const bool local = server.empty();
    const std::string me = tw::MailslotComputerName();
    const std::string dir = local ? "SelfClnt" : me;
    const std::string split = SplitChannelName(session);
    m_strName = session;
    CFileException error;
    if (!m_channel.m_readSlot.IsOpen()) {
        if (!m_channel.m_readSlot.Open("\\\\.\\mailslot\\&tw\\" + dir + "\\" + split, CMailSlot::modeReadEnd, &error)) {
            errno = error.m_lOsError;
            return 0;
        }
        // Only the server is heard, at the address given for it; a datagram
        // under its name from anywhere else is nobody's answer.
        tw::MailslotPeer peer;
        if (!local && !tw::MailslotComputerPeer(server, peer))
            peer = tw::MailslotPeer::At(0, 0);
        m_channel.m_readSlot.Bind(peer);
    }
    const std::string request = "Connect " + me + " " + session + (rest.empty() ? "" : " " + rest);
    if (!SendConnect(server, request)) {
        m_channel.m_readSlot.Abort();
        errno = ENOENT;
        return 0;
    }
    const std::string writeName = local ? "\\\\.\\mailslot\\&tw\\SelfServ\\" + split
                                        : "\\\\" + server + "\\mailslot\\&tw\\" + me + "\\" + split;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(seconds);
    // The request is one unacknowledged datagram, and the dispatcher drops
    // one that comes while the same session's last request is still being
    // handled: while nothing at all has come back it is sent again.
    auto resendAt = start + kConnectResend;
    // The first answer is read raw: a refusal comes unacknowledged from a
    // session that is gone at once (acknowledging it would fail), and
    // "Ready" needs the write end open before it is acknowledged.
    std::unique_ptr<CMemBlock> first;
    while (!first || !m_channel.m_writeSlot.IsOpen()) {
        if (!first) {
            uint16_t count = 0, size = 0;
            m_channel.m_readSlot.GetInfo(&count, &size);
            if (count > 0) {
                auto block = std::make_unique<CMemBlock>(LAN_MAX_DATAGRAM, true);
                block->m_nSize =
                    static_cast<uint16_t>(m_channel.m_readSlot.ReadBlock(block->m_pData, LAN_MAX_DATAGRAM));
                switch (Answer(*block)) {
                case answerReady:
                    first = std::move(block);
                    // Opened anew: the end opened before may lead to a
                    // session that ended meanwhile, not to the one that
                    // answered.
                    m_channel.m_writeSlot.Abort();
                    break;
                case answerRefusal:
                    return LanDword(block->m_pData + BlockHeader::kSize);
                case answerStale:
                    // The tail of this session name's last conversation (a
                    // reply the last client gave up on, its END): taken in,
                    // so that the server's session finishes its command and
                    // can be continued, and dropped.
                    AcknowledgeStale(*block);
                    break;
                }
            }
        }
        if (!m_channel.m_writeSlot.IsOpen())
            m_channel.m_writeSlot.Open(writeName, CMailSlot::modeWriteEnd, &error);
        const auto now = std::chrono::steady_clock::now();
        if (!first && now > resendAt) {
            SendConnect(server, request);
            resendAt = now + kConnectResend;
        }
        if (now > deadline) {
            errno = ETIMEDOUT;
            return 0;
        }
        if (!first || !m_channel.m_writeSlot.IsOpen())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_channel.ProcessDatagram(std::move(first));
    m_channel.StartReader();
    if (!Wait(deadline)) {
        errno = ETIMEDOUT;
        return 0;
    }
    return ReceivedCommand();
}

CLanClient::AnswerKind CLanClient::Answer(const CMemBlock& block)
{
    static const uint8_t ready[] = {NETCMD_READY, 0, 0, 0, 'R', 'e', 'a', 'd', 'y', 0};
    if (block.m_nSize < BlockHeader::kSize)
        return answerStale;
    const BlockHeader h = BlockHeader::Load(block.m_pData);
    const uint8_t* payload = block.m_pData + BlockHeader::kSize;
    const size_t length = block.m_nSize - BlockHeader::kSize;
    if (h.length == LAN_LEN_ACK || h.length == LAN_LEN_PROBE || h.flag != LAN_FLAG_LAST)
        return answerStale;
    if (length == sizeof ready && std::memcmp(payload, ready, sizeof ready) == 0)
        return answerReady;
    if (length == 4) {
        const uint32_t code = LanDword(payload);
        if (code == NETCMD_NO_USER || code == NETCMD_BAD_PASSWORD || code == NETCMD_REJECT)
            return answerRefusal;
    }
    return answerStale;
}

void CLanClient::AcknowledgeStale(const CMemBlock& block)
{
    if (block.m_nSize < BlockHeader::kSize || !m_channel.m_writeSlot.IsOpen())
        return;
    const BlockHeader h = BlockHeader::Load(block.m_pData);
    if (h.length == LAN_LEN_ACK)
        return;
    try {
        m_channel.m_writeSlot.SendAck(h.seq);
    } catch (const CException&) {
        // That session is gone: the end is opened again for the next one.
        m_channel.m_writeSlot.Abort();
    }
}

std::string CLanClient::Describe(uint32_t answer, int error)
{
    switch (answer) {
    case NETCMD_READY:
        return "ready";
    case NETCMD_NO_USER:
        return "no such user";
    case NETCMD_BAD_PASSWORD:
        return "wrong password";
    case NETCMD_REJECT:
        return "the server turned the session down: its name is held by another computer, or the server has "
               "no room for it";
    case 0:
        break;
    default:
        return "the server answered with the code " + std::to_string(answer);
    }
    switch (error) {
    case EEXIST:
        return "another program of this computer holds the same session";
    case ENOENT:
        return "no server runs on this computer";
    case ETIMEDOUT:
    case 0:
        return "no answer from the server (not running or not reachable, or too busy to answer in time)";
    default:
        return std::string("the session could not be set up: ") + std::strerror(error);
    }
}

bool CLanClient::SendConnect(const std::string& server, const std::string& text)
{
    CMailSlot dispatcher;
    const std::string name = server.empty() ? "\\\\.\\mailslot\\&tw&dsp" : "\\\\" + server + "\\mailslot\\&tw&dsp";
    CFileException error;
    if (!dispatcher.Open(name, CMailSlot::modeWriteEnd, &error))
        return false;
    std::vector<uint8_t> message(4 + text.size() + 1, 0);
    message[0] = NETCMD_CONNECT;
    std::memcpy(message.data() + 4, text.data(), text.size());
    try {
        dispatcher.Write(message.data(), message.size());
    } catch (const CException&) {
        // Lost on the way, as a datagram may be: no answer will come.
    }
    dispatcher.Abort();
    return true;
}

bool CLanClient::Wait(std::chrono::steady_clock::time_point deadline)
{
    while (!ReadPacket())
        if (std::chrono::steady_clock::now() > deadline)
            return false;
    return true;
}

uint32_t CLanClient::Next(int seconds)
{
    return Wait(std::chrono::steady_clock::now() + std::chrono::seconds(seconds)) ? ReceivedCommand() : 0;
}

void CLanClient::Command(uint32_t code, const std::string& text)
{
    SendPacket(text.c_str(), static_cast<uint32_t>(text.size() + 1), code);
}

void CLanClient::CommandIndex(uint32_t code, int32_t index)
{
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(index) >> (8 * i));
    SendPacket(bytes, sizeof bytes, code);
}

void CLanClient::CommandOnly(uint32_t code)
{
    SendPacket(nullptr, 0, code);
}

uint32_t CLanClient::Value() const
{
    return LanDword(ReceivedPayload());
}

std::string CLanClient::Text() const
{
    const char* p = reinterpret_cast<const char*>(ReceivedPayload());
    return std::string(p, strnlen(p, m_nRecvLength > 4 ? m_nRecvLength - 4 : 0));
}

void CLanClient::Close()
{
    if (m_channel.m_writeSlot.IsOpen()) {
        // Going away: a server that no longer answers is not waited for
        // through every resend.
        m_channel.m_nMaxSends = std::min<uint16_t>(m_channel.m_nMaxSends, kEndSends);
        try {
            CommandOnly(NETCMD_END);
        } catch (...) {
        }
    }
    Abandon();
}

void CLanClient::Abandon()
{
    m_bStop = true;
    m_channel.WakeReaders();
    try {
        m_channel.Close();
    } catch (...) {
    }
}
