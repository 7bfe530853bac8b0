#pragma once
// CSetupCache: requests for a session ("Connect") from another computer
// that the server has answered "Ready" before making anything for them, and
// whose client has not yet acknowledged that answer -- what a TCP
// listener's SYN cache is to its handshakes. A datagram's source may be
// forged, and a request that nobody acknowledges must cost the server
// nothing that others need: here it is a small record, no thread, no
// descriptor and no place among the caps.
//
// The table is bounded, the oldest record going first when it is full, and
// a record lives as long as its answer may go unheard: the answer goes again
// after one acknowledgement wait under a new seq (as the channel resends a
// block), and after the last wait the record is gone. When the
// acknowledgement of the answer's current send comes from the address the
// request came from, the record is marked for its session to be made;
// blocks of that client that come before the session's read end exists are
// kept with it (a few) to be handed on.
//
// Thread-safe. It calls nothing outside itself, so OnDatagram may run under
// the mailslot layer's lock; its callers never call that layer while they
// are inside one of its functions.
#include "platform/Mailslot.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Records at most: some 300 bytes each.
constexpr size_t LAN_SETUP_CACHE_SIZE = 4096;
// Blocks kept for an acknowledged record until its session can take them.
constexpr size_t LAN_SETUP_HELD_BLOCKS = 8;

struct CSetupRequest {
    std::string computer;  // the client's computer, as its request named it
    std::string name;      // the session name asked for
    std::string key;       // the name the session will be registered under
    tw::MailslotPeer from; // where the request came from: the one peer heard
    // Its credentials passed: while it waits, the name is as good as held.
    bool holdsName = false;
};

class CSetupCache {
public:
    using Clock = std::chrono::steady_clock;
    // An answer to send: its request and the seq of this send.
    struct Answer {
        CSetupRequest request;
        uint16_t seq = 0;
    };
    // What the set-up thread has to do now.
    struct Work {
        std::vector<Answer> resend;            // answers to send again
        std::vector<CSetupRequest> expired;    // never acknowledged: gone
        std::vector<Answer> acknowledged;      // make these sessions, then Finish
        bool empty() const { return resend.empty() && expired.empty() && acknowledged.empty(); }
    };
    enum AddResult { added, duplicate, full };

    // ackTimeoutMs: the wait for each send's acknowledgement (scaled by the
    // test time scale when used); sends: how often the answer goes at most.
    explicit CSetupCache(size_t capacity = LAN_SETUP_CACHE_SIZE, uint32_t ackTimeoutMs = kAckTimeout,
                         uint16_t sends = 2);

    // The mailslot path, after "mailslot\", that a client's blocks for its
    // session come to on the server.
    static std::string SessionPath(const std::string& computer, const std::string& name);
    // The first send of an answer has this seq, as a new channel's first
    // block has.
    static constexpr uint16_t kFirstSeq = 1;
    // A channel's wait for each send's acknowledgement.
    static constexpr uint32_t kAckTimeout = 4000;

    // A request about to be answered (its first send) at now. duplicate:
    // the same client's request for the same session is here already. When
    // the table is full the oldest records that wait for an acknowledgement
    // go (into dropped); full: none could go (all acknowledged).
    AddResult Add(const CSetupRequest& request, Clock::time_point now, std::vector<CSetupRequest>& dropped);
    // A record whose credentials passed holds this key: the first such
    // record, if any.
    std::optional<CSetupRequest> NameHolder(const std::string& key);
    // The requests acknowledged and not yet finished: their sessions are
    // being made, and count as made.
    std::vector<CSetupRequest> Acknowledged();

    // A datagram that no read end took. The acknowledgement of a record's
    // current send, from its client, marks the record acknowledged (true:
    // there is work now); a block of an acknowledged record's client for
    // its session is kept with it, a few.
    bool OnDatagram(std::string_view path, const uint8_t* data, size_t size, const tw::MailslotPeer& from);

    // What is due by now: the answers to send again (their seq raised), the
    // records whose last wait ran out (removed), and the records newly
    // acknowledged (kept until Finish).
    Work Take(Clock::time_point now);
    // Waits until there is work, until Wake, or until the time.
    void WaitForWork(Clock::time_point until);
    void Wake();
    // An acknowledged record is done with, its session made or not: it goes,
    // and the blocks kept with it are returned, in arrival order.
    std::vector<std::vector<uint8_t>> Finish(const CSetupRequest& request);

    size_t Size();

private:
    struct Record {
        std::string index;
        CSetupRequest request;
        uint16_t seq = kFirstSeq;
        uint16_t sends = 1;
        Clock::time_point sentAt;
        bool taken = false; // acknowledged and handed to the set-up thread
        std::vector<std::vector<uint8_t>> held;
    };
    using Records = std::list<Record>;
    static std::string Index(const tw::MailslotPeer& from, std::string_view path);
    Clock::duration AckWait() const;
    void EraseLocked(Records& list, Records::iterator it);
    // Drops the oldest record that waits for an acknowledgement.
    bool DropOldestLocked(std::vector<CSetupRequest>& dropped);
    bool HasWorkLocked(Clock::time_point now) const;

    const size_t m_nCapacity;
    const uint32_t m_nAckTimeout;
    const uint16_t m_nSends;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_bWoken = false;
    // Waiting for an acknowledgement of their first send, and of a later
    // one, each in the order of its last send; acknowledged ones.
    Records m_first;
    Records m_again;
    Records m_acknowledged;
    std::unordered_map<std::string, std::pair<Records*, Records::iterator>> m_index;
    // Records that hold their key, by key.
    std::unordered_multimap<std::string, const Record*> m_names;
};
