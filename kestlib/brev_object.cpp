/*
 * Counts references to an object: init starts the count at one, and the release that takes it to
 * zero runs the class's destructor, when there is one, then frees the memory.
 */
#include <atomic>
#include <stdlib.h>

#include "brev.h"

void brev_obj_init(brev_object *object, const brev_class *cls) {
  object->obj_class = cls;
  object->reference_count = 1;
}

void brev_obj_release(brev_object *object) {
  int32_t left = brev_uses_threads
                     ? std::atomic_ref<int32_t>(object->reference_count).fetch_sub(1) - 1
                     : --object->reference_count;
  if (left != 0) return;
  if (object->obj_class != nullptr && object->obj_class->destruct != nullptr)
    object->obj_class->destruct(object);
  free(object);
}
