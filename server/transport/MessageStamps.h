#pragma once
// The mail workers' part of a message: which recipients are local, the split
// into a local and a remote message, and the trace lines put in front of the
// stored text.
#include "server/core/Rcpt.h"

#include <string>

class CMessage;

// Takes the recipients of this server (its host name, its address, the local
// domains) out of the message's list and gives them back.
CRcpts ExtractLocalRcpts(CMessage& message);
// Keeps the local recipients in the message and hands the others out in a
// new message (nullptr when there are none); 1 when local recipients remain.
int SplitLocal(CMessage& message, CMessage*& remote);
// A message a LAN client submitted: canonical addresses and its Message-Id
// line in front. The recipients whose address holds a line break or a NUL
// are taken out and given back: they are no addresses, whatever the client
// meant.
CRcpts PrepareLanSubmission(CMessage& message);
// The trace lines of a local delivery, a relayed message and a LAN
// submission.
void StampLocal(CMessage& message);
void StampRelay(CMessage& message);
void StampLan(CMessage& message);
// How the Received line names the sending host.
std::string SenderText(const CMessage& message);

// Every mail server a message passes puts a Received line on top of its
// header. One that has passed more than this many is going round a loop (two
// servers that each name the other as the next hop): it is not sent on.
constexpr int MAX_RECEIVED_LINES = 50;
// The Received lines of the header of a message whose header was parsed
// (CMessage::ParseHeader); lines of its body do not count.
int CountReceivedLines(const CMessage& message);
