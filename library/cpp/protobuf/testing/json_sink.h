#pragma once

// Test helper: an output stream that collects into a std::string, and the
// PrintJSON text of a generated message through its own member.
//
//   EXPECT_EQ(NProtoBufTesting::Json(event), R"({"state":4})");
//
// One sink per thread.

#include <util/stream/output.h>

#include <string>

namespace NProtoBufTesting {
class TStringSink final : public IOutputStream
{
public:
    std::string Data;

protected:
    void DoWrite(const void* buf, size_t len) override
    {
        Data.append(static_cast<const char*>(buf), len);
    }
};

template <class TMessage>
std::string Json(const TMessage& message)
{
    TStringSink sink;
    IOutputStream& returned = message.PrintJSON(sink);
    if (&returned != &sink) {
        return "<PrintJSON returned another stream>";
    }
    return sink.Data;
}
}
