// Standard output for captured data.
#pragma once

#include <stdio.h>

// Captured data goes through this stream. It writes to descriptor 1 and, when
// that is non-blocking and full, waits until it takes more rather than
// failing; real failures show as the stream's error.
extern FILE *g_out;
void open_output();
