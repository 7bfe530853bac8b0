#pragma once
// The non-delivery report: a message from "postmaster@" + the own host name
// that returns to its sender the header of a message that was not delivered,
// with the reason and the recipients it did not reach.
#include <string>

class CMessage;

constexpr const char* kUndeliverableSubject = "Undeliverable mail";

// Every report and receipt of this server carries this header field
// (RFC 3834), so that it is known as a report wherever it arrives, here or
// at the next server, and is never answered with another one.
constexpr const char* kReportMarkName = "Auto-Submitted";
constexpr const char* kReportMarkValue = "auto-generated";
// Marks a report or receipt as one: the header field above, and the null
// reverse-path (RFC 5321 4.5.5) as its envelope sender, which every server
// knows as a notice that no report may answer. Its From: line stays.
void MarkAsReport(CMessage& report);
constexpr const char* kReturnReceiptSubject = "Return-Receipt";

// A new report (the caller owns it) for the message's current recipients.
CMessage* MakeUndeliveredMessage(CMessage* message, const char* reason);

// True for a message that must never be answered with a report (the rule of
// IsReportMessage, server/transport/Reports.h): one with the null sender, or
// a report or receipt of this server or another. A report about it could
// only go to nobody or start a loop of reports.
bool IsReportOrNullSender(const CMessage& message);
