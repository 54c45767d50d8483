#pragma once

// The process-wide network set-up: the process ignores SIGPIPE, so that writing to a
// socket or pipe whose reader has gone fails with EPIPE instead of ending the process.
// It happens before main through the first TNetworkInitializer object; later calls of
// InitNetworkSubSystem() find it done. Thread-safe.

// Makes sure the set-up has run.
void InitNetworkSubSystem();

// One static object of this type in each library area that needs the set-up.
class TNetworkInitializer
{
public:
    TNetworkInitializer()
    {
        InitNetworkSubSystem();
    }
};
