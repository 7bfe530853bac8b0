#pragma once
// Mailslots: named, one-way, unreliable datagram slots, as the LAN sessions
// use them.
//
// A read end is made on this computer under "\\.\mailslot\<path>"; anyone
// opens a write end to it by that name, or from another computer by
// "\\<computer>\mailslot\<path>". Here:
// - a read end is a Unix datagram socket bound to a file in the private
//   directory LockDirectory() + "mailslot/", the path case-folded and
//   escaped into one file name (hashed when too long for a socket address);
//   a read end that a live process holds cannot be made again, a file left
//   by a dead one is replaced;
// - between computers each process has one UDP socket: the server's on
//   IPPORT_MAILSLOT, a client's on any free port. A datagram carries a small
//   envelope (version, sender's computer name, target path) before the
//   payload; the receiver hands the payload to the read end of that path
//   (when its socket is full, it waits beside it, a few hundred at most),
//   or to the sink for datagrams no read end takes, or drops it; the read
//   end tells where each datagram came from (the UDP address, or this
//   computer for its local sockets). A write end to
//   another computer sends to the address set for that computer name
//   (SetComputerAddress) when it was opened, or to the one it is bound to;
//   an unknown name is a silent drop, as a lost datagram is. A datagram
//   teaches nothing: the name in its envelope is only a claim.
// - a read end bound to a peer (BindMailslot) takes only that peer's
//   datagrams: a session hears only the address it was set up with, and a
//   session of this computer nothing from the network.
// Nothing authenticates a datagram: LAN sessions belong on a trusted network.
//
// The functions below stand in for CreateMailslot, CreateFile,
// GetMailslotInfo, ReadFile, WriteFile and CloseHandle; failures return
// INVALID_HANDLE_VALUE or false with errno set.
#include "platform/Sync.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class CWinApp;

// Profile values of the LAN transport (section "Settings").
constexpr const char* IPPORT_MAILSLOT = "IPPORT_MAILSLOT";
constexpr const char* MAILSLOT_COMPUTER_NAME = "COMPUTER_NAME";
constexpr uint16_t DEFAULT_IPPORT_MAILSLOT = 3138;

namespace tw {

// Longest computer name, session name and mailslot path (after "mailslot\").
constexpr size_t kMaxComputerName = 15;
constexpr size_t kMaxSessionName = 64;
constexpr size_t kMaxMailslotPath = 255;

struct MailslotSettings {
    std::string computerName; // empty: the host name's first label
    std::string bindAddress;  // dotted IPv4 of the UDP socket; empty: any
    uint16_t port = 0;        // UDP port; 0: any free port (a client)
};

// The settings a program keeps in its profile: the computer name, and for
// the server the port IPPORT_MAILSLOT (default 3138) on bindAddress.
MailslotSettings ReadMailslotSettings(const CWinApp& app, bool server, const std::string& bindAddress = {});
// Takes effect for the UDP socket when it is first needed (the first read
// end, or the first write end to another computer). False when the computer
// name is not a valid one.
bool ConfigureMailslots(const MailslotSettings& settings);
// This computer's name in the LAN transport (upper case).
std::string MailslotComputerName();
// 0 while the UDP socket works (or is not yet made), else the errno of its
// failure: datagrams from other computers then cannot arrive.
int MailslotNetworkError();
// The UDP port in use, 0 before the socket is made.
uint16_t MailslotNetworkPort();
// Ends this process's UDP side of the transport (the socket, its receiving
// thread, the computers learnt) and forgets the port and address settings:
// a server's shut-down frees its port once no session needs the network.
// Whatever needs the network later makes a new socket with the settings
// given by then.
void CloseMailslotNetwork();

// At most 15 letters, digits and '-'.
bool IsValidComputerName(std::string_view name);
// At most 64 printable characters, no '\' or '/'.
bool IsValidSessionName(std::string_view name);
// Components of printable characters without '/', separated by single
// '\', at most 255 in all.
bool IsValidMailslotPath(std::string_view path);

// Where another computer's mailslots are: for a client that reaches the
// server by a name or address the user typed (host resolver). The server
// never calls it with names that came from the wire.
bool SetComputerAddress(const std::string& computer, const std::string& hostOrAddress, uint16_t port);

// Where a datagram came from, or the one peer a slot is bound to: this
// computer (over its local sockets) or a UDP address of another one.
struct MailslotPeer {
    bool local = true;
    uint32_t address = 0; // IPv4, host order
    uint16_t port = 0;

    static MailslotPeer Local() { return {}; }
    static MailslotPeer At(uint32_t address, uint16_t port) { return {false, address, port}; }
    // The dotted address; empty for this computer.
    std::string Address() const;
    // "a.b.c.d:port", or "this computer".
    std::string ToString() const;
    bool operator==(const MailslotPeer&) const = default;
};

// Where datagrams to another computer of this name go: the address set for
// it. False for an unknown name and for this computer's own.
bool MailslotComputerPeer(const std::string& computer, MailslotPeer& peer);

// Datagrams from the network that no read end takes (none has their path,
// or the one that has it is bound to another peer) go to the sink, if one
// is set, instead of being dropped: a server's dispatcher hears there the
// acknowledgements of answers it sent before any session had a read end.
// The sink runs on the receiving thread while the layer holds its lock, so
// that a read end made after it returns takes every later datagram of its
// path: it must be quick, must keep its own copy of what it keeps, and must
// call nothing of this layer. One sink per process; setting another (or
// none) returns once the old one runs no more.
using MailslotSink = std::function<void(std::string_view path, const uint8_t* payload, size_t size,
                                        const MailslotPeer& from)>;
void SetUnclaimedDatagramSink(MailslotSink sink);
// A datagram the sink kept, handed to the read end that has its path now,
// as if it came from the network at this moment; false when no read end
// takes it.
bool DeliverHeldDatagram(std::string_view path, const uint8_t* payload, size_t size, const MailslotPeer& from);

// Test hook: this share (0..100) of the datagrams written is lost on the
// way, evenly spread. Also read once from TW_MAILSLOT_DROP_PERCENT.
void SetMailslotDropPercent(int percent);

// Read end: the slot is made here; name must be "\\.\mailslot\<path>".
// EEXIST when a live process (or this one) holds it already.
HANDLE CreateMailslot(const std::string& name, uint32_t maxMessage, uint32_t readTimeoutMs);
// Write end. A local slot that nobody reads is ENOENT.
HANDLE OpenMailslot(const std::string& name);
// Read end only: whether a datagram waits (count 0 or 1) and its size.
bool GetMailslotInfo(HANDLE slot, uint32_t* pCount, uint32_t* pNextSize);
// Takes the next datagram whole, waiting up to the read time-out for one
// (ETIMEDOUT); EMSGSIZE leaves a datagram larger than n where it is. pFrom:
// where it came from.
bool ReadMailslot(HANDLE slot, void* buffer, uint32_t n, uint32_t* pRead, MailslotPeer* pFrom = nullptr);
// Waits up to ms (scaled; INFINITE_WAIT for ever) for a datagram: 1 when one
// waits, 0 when the time ran out or WakeMailslot was called, -1 on failure.
int WaitMailslot(HANDLE slot, int64_t ms);
// Ends a WaitMailslot of another thread early (or the next one, if none runs).
void WakeMailslot(HANDLE slot);
// One datagram, without waiting: a full receiver is EAGAIN.
bool WriteMailslot(HANDLE slot, const void* buffer, uint32_t n);
bool CloseMailslot(HANDLE slot);
// A read end takes from now on only the datagrams of peer (a local peer:
// none from the network); one that came from anyone else is dropped unread.
// A write end to another computer sends to peer's address from now on (a
// local peer is EINVAL there; a local write end has its one reader).
bool BindMailslot(HANDLE slot, const MailslotPeer& peer);

// Parts of a mailslot name, for tests and callers that check names: the
// computer ("." for this one) and the path after "mailslot\".
bool SplitMailslotName(std::string_view name, std::string& computer, std::string& path);
// The socket file of a local path (for tests).
std::string MailslotSocketPath(std::string_view path);

// A datagram from another computer: its envelope checked, the sender's
// name and the target path valid. The views point into data.
struct MailslotEnvelope {
    std::string_view computer;
    std::string_view path;
    size_t payloadOffset = 0;
};
bool ParseMailslotEnvelope(const uint8_t* data, size_t n, MailslotEnvelope& out);

} // namespace tw
