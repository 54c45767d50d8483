/*
 * Writes KSON tokens into a string until its size reaches a limit, then drops further tokens while
 * still closing the containers it has opened. Calls on the public class are forwarded to TImpl,
 * which asks IsGateOpen before a value, writes it and lets Postprocess compare the size with the
 * limit. The limit is soft: strings and keys are cut to the room left, but numbers, punctuation
 * and closing brackets can go past it. Begin and end calls must be properly nested.
 */
#include "limited_kson_writer.h"

#include <library/cpp/zr/misc/assert.h>

#include <util/stream/str.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

namespace {

// Kept on the stack so that each end call can verify that it closes the matching kind.
enum class ETokenType
{
    Attributes = 0,
    Map = 1,
    List = 2,
};

} // namespace

class TLimitedKsonWriter::TImpl
{
public:
    TImpl(int64_t limit, NKson::EKsonFormat format)
        : Limit_(limit)
        , Output_(Result_)
        , Writer_(&Output_, format, NKson::EKsonType::Node, /*enableRaw*/ false, 4)
    { }

    const TString& GetResult() const
    {
        return Result_;
    }

    void OnStringScalar(TStringBuf value)
    {
        if (IsGateOpen()) {
            Writer_.OnStringScalar(Cut(value));
            Postprocess();
        }
    }

    // Non-string scalars cannot be cut, so they are written whole or dropped.
    template <class TWrite>
    void OnScalar(TWrite write)
    {
        if (IsGateOpen()) {
            write();
            Postprocess();
        }
    }

    void OnKeyedItem(TStringBuf key)
    {
        // The size is deliberately not checked after a key: if the key itself fills the limit, the
        // gate stays open for its value and no key is left without one.
        if (!LimitReached_) {
            Writer_.OnKeyedItem(Cut(key));
        }
    }

    void OnListItem()
    {
        if (!LimitReached_) {
            Writer_.OnListItem();
            // A list item can reach the limit by itself, and then the value after it is dropped.
            Postprocess();
        }
    }

    template <class TWrite>
    void OnBegin(ETokenType type, TWrite write)
    {
        bool written = IsGateOpen();
        // Pushed even when the token is dropped, so that the matching end call finds its entry and
        // knows to write nothing.
        Stack_.emplace_back(type, written);
        if (written) {
            write();
            Postprocess();
        }
    }

    void OnEndList()
    {
        auto item = Stack_.back();
        ZR_VERIFY(item.first == ETokenType::List);
        // Depends on whether the opening was written, not on the limit, so an open list is closed
        // even after the limit is reached.
        if (item.second) {
            Writer_.OnEndList();
        }
        Stack_.pop_back();
        Postprocess();
    }

    void OnEndMap()
    {
        auto item = Stack_.back();
        ZR_VERIFY(item.first == ETokenType::Map);
        if (item.second) {
            Writer_.OnEndMap();
        }
        Stack_.pop_back();
        Postprocess();
    }

    void OnEndAttributes()
    {
        auto item = Stack_.back();
        ZR_VERIFY(item.first == ETokenType::Attributes);
        if (item.second) {
            Writer_.OnEndAttributes();
            // Attributes need a value after them, so the gate opens for one more value even past
            // the limit. Postprocess is not called here because it would clear this flag at once.
            AttributesJustClosed_ = true;
        }
        Stack_.pop_back();
    }

    void OnRaw(TStringBuf kson, NKson::EKsonType type)
    {
        if (IsGateOpen()) {
            Writer_.OnRaw(kson, type);
        }
    }

    // Writing through this reference bypasses the gate, so the callers use it inside OnScalar and
    // OnBegin callbacks.
    NKson::TKsonWriter& Writer()
    {
        return Writer_;
    }

private:
    const int64_t Limit_;
    std::vector<std::pair<ETokenType, bool>> Stack_;
    // Once set, it stays set for the life of the writer.
    bool LimitReached_ = false;
    bool AttributesJustClosed_ = false;
    // The declaration order matters: Output_ is bound to Result_ and Writer_ to Output_, and
    // members are constructed in this order.
    TString Result_;
    TStringOutput Output_;
    NKson::TKsonWriter Writer_;

    bool IsGateOpen() const
    {
        return !LimitReached_ || AttributesJustClosed_;
    }

    void Postprocess()
    {
        // The test comes after the write, so even with a limit of 0 the first value is written, a
        // string being cut to empty.
        if (static_cast<int64_t>(Result_.size()) >= Limit_) {
            LimitReached_ = true;
        }
        AttributesJustClosed_ = false;
    }

    TStringBuf Cut(TStringBuf value) const
    {
        // With a limit of 10 and 7 bytes written, the budget is 3 and "abcdef" becomes "abc".
        // Quotes and escapes added by the writer are not counted. The budget can be negative after
        // an overshoot, hence the check.
        int64_t budget = Limit_ - static_cast<int64_t>(Result_.size());
        if (budget <= 0) {
            return value.substr(0, 0);
        }
        return value.substr(0, std::min<int64_t>(budget, value.size()));
    }
};

TLimitedKsonWriter::TLimitedKsonWriter(int64_t limit, NKson::EKsonFormat format)
    : Impl_(std::make_unique<TImpl>(limit, format))
{ }

// Defined here because unique_ptr needs the complete TImpl to destroy it.
TLimitedKsonWriter::~TLimitedKsonWriter() = default;

const TString& TLimitedKsonWriter::GetResult() const
{
    return Impl_->GetResult();
}

void TLimitedKsonWriter::OnStringScalar(TStringBuf value)
{
    Impl_->OnStringScalar(value);
}

void TLimitedKsonWriter::OnInt64Scalar(int64_t value)
{
    Impl_->OnScalar([&] { Impl_->Writer().OnInt64Scalar(value); });
}

void TLimitedKsonWriter::OnUint64Scalar(uint64_t value)
{
    Impl_->OnScalar([&] { Impl_->Writer().OnUint64Scalar(value); });
}

void TLimitedKsonWriter::OnDoubleScalar(double value)
{
    Impl_->OnScalar([&] { Impl_->Writer().OnDoubleScalar(value); });
}

void TLimitedKsonWriter::OnBooleanScalar(bool value)
{
    Impl_->OnScalar([&] { Impl_->Writer().OnBooleanScalar(value); });
}

void TLimitedKsonWriter::OnEntity()
{
    Impl_->OnScalar([&] { Impl_->Writer().OnEntity(); });
}

void TLimitedKsonWriter::OnBeginList()
{
    Impl_->OnBegin(ETokenType::List, [&] { Impl_->Writer().OnBeginList(); });
}

void TLimitedKsonWriter::OnListItem()
{
    Impl_->OnListItem();
}

void TLimitedKsonWriter::OnEndList()
{
    Impl_->OnEndList();
}

void TLimitedKsonWriter::OnBeginMap()
{
    Impl_->OnBegin(ETokenType::Map, [&] { Impl_->Writer().OnBeginMap(); });
}

void TLimitedKsonWriter::OnKeyedItem(TStringBuf key)
{
    Impl_->OnKeyedItem(key);
}

void TLimitedKsonWriter::OnEndMap()
{
    Impl_->OnEndMap();
}

void TLimitedKsonWriter::OnBeginAttributes()
{
    Impl_->OnBegin(ETokenType::Attributes, [&] { Impl_->Writer().OnBeginAttributes(); });
}

void TLimitedKsonWriter::OnEndAttributes()
{
    Impl_->OnEndAttributes();
}

void TLimitedKsonWriter::OnRaw(TStringBuf kson, NKson::EKsonType type)
{
    Impl_->OnRaw(kson, type);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
