#pragma once
// The address of the name a client gave in HELO or EHLO, which the trace
// lines compare with the address it connected from. A name is looked up at
// most once a while, whoever asks (its answer, or that it has none, is kept
// for ten minutes), a lookup has a short time limit, and only a few run at
// once. The SMTP session starts the lookup as soon as it knows the name, on
// its own thread and without waiting, so the delivery worker, which works
// every client's mail on one thread, mostly finds the answer waiting; a name
// whose servers are slow costs the worker at most the limit, and the line
// then calls the name unverified.
#include <chrono>
#include <functional>
#include <string>

// How long the worker waits for a lookup still running.
constexpr std::chrono::milliseconds HELO_LOOKUP_LIMIT{2000};

// Starts looking the name up, if it is not known or on its way already.
void PrepareHeloAddress(const std::string& host);
// The first IPv4 address of the name in dotted form; "" when it has none,
// or when the lookup did not end within HELO_LOOKUP_LIMIT.
std::string LookUpHeloAddress(const std::string& host);

// Tests: the resolver used instead of the system's (nullptr: the system's),
// and the known answers forgotten.
void SetHeloResolverForTests(std::function<std::string(const std::string&)> resolver);
