#pragma once

// The states of a session's stream, one machine per direction, and of a session's close.
//
// A stream (TGrpcCall) has three directions that move independently:
//   write:  Created -> Accepting -> Idle <-> Writing; Idle -> HalfClosing -> HalfClosed
//           (the stream's start counts as a write-side operation: until it completes
//           nothing may be written, and Finish waits for it as it waits for a write);
//   read:   Idle <-> Pending; Idle -> Done (the agent ended its side after our half-close);
//   finish: NotStarted -> Pending -> Done.
// A session's close: Open -> Closing -> ClosingForced -> Closed (Closing may be skipped;
// a start after a fork stop reopens a Closed session).
//
// MoveState checks the state a transition leaves: any other state means the completion
// events came in an order the stream cannot produce, and the process stops with the
// direction and the states named. All of it runs on the client's completion-queue thread.

#include <util/system/kassert.h>

#include <initializer_list>

namespace NMeldrin::NPrivate {
enum class EWriteState
{
    Created, // before Start
    Accepting, // the stream's start is outstanding
    Idle, // open, no write outstanding
    Writing, // one write outstanding
    HalfClosing, // WritesDone outstanding
    HalfClosed, // WritesDone completed
};

enum class EReadState
{
    Idle, // no read outstanding
    Pending, // one read outstanding
    Done, // the agent ended its side after our half-close
};

enum class EFinishState
{
    NotStarted,
    Pending, // Finish outstanding
    Done, // Finish completed
};

enum class ESessionCloseState
{
    Open,
    Closing, // a graceful close: the queue drains
    ClosingForced, // the stream is cancelled, the queue dropped
    Closed, // the close promise is fulfilled
};

// The names in the order of the enumerators.
constexpr const char* StateName(EWriteState state) noexcept
{
    constexpr const char* names[] = {"Created", "Accepting", "Idle", "Writing", "HalfClosing", "HalfClosed"};
    return names[static_cast<int>(state)];
}

constexpr const char* StateName(EReadState state) noexcept
{
    constexpr const char* names[] = {"Idle", "Pending", "Done"};
    return names[static_cast<int>(state)];
}

constexpr const char* StateName(EFinishState state) noexcept
{
    constexpr const char* names[] = {"NotStarted", "Pending", "Done"};
    return names[static_cast<int>(state)];
}

constexpr const char* StateName(ESessionCloseState state) noexcept
{
    constexpr const char* names[] = {"Open", "Closing", "ClosingForced", "Closed"};
    return names[static_cast<int>(state)];
}

// Moves `state` to `to` from one of `from`; from any other state the process stops.
template <class TState>
void MoveState(const char* machine, TState& state, std::initializer_list<TState> from, TState to) noexcept
{
    bool expected = false;
    for (TState allowed : from) {
        expected = expected || state == allowed;
    }
    K_VERIFY(expected, " %s: unexpected transition %s -> %s", machine, StateName(state), StateName(to));
    state = to;
}
}
