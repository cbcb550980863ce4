// Portability layer of the kest run-time library: the common object header,
// the threading switch and the output streams.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BREV_EXPORT __attribute__((visibility("default")))

typedef struct brev_class {
  const char *name;
  void (*destruct)(void *object); // runs once the last reference is gone
} brev_class;

// Every reference-counted object starts with this header.
typedef struct brev_object {
  const brev_class *obj_class;
  int32_t reference_count;
} brev_object;

// True when the library runs threads of its own; references must then be
// taken with atomic increments.
BREV_EXPORT extern bool brev_uses_threads;

// Sets up the header with one reference held by the caller.
BREV_EXPORT void brev_obj_init(brev_object *object, const brev_class *cls);
// Drops one reference; destructs and frees (with free) at zero.
BREV_EXPORT void brev_obj_release(brev_object *object);

// Writes one line, printf-formatted, to an output stream. Stream 0 is the
// diagnostic stream (standard error); other streams are not open and drop
// their output.
BREV_EXPORT void brev_output(int stream, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif
