/*
 * Stands in for brev's object and output calls: init sets one reference, release only decrements
 * it, and output goes to the trace.
 */
#include <stdarg.h>
#include <stdlib.h>

#include "brev.h"
#include "script.h"

bool brev_uses_threads = double_number("threads", 0) != 0;

void brev_obj_init(brev_object *object, const brev_class *cls) {
  object->obj_class = cls;
  object->reference_count = 1;
}

void brev_obj_release(brev_object *object) {
  --object->reference_count;
}

void brev_output(int stream, const char *format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  // Longer text is cut to 255 characters.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  TRACE("brev_output(%d) %s", stream, text);
}
