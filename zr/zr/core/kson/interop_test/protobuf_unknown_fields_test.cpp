#include "interop_test_helpers.h"
