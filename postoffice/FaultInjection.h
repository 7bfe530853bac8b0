#pragma once
// Test-only: makes the store's writes fail as they do on a full disk or a
// failing device, so that tests can show what every caller does then.
// Every write counts: one Write of the store (a stream's close, a count
// changed, an element removed), the commit at the end of a batch, and a sync
// of earlier writes. Nothing in the programs calls these.
#include <cstdint>

// The nth write from now fails (1: the next one); with sticky every write
// after it fails too, as on a disk that stays full. 0 turns failing off.
void FailStoreWritesForTests(int64_t nth, bool sticky);
// Writes counted since the last FailStoreWritesForTests.
int64_t StoreWritesForTests();
