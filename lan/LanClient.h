#pragma once
// The client's end of a post-office LAN session: asks the server's
// dispatcher for a session ("Connect"), waits for its answer, then sends
// commands and reads replies, objects, files and archives with the session
// layer's own framing. Used by the store's LAN location, the tests and twlan.
#include "lan/NetCommands.h"
#include "lan/NetSession.h"

#include <chrono>
#include <cstdint>
#include <string>

// A little-endian 32-bit value.
uint32_t LanDword(const uint8_t* p);

class CLanClient : public CNetSession {
public:
    CLanClient();
    ~CLanClient() override;

    // server: the server's computer name, or empty for this computer.
    // The request goes again every 3 s while nothing comes back (a late
    // duplicate can make a live session send "Ready" once more: callers
    // pass over a NETCMD_READY). Returns the first answer's code
    // (NETCMD_READY, NETCMD_NO_USER, NETCMD_BAD_PASSWORD, NETCMD_REJECT),
    // or 0 when none came in time or
    // this side's end of the session could not be made (errno says why:
    // EEXIST when another client of this computer holds the same session,
    // ENOENT when no server runs on this computer). Never throws.
    uint32_t Connect(const std::string& server, const std::string& session, const std::string& rest,
                     int seconds = 20);

    // What the answer of Connect (0: none, with its errno) means, for the
    // user: "wrong password", "no answer from the server ...". A refusal
    // (NETCMD_REJECT) stands for all the server cannot change by being asked
    // again, and says so; a server too busy for the moment stays silent and
    // the request is sent again until the time is up.
    static std::string Describe(uint32_t answer, int error);

    // Sends the request text to the dispatcher, unacknowledged. False when
    // there is no dispatcher on this computer to send it to (for another
    // computer nobody knows until an answer comes).
    static bool SendConnect(const std::string& server, const std::string& text);

    // The next message by the deadline; false when none came.
    bool Wait(std::chrono::steady_clock::time_point deadline);
    // The next message's code, 0 when none came within the time.
    uint32_t Next(int seconds = 60);

    // A command with a text and its NUL, with a 32-bit index, or alone.
    void Command(uint32_t code, const std::string& text = {});
    void CommandIndex(uint32_t code, int32_t index);
    void CommandOnly(uint32_t code);
    // The first DWORD of the last reply's payload, and the payload as text.
    uint32_t Value() const;
    std::string Text() const;

    // Sends END when the session is up (two sends at most), then closes the
    // channel.
    void Close();
    // Closes the channel without a word: for a session the server ended
    // (an END nobody acknowledges would wait for its resends).
    void Abandon();

private:
    enum AnswerKind { answerReady, answerRefusal, answerStale };
    // What a block read before the session is up is: "Ready", a refusal,
    // or something left of an earlier conversation under the same name.
    static AnswerKind Answer(const CMemBlock& block);
    void AcknowledgeStale(const CMemBlock& block);
    uint32_t ConnectOnce(const std::string& server, const std::string& session, const std::string& rest, int seconds);
};
