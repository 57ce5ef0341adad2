// tallyreport: the report as one HTML page that stands alone: the window,
// the peak, the totals from the report's one table of columns, and a chart
// per application.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <vector>

#include "tally.h"

// Writes the page for the groups in order; the caller checks the stream.
void write_page(tally& t, const std::vector<uint32_t>& order, FILE* out);
