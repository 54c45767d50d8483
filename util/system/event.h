#pragma once

// TSystemEvent: an event that one thread signals and others wait for.
//
//   TSystemEvent ready(TSystemEvent::ManualReset);   // stays set once signalled
//   worker:  ready.Signal();
//   waiter:  ready.WaitD(deadline);               // true when the event was set
//
// A manual-reset event stays set; an automatic-reset event lets one returning waiter
// consume each signal. Copies share one state. Safe for any number of threads.

#include <util/datetime/base.h>
#include <util/generic/ptr.h>

struct TEventResetType
{
    enum ResetMode
    {
        AutoReset = 0, // the first waiter that returns clears the event
        ManualReset = 1, // the event stays set
    };
};

class TSystemEvent : public TEventResetType
{
public:
    // Any mode other than ManualReset selects automatic reset.
    explicit TSystemEvent(ResetMode mode);
    TSystemEvent(const TSystemEvent& other) noexcept;
    TSystemEvent& operator=(const TSystemEvent& other) noexcept;
    ~TSystemEvent();

    void Signal() noexcept;

    // True when the event was set before the deadline.
    bool WaitD(TInstant deadline) noexcept;

    bool WaitI() noexcept
    {
        return WaitD(TInstant::Max());
    }

    // Waits without deadline; always true.
    bool Wait() noexcept
    {
        return WaitI();
    }

    class TEvImpl;

private:
    TIntrusivePtr<TEvImpl> EvImpl_;
};
