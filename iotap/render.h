// How captured bytes and headers appear on standard output.
#pragma once

#include <stddef.h>
#include <stdio.h>

// "\n<read|writ>ing fd N[ (thread T)]:\n"; never translated.
void print_header(FILE *out, bool is_write, int fd, bool with_thread, int tid);

// Writes the bytes as they are (eight_bit_clean) or in the printable form:
// printable bytes and line feeds as is, CR as line feed, DEL as backspace,
// NUL dropped, anything else as " [hh] ".
void render_bytes(FILE *out, const unsigned char *data, size_t len, bool eight_bit_clean);
