#pragma once
// What the service threads and the processor framework take from the
// application object: status lines and the host's own address and TW port.
// Kept to these few calls so the framework reaches into the application
// object nowhere else.
#include <functional>
#include <string>

void FwStatusLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void FwStatusLineWithId(int id, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Status and Inet log line 10224 for a listener that could not be created.
void FwListenerFailed(const char* protocol, int error);

std::string FwMyInternetAddress();
unsigned FwTwPort();

// Tests watch the status lines the framework writes: the observer gets each
// one's text (with its "ID=%d > " prefix), on the writing thread.
void FwSetStatusObserver(std::function<void(const std::string&)> observer);
