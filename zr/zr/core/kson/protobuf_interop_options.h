#pragma once

// The options of the two directions of the KSON-protobuf conversion (protobuf_interop.h).
// TProtobufParserOptions steers reading protobuf bytes into KSON events;
// TProtobufWriterOptions steers writing protobuf bytes from KSON events, in particular what
// happens to a KSON key that names no field of its message: a resolver answers, for the
// key's KPath, one EUnknownKsonFieldsMode.
//
//   TProtobufWriterOptions options;                 // unknown keys fail
//   options.UnknownKsonFieldModeResolver =
//       TProtobufWriterOptions::CreateConstantUnknownKsonFieldModeResolver(
//           EUnknownKsonFieldsMode::Skip);           // unknown keys are dropped
//
// Plain values: copy them freely; a parser or writer keeps its own copy.

#include <library/cpp/zr/string/enum.h>

#include <util/generic/string.h>

#include <cstdint>
#include <functional>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

//! What the protobuf writer does with the value of a KSON key (or, inside a value kept
//! by Forward, of a nested key or list item) that names no field.
DEFINE_ENUM_WITH_UNDERLYING_TYPE(EUnknownKsonFieldsMode, int32_t,
    ((Skip)(0)) // the key and its whole value are dropped
    ((Fail)(1)) // the conversion fails with "Unknown field %Qv at %v"
    ((Keep)(2)) // the key and its whole value are kept (as binary KSON in field 3005)
    ((Forward)(3)) // like Keep, but every nested key and list item is decided again
);

//! Takes the KPath of a position ("/a/b/c"; the empty text at the root) and answers the
//! mode for it. Must answer one of the four modes.
using TUnknownKsonFieldModeResolver = std::function<EUnknownKsonFieldsMode(const TString&)>;

////////////////////////////////////////////////////////////////////////////////

struct TProtobufParserOptions
{
    //! Skips (reads over) fields whose number the message type does not know, instead of
    //! failing with "Unknown field number %v at %v". Reserved numbers are always skipped.
    bool SkipUnknownFields = false;
    //! Does not check at the end of each message that its required fields were present.
    bool SkipRequiredFields = false;
};

////////////////////////////////////////////////////////////////////////////////

struct TProtobufWriterOptions
{
    //! Must not be empty. Default: Fail for every path.
    TUnknownKsonFieldModeResolver UnknownKsonFieldModeResolver = CreateConstantUnknownKsonFieldModeResolver(EUnknownKsonFieldsMode::Fail);
    //! Does not check at the end of each map that the message's required fields were given.
    bool SkipRequiredFields = false;

    //! A resolver that answers `mode` for every path.
    static TUnknownKsonFieldModeResolver CreateConstantUnknownKsonFieldModeResolver(EUnknownKsonFieldsMode mode);
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
