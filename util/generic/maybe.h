/*
 * Stores an optional value in place, without allocating: a union provides raw storage for T and
 * Defined_ tells whether a T lives there. Init is the one place that constructs the value and
 * Clear the one that destroys it; constructors, assignments and Swap are built on these two.
 * Checked access goes through CheckDefined, which hands an empty object to the policy, while Get()
 * and Data() do not call the policy.
 */
#pragma once

// TMaybe<T, Policy>: an optional value. Access to an empty TMaybe calls
// Policy::OnEmpty(typeid(T)):
//   NMaybe::TPolicyUndefinedExcept (the default) throws kexception
//       "TMaybe is empty, value type: <demangled T>";
//   NMaybe::TPolicyUndefinedFail ends the process with a fatal failure report.
//
//   TMaybe<int> m;          // empty; also TMaybe<int> m = Nothing();
//   m = 5;                  // defined
//   m.GetOrElse(7);         // 5
//
// No synchronisation: one thread at a time.

#include <util/system/compiler.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace NMaybe {
struct TPolicyUndefinedExcept
{
    [[noreturn]] static void OnEmpty(const std::type_info& valueTypeInfo);
};

struct TPolicyUndefinedFail
{
    [[noreturn]] static void OnEmpty(const std::type_info& valueTypeInfo);
};
}

// The explicit int constructor leaves no default one, so a bare {} does not convert to TNothing.
struct TNothing
{
    explicit constexpr TNothing(int) noexcept
    {
    }
};

constexpr TNothing NothingObject{0};

constexpr TNothing Nothing() noexcept
{
    return NothingObject;
}

constexpr bool operator==(TNothing, TNothing) noexcept
{
    return true;
}

struct TInPlace
{
    explicit constexpr TInPlace() noexcept = default;
};

template <class T, class Policy = NMaybe::TPolicyUndefinedExcept>
class TMaybe
{
    static_assert(!std::is_same_v<std::remove_cv_t<T>, TNothing>, "TMaybe<TNothing> is meaningless");
    static_assert(!std::is_reference_v<T>, "TMaybe of a reference is not supported");

public:
    using TValueType = T;
    using value_type = T;

    constexpr TMaybe() noexcept
        : Null_()
    {
    }

    constexpr TMaybe(TNothing) noexcept
        : TMaybe()
    {
    }

    TMaybe(const TMaybe& right)
        requires std::is_copy_constructible_v<T>
    {
        if (right.Defined_) {
            Init(right.Data_);
        }
    }

    // right stays defined and holds the moved-from value; it does not become empty.
    TMaybe(TMaybe&& right) noexcept(std::is_nothrow_move_constructible_v<T>)
        requires std::is_move_constructible_v<T>
    {
        if (right.Defined_) {
            Init(std::move(right.Data_));
        }
    }

    template <class... Args>
    explicit TMaybe(TInPlace, Args&&... args)
    {
        Init(std::forward<Args>(args)...);
    }

    // The excluded types have constructors of their own, which this greedy template would
    // otherwise compete with. It is implicit, so TMaybe<int> m = 5 works.
    template <class U = T>
        requires (std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, TMaybe> &&
            !std::is_same_v<std::remove_cvref_t<U>, TInPlace> && !std::is_same_v<std::remove_cvref_t<U>, TNothing>)
    TMaybe(U&& value)
    {
        Init(std::forward<U>(value));
    }

    // Another TMaybe type's private members are out of reach, so the value is read through Get(),
    // which is not null once Defined() holds. An empty source gives an empty result.
    template <class U, class P>
        requires (std::is_constructible_v<T, const U&> && !std::is_same_v<TMaybe<U, P>, TMaybe>)
    explicit TMaybe(const TMaybe<U, P>& right)
    {
        if (right.Defined()) {
            Init(*right.Get());
        }
    }

    ~TMaybe()
    {
        Clear();
    }

    TMaybe& operator=(TNothing) noexcept
    {
        Clear();
        return *this;
    }

    TMaybe& operator=(const TMaybe& right)
        requires std::is_copy_constructible_v<T>
    {
        if (this != &right) {
            // Passing on the bare value selects the assignment from U below, which assigns to a
            // live value or constructs a missing one.
            if (right.Defined_) {
                *this = right.Data_;
            } else {
                Clear();
            }
        }
        return *this;
    }

    TMaybe& operator=(TMaybe&& right) noexcept(std::is_nothrow_move_constructible_v<T>)
        requires std::is_move_constructible_v<T>
    {
        if (this != &right) {
            if (right.Defined_) {
                *this = std::move(right.Data_);
            } else {
                Clear();
            }
        }
        return *this;
    }

    // Assigns to the held value when defined, otherwise constructs it.
    template <class U = T>
        requires (std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, TMaybe> &&
            !std::is_same_v<std::remove_cvref_t<U>, TNothing>)
    TMaybe& operator=(U&& right)
    {
        if (Defined_) {
            Data_ = std::forward<U>(right);
        } else {
            Init(std::forward<U>(right));
        }
        return *this;
    }

    // Clear(), then constructs a value from args.
    template <typename... Args>
    T& ConstructInPlace(Args&&... args)
    {
        // The old value is destroyed before args are used, so args must not refer into it.
        Clear();
        Init(std::forward<Args>(args)...);
        return Data_;
    }

    // Destroys the held value, if any.
    void Clear() noexcept
    {
        if (Defined_) {
            // Reset first, so the object already reads as empty while ~T runs.
            Defined_ = false;
            Data_.~T();
        }
    }

    constexpr bool Defined() const noexcept
    {
        return Defined_;
    }

    constexpr bool Empty() const noexcept
    {
        return !Defined_;
    }

    constexpr explicit operator bool() const noexcept
    {
        return Defined_;
    }

    // Callers read Data_ right after this returns, so a policy's OnEmpty must not return.
    void CheckDefined() const
    {
        if (K_UNLIKELY(!Defined_)) {
            Policy::OnEmpty(typeid(TValueType));
        }
    }

    // A pointer to the value, or null.
    const T* Get() const noexcept
    {
        return Defined_ ? std::addressof(Data_) : nullptr;
    }

    T* Get() noexcept
    {
        return Defined_ ? std::addressof(Data_) : nullptr;
    }

    const T& GetRef() const&
    {
        CheckDefined();
        return Data_;
    }

    T& GetRef() &
    {
        CheckDefined();
        return Data_;
    }

    const T& operator*() const&
    {
        return GetRef();
    }

    T& operator*() &
    {
        return GetRef();
    }

    // On an rvalue the value is moved out.
    T&& operator*() &&
    {
        // The object stays defined afterwards, holding the moved-from value.
        CheckDefined();
        return std::move(Data_);
    }

    const T* operator->() const
    {
        return &GetRef();
    }

    T* operator->()
    {
        return &GetRef();
    }

    // The storage, unchecked.
    const T* Data() const noexcept
    {
        return std::addressof(Data_);
    }

    T* Data() noexcept
    {
        return std::addressof(Data_);
    }

    // The value when defined, else elseValue.
    const T& GetOrElse(const T& elseValue) const noexcept
    {
        // The result is a reference: with a temporary, as in GetOrElse(7), it is valid only until
        // the end of the full expression.
        return Defined_ ? Data_ : elseValue;
    }

    T& GetOrElse(T& elseValue) noexcept
    {
        return Defined_ ? Data_ : elseValue;
    }

    const TMaybe& OrElse(const TMaybe& elseValue) const noexcept
    {
        return Defined_ ? *this : elseValue;
    }

    void Swap(TMaybe& other)
    {
        // Two live values are swapped in place. If just one side is defined, its value is moved
        // across and the source cleared, so the empty state changes sides as well. Two empty
        // objects need nothing.
        if (Defined_ && other.Defined_) {
            using std::swap;
            swap(Data_, other.Data_);
        } else if (Defined_) {
            other.Init(std::move(Data_));
            Clear();
        } else if (other.Defined_) {
            Init(std::move(other.Data_));
            other.Clear();
        }
    }

    friend bool operator==(const TMaybe& a, const TMaybe& b)
    {
        // Data_ is compared only when both sides are defined; two empty objects are equal, and an
        // empty one differs from any defined one.
        return a.Defined_ == b.Defined_ && (!a.Defined_ || a.Data_ == b.Data_);
    }

    friend bool operator==(const TMaybe& a, TNothing) noexcept
    {
        return !a.Defined_;
    }

    template <class U>
        requires (!std::is_same_v<std::remove_cvref_t<U>, TMaybe> && !std::is_same_v<std::remove_cvref_t<U>, TNothing> &&
            requires (const T& t, const U& u) { t == u; })
    friend bool operator==(const TMaybe& a, const U& b)
    {
        // An empty object equals no plain value.
        return a.Defined_ && a.Data_ == b;
    }

    // An empty value sorts first.
    friend bool operator<(const TMaybe& a, const TMaybe& b)
    {
        // Testing b first makes empty < empty false, as a strict ordering requires. Empty < 5 is
        // true and 5 < empty is false.
        if (!b.Defined_) {
            return false;
        }
        return !a.Defined_ || a.Data_ < b.Data_;
    }

private:
    // Needs empty storage, since it constructs without destroying what is there. Defined_ is set
    // only after the constructor returns, so if that throws, the object stays empty and ~T is not
    // run on it.
    template <typename... Args>
    void Init(Args&&... args)
    {
        ::new (static_cast<void*>(std::addressof(Data_))) T(std::forward<Args>(args)...);
        Defined_ = true;
    }

    // Members of a union are not constructed or destroyed automatically, which leaves the lifetime
    // of Data_ to Init and Clear. Null_ gives the constexpr default constructor a member to
    // initialise.
    union
    {
        char Null_;
        T Data_;
    };
    bool Defined_ = false;
};

template <class T>
using TMaybeFail = TMaybe<T, NMaybe::TPolicyUndefinedFail>;

// Decay drops references and const and turns arrays into pointers: MakeMaybe("ab") gives a
// TMaybe<const char*>.
template <class T>
constexpr TMaybe<std::decay_t<T>> MakeMaybe(T&& value)
{
    return TMaybe<std::decay_t<T>>(std::forward<T>(value));
}

// T is named by the caller and built in place. With no arguments it is value-initialised, so
// MakeMaybe<int>() holds 0 and is not empty.
template <class T, class... Args>
constexpr TMaybe<T> MakeMaybe(Args&&... args)
{
    return TMaybe<T>(TInPlace{}, std::forward<Args>(args)...);
}
