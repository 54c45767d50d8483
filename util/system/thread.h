#pragma once

// TThread: one system thread started from a function and an argument.
//
//   TThread t(&Work, &state);   // nothing runs yet
//   t.Start();                  // named after the program unless TParams says otherwise
//   void* result = t.Join();    // the destructor joins too
//
// A TThread object is owned and driven by one thread (no internal locking). Failures of
// the system calls throw TSystemError, wrong states throw kexception. The static members
// work on the calling thread and may be used from any thread.

#include <util/generic/string.h>

#include <cstddef>
#include <memory>

class TThread
{
public:
    using TThreadProc = void* (*)(void*);

    struct TParams
    {
        TParams(TThreadProc proc, void* data);
        TParams(TThreadProc proc, void* data, size_t stackSize);

        TParams& SetName(const TString& name)
        {
            Name = name;
            return *this;
        }

        TParams& SetStackSize(size_t size) noexcept
        {
            StackSize = size;
            return *this;
        }

        TParams& SetStackPointer(void* ptr) noexcept
        {
            StackPointer = ptr;
            return *this;
        }

        TThreadProc Proc;
        void* Data;
        size_t StackSize = 0; // 0: the system's default stack
        void* StackPointer = nullptr; // null: the system allocates the stack
        TString Name; // by default the program's short name
    };

    TThread(TThreadProc proc, void* data);
    explicit TThread(const TParams& params);
    ~TThread();

    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    void Start();
    // The thread function's result; null at once when the thread is not running.
    void* Join();
    void Detach();
    // Drops the handle of a thread that does not exist in this process (the child of a
    // fork made while it ran) without joining or detaching it: the child's C library
    // may already have given its control block to a thread of the child.
    void Abandon() noexcept;
    bool Running() const noexcept;

    // A hash of pthread_self(): the same for all calls in one thread.
    static size_t CurrentThreadId() noexcept;

    // Names the calling thread. Linux keeps at most 15 bytes: longer names are cut there.
    // A name the system refuses is ignored.
    static void SetCurrentThreadName(const char* name);
    static TString CurrentThreadName();

    class TImpl;

private:
    std::unique_ptr<TImpl> Impl_;
};
