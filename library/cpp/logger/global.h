#pragma once

// The process-wide default log: made on first use as TGlobalLog("console", TLOG_INFO),
// a filter at INFO over standard error, and destroyed at exit (singleton priority 500).
//
//   TLoggerOperator<TGlobalLog>::Log().Write(TLOG_INFO, "started\n");
//
// Creation is serialised by the singleton's lock; the returned log is shared by all
// threads.

#include "log.h"

#include <util/generic/ptr.h>
#include <util/generic/singleton.h>
#include <util/system/kassert.h>

class TGlobalLog : public TLog
{
public:
    TGlobalLog(const TString& name, ELogPriority priority);
};

namespace NLoggingImpl {
template <class T>
struct TLoggerTraits
{
    static T* CreateDefault()
    {
        return new T("console", TLOG_INFO);
    }
};

template <class T>
class TOperatorBase
{
public:
    TOperatorBase()
        : Log_(TLoggerTraits<T>::CreateDefault())
    {
    }

    T& Get() noexcept
    {
        return *Log_;
    }

    bool Usage() const noexcept
    {
        return Log_.Get() != nullptr;
    }

private:
    THolder<T> Log_;
};
}

template <class T>
class TLoggerOperator
{
public:
    static T& Log()
    {
        auto* holder = SingletonWithPriority<NLoggingImpl::TOperatorBase<T>, 500>();
        K_ASSERT(holder->Usage());
        return holder->Get();
    }
};
