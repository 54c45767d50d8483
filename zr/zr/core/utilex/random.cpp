#include "random.h"

#include <util/random/random.h>

TDuration RandomDuration(TDuration max)
{
    // The sum saturates, so the bound is never zero.
    auto bound = max + TDuration::MicroSeconds(1);
    return TDuration::MicroSeconds(RandomNumber<unsigned long>(bound.MicroSeconds()));
}
