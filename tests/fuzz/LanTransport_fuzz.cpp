// Feeds datagrams to a LAN channel's reader and the reassembled messages to
// the session layer, as a hostile client on the LAN would. The input is a
// list of records: one kind byte, a two-byte length, that many bytes.
//   kind 0: a datagram the reader took from the read end
//   kind 1: Read the next message into a buffer of the record's first byte
//           times 8 bytes (0: nothing)
//   kind 2: the session's ReadPacket and its OnPacket
//   kind 3: ReceiveFile
//   kind 4: ReceiveObject
//   kind 5: the envelope of a datagram from another computer
// Whatever comes, the transport either works or fails with one of its
// exceptions, with nothing leaked and no byte read out of bounds.
#include "lan/NetSession.h"

#include "platform/Exceptions.h"
#include "platform/Mailslot.h"
#include "platform/MemFile.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Answers nothing: the fuzzer has no peer. The read wait is zero, so an
// empty queue is a time-out at once, and a full one drops at once.
struct FuzzSession : CNetSession {
    FuzzSession() : CNetSession(false, LAN_IDLE_NEVER)
    {
        m_bDeleteOnDone = false;
        m_channel.m_nReadTimeout = 0;
        m_channel.m_nQueueRoomWait = 0;
    }
};

void Feed(CNetChannel& channel, const uint8_t* data, size_t n)
{
    auto block = std::make_unique<CMemBlock>(static_cast<uint16_t>(n), true);
    if (n)
        std::memcpy(block->m_pData, data, n);
    channel.ProcessDatagram(std::move(block));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSession session;
    size_t at = 0;
    int steps = 0;
    while (at + 3 <= size && ++steps < 512) {
        uint8_t kind = data[at];
        size_t n = data[at + 1] | (data[at + 2] << 8);
        at += 3;
        if (n > size - at)
            n = size - at;
        if (n > LAN_MAX_DATAGRAM + 300)
            n = LAN_MAX_DATAGRAM + 300;
        if (kind % 6 != 5 && n > LAN_MAX_DATAGRAM)
            n = LAN_MAX_DATAGRAM;
        const uint8_t* record = data + at;
        at += n;
        try {
            switch (kind % 6) {
            case 0:
                Feed(session.m_channel, record, n);
                break;
            case 1: {
                std::vector<uint8_t> buffer(n ? record[0] * 8u : 0u);
                session.m_channel.Read(buffer.data(), buffer.size());
                break;
            }
            case 2:
                if (session.ReadPacket())
                    session.OnPacket();
                break;
            case 3: {
                CMemFile file;
                session.ReceiveFile(&file);
                break;
            }
            case 4:
                delete session.ReceiveObject();
                break;
            case 5: {
                tw::MailslotEnvelope envelope;
                if (tw::ParseMailslotEnvelope(record, n, envelope) &&
                    (envelope.payloadOffset > n || !tw::IsValidComputerName(envelope.computer) ||
                     !tw::IsValidMailslotPath(envelope.path)))
                    __builtin_trap();
                break;
            }
            }
        } catch (const CException&) {
        } catch (const std::bad_alloc&) {
        }
    }
    return 0;
}
