#pragma once

// TKsonEventLog: a consumer that writes every event it receives as one short word into
// a text log ("[ * I:1 ]" for a list holding 1), for comparing parsers in tests and
// benchmarks. Used by one thread at a time.

#include <library/cpp/zr/kson/consumer.h>

#include <util/generic/string.h>
#include <util/string/cast.h>

#include <cmath>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

class TKsonEventLog
    : public IKsonConsumer
{
public:
    const TString& GetLog() const
    {
        return Log_;
    }

    void OnStringScalar(TStringBuf value) override
    {
        Add("S:", value);
    }

    void OnInt64Scalar(int64_t value) override
    {
        Add("I:", ::ToString(value));
    }

    void OnUint64Scalar(uint64_t value) override
    {
        Add("U:", ::ToString(value));
    }

    void OnDoubleScalar(double value) override
    {
        if (std::isnan(value)) {
            Add("D:", "nan");
        } else {
            Add("D:", ::ToString(value));
        }
    }

    void OnBooleanScalar(bool value) override
    {
        Add("B:", value ? "true" : "false");
    }

    void OnEntity() override
    {
        Add("#");
    }

    void OnBeginList() override
    {
        Add("[");
    }

    void OnListItem() override
    {
        Add("*");
    }

    void OnEndList() override
    {
        Add("]");
    }

    void OnBeginMap() override
    {
        Add("{");
    }

    void OnKeyedItem(TStringBuf key) override
    {
        Add("K:", key);
    }

    void OnEndMap() override
    {
        Add("}");
    }

    void OnBeginAttributes() override
    {
        Add("<");
    }

    void OnEndAttributes() override
    {
        Add(">");
    }

    void OnRaw(TStringBuf kson, EKsonType /*type*/) override
    {
        Add("R:", kson);
    }

private:
    TString Log_;

    void Add(TStringBuf word, TStringBuf value = {})
    {
        if (!Log_.empty()) {
            Log_ += ' ';
        }
        Log_ += word;
        Log_ += value;
    }
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
