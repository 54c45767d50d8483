#pragma once

// Helpers of the KSON-protobuf conversion tests: hex bytes, both directions through text
// KSON, and the error an action throws.

#include <zr/zr/core/kson/parser.h>
#include <zr/zr/core/kson/protobuf_interop.h>
#include <zr/zr/core/kson/writer.h>
#include <zr/zr/core/ktree/attributes.h>
#include <zr/zr/core/misc/error.h>

#include <util/stream/str.h>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace NZR::NKson::NTest {

////////////////////////////////////////////////////////////////////////////////

//! "0A 02 08 05" -> the four bytes; blanks are ignored.
inline TString Unhex(TStringBuf text)
{
    TString result;
    int high = -1;
    for (char ch : text) {
        if (std::isspace(static_cast<unsigned char>(ch))) {
            continue;
        }
        int digit = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : std::tolower(ch) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            result.push_back(static_cast<char>(high * 16 + digit));
            high = -1;
        }
    }
    return result;
}

inline TString Hex(TStringBuf bytes)
{
    static const char Digits[] = "0123456789ABCDEF";
    TString result;
    for (unsigned char ch : bytes) {
        if (!result.empty()) {
            result.push_back(' ');
        }
        result.push_back(Digits[ch >> 4]);
        result.push_back(Digits[ch & 15]);
    }
    return result;
}

//! The KSON events of the bytes, as compact text KSON.
inline TString ProtobufToKson(TStringBuf bytes, const TProtobufMessageType* type, const TProtobufParserOptions& options = {})
{
    TString text;
    TStringOutput output(text);
    TKsonWriter writer(&output, EKsonFormat::Text);
    google::protobuf::io::ArrayInputStream input(bytes.data(), static_cast<int>(bytes.size()));
    ParseProtobuf(&writer, &input, type, options);
    return text;
}

//! The wire bytes written from text KSON. An error of the writer is thrown as it is, not
//! wrapped by the KSON parser that feeds it.
inline TString KsonToProtobuf(TStringBuf kson, const TProtobufMessageType* type, const TProtobufWriterOptions& options = {})
{
    std::string bytes;
    google::protobuf::io::StringOutputStream output(&bytes);
    auto writer = CreateProtobufWriter(&output, type, options);
    try {
        ParseKsonStringBuffer(kson, EKsonType::Node, writer.get());
    } catch (const TErrorException& ex) {
        const auto& error = ex.Error();
        if (error.GetMessage() == "Error occurred while parsing KSON" && error.InnerErrors().size() == 1) {
            throw TErrorException() <<= error.InnerErrors()[0];
        }
        throw;
    }
    return TString(bytes);
}

//! The error the action throws; a failure of the test when it throws none.
template <class TAction>
TError CatchError(const TAction& action)
{
    try {
        action();
    } catch (const TErrorException& ex) {
        return ex.Error();
    }
    ADD_FAILURE() << "No error thrown";
    return TError();
}

inline TString GetKPath(const TError& error)
{
    return error.Attributes().Get<TString>("kpath", "<none>");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson::NTest
