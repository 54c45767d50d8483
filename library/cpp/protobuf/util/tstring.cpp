/*
 * Adapts protobuf's serialising and parsing to TString, through a std::string on output and a
 * pointer with a length on input.
 */
#include "tstring.h"

#include <google/protobuf/message_lite.h>

#include <limits>
#include <string>

namespace NProtoBuf {
bool SerializeToTString(const google::protobuf::MessageLite& message, TString* out)
{
    // Serialised aside first, so a failure leaves *out as it was.
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        return false;
    }
    *out = TString(std::move(bytes));
    return true;
}

TString SerializeToTString(const google::protobuf::MessageLite& message)
{
    return TString(message.SerializeAsString());
}

bool ParseFromTString(google::protobuf::MessageLite& message, TStringBuf data)
{
    // ParseFromArray takes an int, so a larger size must not reach the cast below.
    if (data.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        return false;
    }
    return message.ParseFromArray(data.data(), static_cast<int>(data.size()));
}
}
