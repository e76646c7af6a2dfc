#pragma once
// The benchmarks' start against a running relay: its probe of the table must be behind it before
// the timed punches are written, or they would count as present and never be sent.

#include "tests/AttendanceDb.h"
#include "tests/TestKit.h"

// Writes punches of nDevice and nEmployee from id on until the relay delivers one to client, whose
// stream is then drained. Returns the next free id; throws when none of 100 punches arrives.
int WarmUpRelay(testkit::AttendanceDb& db, testkit::Client& client, int id, int nDevice, int nEmployee);
