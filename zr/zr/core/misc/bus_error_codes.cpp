// Linking this unit registers the bus and service-discovery codes even in programs that
// never name them.
#include "bus_error_codes.h"
