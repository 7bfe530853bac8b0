#pragma once
// CMailSlot: one end of a mailslot as a file: the read end made on this
// computer, or a write end opened to a slot of this or another computer.
// Every datagram of the LAN transport starts with the 8-byte BlockHeader;
// this class writes data blocks without acknowledgement, ACK blocks and
// probe blocks, and reads whole datagrams. The reliable channel
// (CNetChannel) builds acknowledgement and reassembly on top.
#include "platform/File.h"
#include "platform/Mailslot.h"
#include "platform/Sync.h"

#include <cstdint>
#include <memory>
#include <string>

// Largest block the server writes; a data block carries 392 payload bytes.
constexpr uint16_t LAN_BLOCK_SIZE = 400;
// Largest datagram a read end takes.
constexpr uint16_t LAN_MAX_DATAGRAM = 440;
constexpr uint16_t LAN_LEN_ACK = 0xFFFF;
constexpr uint16_t LAN_LEN_PROBE = 0xFFFE;
constexpr uint16_t LAN_FLAG_LAST = 0xFFFF;

// Four little-endian 16-bit fields at the head of every block.
struct BlockHeader {
    uint16_t seq = 0;      // this send of the block
    uint16_t firstSeq = 0; // the block's first send (a resend keeps it)
    uint16_t length = 0;   // data: whole block size; LAN_LEN_ACK; LAN_LEN_PROBE
    uint16_t flag = 0;     // data: total length on a first block, 0 middle, LAN_FLAG_LAST; ACK: acknowledged seq

    static constexpr size_t kSize = 8;
    void Store(uint8_t* out) const;
    static BlockHeader Load(const uint8_t* in);
    bool operator==(const BlockHeader&) const = default;
};

constexpr uint16_t LAN_BLOCK_PAYLOAD = LAN_BLOCK_SIZE - BlockHeader::kSize;

class CMailSlot : public CFile {
public:
    enum Mode : uint32_t { modeReadEnd = 0, modeWriteEnd = 1 };

    // readTimeout: milliseconds a read waits for a datagram (0: 1000).
    explicit CMailSlot(uint32_t readTimeout = 0);
    ~CMailSlot() override;

    // Mode 0 makes the read end "\\.\mailslot\..."; mode 1 opens a write
    // end; any other mode is CNotSupportedException. Without pError a
    // failure throws CFileException ("CreateMailslot" / "CreateFile").
    bool Open(const std::string& name, unsigned mode, CFileException* pError = nullptr) override;
    // Whether a datagram waits (0 or 1) and its size; reports failures as
    // Open does, with the text "GetMailslotInfo".
    bool GetInfo(uint16_t* pCount, uint16_t* pNextSize, CFileException* pError = nullptr);
    // One whole datagram of up to n bytes; its size. m_from says where it
    // came from.
    virtual size_t ReadBlock(void* buffer, size_t n);
    // The one peer this end speaks with (tw::BindMailslot): a read end takes
    // only its datagrams, a write end to another computer sends to it.
    // Throws CFileException ("Bind") when the end cannot be bound so.
    void Bind(const tw::MailslotPeer& peer);
    // One datagram, tried up to m_nWriteRetries + 1 times.
    virtual void WriteBlock(const void* buffer, size_t n);
    // A message as data blocks, without waiting for acknowledgements.
    void Write(const void* buffer, size_t count) override;
    void SendAck(uint16_t seq);
    void SendProbe(uint16_t id);
    // Read end: waits up to ms (scaled) for a datagram; false on time-out or
    // Wake.
    bool Wait(int64_t ms);
    void Wake();

    void Close() override;
    // Close without throwing (error paths, destructors).
    void Abort() override;
    bool IsOpen() const override { return m_hSlot != INVALID_HANDLE_VALUE; }
    void SetFilePath(const std::string& name) { m_strFileName = name; }

    // Not for a mailslot.
    size_t Read(void* buffer, size_t count) override;
    uint64_t GetPosition() const override;
    uint64_t GetLength() const override;
    void SetLength(uint64_t length) override;
    uint64_t Seek(int64_t offset, int from) override;
    void Flush() override {}
    uint64_t CopyTo(CFile* target, uint64_t count) override;

    HANDLE m_hSlot = INVALID_HANDLE_VALUE;
    uint32_t m_nMode = modeReadEnd;
    uint16_t m_nWriteRetries = 7;
    uint32_t m_nRetryDelay = 100;
    uint32_t m_nReadTimeout;
    uint16_t m_nMaxMessage = LAN_MAX_DATAGRAM;
    std::unique_ptr<uint8_t[]> m_pBlock;
    // Read end: header of the last block taken in (kept by the channel's
    // reader) and of the last block queued, seq cleared. Write end: m_hdrOut
    // is the block being sent; its seq is the running counter.
    BlockHeader m_hdrIn;
    BlockHeader m_hdrOut;
    // Read end: where the last block read came from.
    tw::MailslotPeer m_from;

protected:
    // One WriteFile: false with errno on failure.
    virtual bool WriteDatagram(const void* buffer, size_t n);
    void RequireWriteEnd() const;
};
