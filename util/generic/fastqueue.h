#pragma once

// TFastQueue<T>: a first-in-first-out queue of values whose nodes come from the queue's
// own fixed-size allocator, so that pushing and popping need no heap allocation once the
// allocator has warmed up. No locking: one thread at a time (the thread pool guards it).

#include <util/generic/intrlist.h>
#include <util/memory/smallobj.h>
#include <util/system/kassert.h>

#include <cstddef>

template <class T>
class TFastQueue
{
    struct THelper : public TObjectFromPool<THelper>
        , public TIntrusiveListItem<THelper>
    {
        explicit THelper(const T& t)
            : Obj(t)
        {
        }

        T Obj;
    };

    struct TDeleter
    {
        static void Destroy(THelper* h) noexcept
        {
            delete h;
        }
    };

public:
    TFastQueue()
        : Pool_(TDefaultAllocator::Instance())
    {
    }

    void Push(const T& t)
    {
        Queue_.PushFront(new (&Pool_) THelper(t));
        ++Size_;
    }

    T Pop()
    {
        K_ASSERT(!Empty());
        THelper* item = Queue_.PopBack();
        --Size_;
        const T ret = item->Obj;
        delete item;
        return ret;
    }

    size_t Size() const noexcept
    {
        return Size_;
    }

    bool Empty() const noexcept
    {
        return !Size_;
    }

    explicit operator bool() const noexcept
    {
        return !Empty();
    }

private:
    typename THelper::TPool Pool_;
    TIntrusiveListWithAutoDelete<THelper, TDeleter> Queue_;
    size_t Size_ = 0;
};
