#pragma once
// Delivery reports: the non-delivery report that returns a message to its
// sender, and the return receipt that answers "Return-Receipt-To". Both are
// ordinary messages from "postmaster@" + the own host name, built in the
// post office and routed like other mail. (The receipt functions are members
// of CMailProcessor, as they report in the worker's name.)
#include "server/transport/UndeliveredMessage.h"

#include <string>

class CMessage;

// Cleans a "Return-Receipt-To" value into an address; false when what is
// left is no usable address (out untouched then).
bool CheckReturnAddress(const std::string& value, std::string& address);

// True for a message that no report may answer: one without a sender (the
// null reverse path), or an automatic notice ("Auto-Submitted" other than
// "no", as this server's own reports say, or a "multipart/report" content).
// Answering those could make two servers answer each other for ever. A
// sender's name says nothing: "postmaster" is often a real user's mailbox.
bool IsReportMessage(const CMessage& message);
