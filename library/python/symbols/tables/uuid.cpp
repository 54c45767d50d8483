// Table "uuid": the libuuid linked into the executable.

#include <library/python/symbols/registry/syms.h>

#include <uuid/uuid.h>

BEGIN_SYMS("uuid")
SYM(uuid_generate_time)
END_SYMS()
