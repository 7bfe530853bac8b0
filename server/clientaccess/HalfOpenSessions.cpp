#include "server/clientaccess/HalfOpenSessions.h"

#include "server/clientaccess/ServerSession.h"
#include "server/core/Log.h"

#include "lan/MailSlot.h"
#include "lan/NetSession.h"

#include "platform/Exceptions.h"
#include "platform/Mailslot.h"

#include <cstring>

namespace {

// How long the thread waits at most when nothing falls due, so that it
// looks at its stop flag now and then even if nobody wakes it.
constexpr auto kIdleWait = std::chrono::seconds(5);

} // namespace

CHalfOpenSessions::CHalfOpenSessions(MakeFn make, GoneFn gone)
    : m_make(std::move(make)), m_gone(std::move(gone)),
      m_cache(LAN_SETUP_CACHE_SIZE, CSetupCache::kAckTimeout, LAN_ANSWER_SENDS_UNHEARD)
{
}

CHalfOpenSessions::~CHalfOpenSessions()
{
    Stop();
}

void CHalfOpenSessions::Start()
{
    if (m_thread.joinable())
        return;
    m_bStop = false;
    tw::SetUnclaimedDatagramSink(
        [this](std::string_view path, const uint8_t* payload, size_t size, const tw::MailslotPeer& from) {
            m_cache.OnDatagram(path, payload, size, from);
        });
    m_thread = std::thread([this] { Run(); });
}

void CHalfOpenSessions::Stop()
{
    if (!m_thread.joinable())
        return;
    // No datagram reaches the table once this returns.
    tw::SetUnclaimedDatagramSink(nullptr);
    m_bStop = true;
    m_cache.Wake();
    m_thread.join();
}

std::vector<uint8_t> CHalfOpenSessions::ReadyBlock(uint16_t seq)
{
    static const char ready[] = "Ready";
    std::vector<uint8_t> block(BlockHeader::kSize + 4 + sizeof ready);
    BlockHeader {seq, CSetupCache::kFirstSeq, static_cast<uint16_t>(block.size()), LAN_FLAG_LAST}.Store(block.data());
    const uint32_t code = NETCMD_READY;
    for (int i = 0; i < 4; ++i)
        block[BlockHeader::kSize + i] = static_cast<uint8_t>(code >> (8 * i));
    std::memcpy(block.data() + BlockHeader::kSize + 4, ready, sizeof ready);
    return block;
}

void CHalfOpenSessions::Send(const CSetupRequest& request, uint16_t seq)
{
    const std::string target = "\\\\" + request.computer + "\\mailslot\\" +
                               CSetupCache::SessionPath(request.computer, request.name);
    CMailSlot slot;
    // One datagram, no retries: a send lost here is one lost on the way,
    // and the thread must not wait for a full socket.
    slot.m_nWriteRetries = 0;
    CFileException error;
    if (!slot.Open(target, CMailSlot::modeWriteEnd, &error))
        return;
    try {
        slot.Bind(request.from);
        const std::vector<uint8_t> block = ReadyBlock(seq);
        slot.WriteBlock(block.data(), block.size());
    } catch (const CException&) {
    }
    slot.Abort();
}

CSetupCache::AddResult CHalfOpenSessions::Answer(const CSetupRequest& request)
{
    std::vector<CSetupRequest> dropped;
    const CSetupCache::AddResult result = m_cache.Add(request, CSetupCache::Clock::now(), dropped);
    if (result == CSetupCache::added)
        Send(request, CSetupCache::kFirstSeq);
    Tell(dropped);
    return result;
}

std::optional<CSetupRequest> CHalfOpenSessions::NameHolder(const std::string& key)
{
    return m_cache.NameHolder(key);
}

size_t CHalfOpenSessions::Size()
{
    return m_cache.Size();
}

void CHalfOpenSessions::Tell(const std::vector<CSetupRequest>& gone)
{
    for (const CSetupRequest& request : gone) {
        try {
            m_gone(request);
        } catch (...) {
            LogCatch("CHalfOpenSessions");
        }
    }
}

void CHalfOpenSessions::Run()
{
    while (!m_bStop) {
        m_cache.WaitForWork(CSetupCache::Clock::now() + kIdleWait);
        if (m_bStop)
            break;
        CSetupCache::Work work = m_cache.Take(CSetupCache::Clock::now());
        // The acknowledged first: their clients wait for their sessions.
        for (const CSetupCache::Answer& answer : work.acknowledged) {
            try {
                m_make(answer.request, answer.seq);
            } catch (...) {
                LogCatch("CHalfOpenSessions");
            }
            // The session's read end, if it was made, is there now: the
            // blocks that came before it go to it.
            const std::string path = CSetupCache::SessionPath(answer.request.computer, answer.request.name);
            for (const auto& block : m_cache.Finish(answer.request))
                tw::DeliverHeldDatagram(path, block.data(), block.size(), answer.request.from);
        }
        for (const CSetupCache::Answer& answer : work.resend)
            Send(answer.request, answer.seq);
        Tell(work.expired);
    }
}
