/* Compiled as C so that the boundary header cannot drift into C++. */
#include <stddef.h>

#include "core/boundary.h"

typedef char melvar_name_is_16_bytes[sizeof(((melvar_counter*)0)->name) == 16 ? 1 : -1];

int melvar_boundary_is_plain_c(void) {
  melvar_counter record = {{0}, 0u, 0ull, 0ull};
  return (int)(offsetof(melvar_counter, index) + sizeof record.name) > 0;
}
