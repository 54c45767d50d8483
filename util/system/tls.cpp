/*
 * Keeps one pointer per key and thread behind a single pthread key. A TKey holds just a number and
 * a destructor; Get() and Set() fetch the calling thread's storage, built on first use, and find
 * or make the slot for that number there. A storage is used by its own thread alone, so it needs
 * no lock. When the thread ends, the system passes the storage to TMasterTls::Dtor, which deletes
 * it and its values.
 */
#include "tls.h"

#include <util/generic/singleton.h>
#include <util/system/kassert.h>

#include <atomic>
#include <unordered_map>
#include <vector>

#include <pthread.h>

namespace {
// One thread's value under one key.
struct TStoredValue
{
    TStoredValue* Next = nullptr; // the next older value of the same thread
    void* Data = nullptr;
    NTls::TDtor Dtor = nullptr;
};

// The slots of one thread: keys below FarKeys index the vector, the rest the map.
class TPerThreadStorage
{
public:
    static constexpr size_t FarKeys = 10000;

    TPerThreadStorage() = default;
    TPerThreadStorage(const TPerThreadStorage&) = delete;
    TPerThreadStorage& operator=(const TPerThreadStorage&) = delete;

    // Destroys the values, newest first.
    ~TPerThreadStorage()
    {
        while (Newest_) {
            TStoredValue* v = Newest_;
            Newest_ = v->Next;
            if (v->Dtor && v->Data) {
                v->Dtor(v->Data);
            }
            delete v;
        }
    }

    // The first call for a key makes its value, even when it comes from Get(), and fixes its place
    // in the destruction order. The list headed by Newest_ owns the value; the tables only point
    // to it.
    TStoredValue* Value(size_t key, NTls::TDtor dtor)
    {
        TStoredValue*& slot = Slot(key);
        if (!slot) {
            auto* v = new TStoredValue;
            v->Dtor = dtor;
            v->Next = Newest_;
            Newest_ = v;
            slot = v;
        }
        return slot;
    }

private:
    TStoredValue*& Slot(size_t key)
    {
        if (key < FarKeys) {
            if (key >= Values_.size()) {
                // The gap is filled with nulls: if key 9000 is the first one used, the vector gets
                // 9001 pointers but only one value is made.
                Values_.resize(key + 1, nullptr);
            }
            return Values_[key];
        }
        return FarValues_[key];
    }

    std::vector<TStoredValue*> Values_;
    std::unordered_map<size_t, TStoredValue*> FarValues_;
    TStoredValue* Newest_ = nullptr; // owns every value of the thread
};

class TGenericTlsBase
{
public:
    virtual ~TGenericTlsBase() = default;

    TPerThreadStorage* MyStorage()
    {
        return MyStorageSlow();
    }

protected:
    virtual TPerThreadStorage* MyStorageSlow() = 0;
};

class TMasterTls : public TGenericTlsBase
{
public:
    TMasterTls()
    {
        K_VERIFY(!pthread_key_create(&Key_, Dtor), "pthread_key_create failed");
    }

    ~TMasterTls() override
    {
        // The thread running the at-exit list ends its storage here; other live
        // threads keep theirs.
        void* storage = pthread_getspecific(Key_);
        pthread_setspecific(Key_, nullptr);
        // Deleting a pthread key calls no destructors, so the storage is ended by hand. It is null
        // if this thread never used a key, which delete accepts.
        Dtor(storage);
        K_VERIFY(!pthread_key_delete(Key_), "pthread_key_delete failed");
    }

protected:
    TPerThreadStorage* MyStorageSlow() override
    {
        auto* ret = static_cast<TPerThreadStorage*>(pthread_getspecific(Key_));
        if (!ret) {
            ret = new TPerThreadStorage();
            K_VERIFY(!pthread_setspecific(Key_, ret), "pthread_setspecific failed");
        }
        return ret;
    }

private:
    static void Dtor(void* storage)
    {
        delete static_cast<TPerThreadStorage*>(storage);
    }

    pthread_key_t Key_;
};

// Atomic, so keys made at once in several threads get different numbers. It only grows, so a new
// key cannot find values left by a destroyed one.
std::atomic<size_t> KeyCounter{0};

TGenericTlsBase* Master()
{
    return SingletonWithPriority<TMasterTls, 1>();
}
}

class NTls::TKey::TImpl
{
public:
    explicit TImpl(TDtor dtor)
        : Key(KeyCounter++)
        , Dtor(dtor)
    {
    }

    TStoredValue* Value() const
    {
        return Master()->MyStorage()->Value(Key, Dtor);
    }

    const size_t Key;
    const TDtor Dtor;
};

NTls::TKey::TKey(TDtor dtor)
    : Impl_(std::make_unique<TImpl>(dtor))
{
}

// Defined here, where TImpl is complete, as unique_ptr needs to delete it. A moved-from key has no
// Impl_, so Get() and Set() must not be called on it.
NTls::TKey::TKey(TKey&&) noexcept = default;

NTls::TKey::~TKey() = default;

void* NTls::TKey::Get() const
{
    return Impl_->Value()->Data;
}

void NTls::TKey::Set(void* value) const
{
    Impl_->Value()->Data = value;
}
