/*
 * Runs the SIGPIPE set-up through a singleton, so repeated initialiser objects perform it once.
 */
#include "init.h"

#include <util/generic/singleton.h>

#include <csignal>

namespace {
class TNetworkInit
{
public:
    TNetworkInit()
    {
        signal(SIGPIPE, SIG_IGN);
    }
};

const TNetworkInitializer NetworkInitializer;
}

void InitNetworkSubSystem()
{
    Singleton<TNetworkInit>();
}
