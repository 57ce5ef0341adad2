// tallyreport: a fleet's central store read as one report: its hosts listed,
// read by two threads each into a tally of its own, and the tallies joined.
#pragma once

#include <string>

#include "input.h"
#include "tally.h"

// Memory ran out on the second reading thread, and that was said.
struct out_of_memory_told {};

// Reads every host of the store (DIR/HOST/brisande.log, with rotated its
// rotated copies) into the tally, telling on standard error what could not
// be read, in the hosts' order; the exit status so far. Throws bad_alloc
// when memory ran out on this thread, out_of_memory_told on the other.
int read_store(const char* store, bool rotated, tally& t, reading_position& where);
