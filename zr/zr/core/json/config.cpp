/*
 * Binds the format options to their keys and defaults in the constructor, and adds a cross-field
 * check that runs after loading.
 */
#include "config.h"

#include <zr/zr/core/misc/error.h>

namespace NZR::NJson {

////////////////////////////////////////////////////////////////////////////////

TJsonFormatConfig::TJsonFormatConfig()
{
    RegisterParameter("format", Format).Default(EJsonFormat::Text);
    RegisterParameter("attributes_mode", AttributesMode).Default(EJsonAttributesMode::OnDemand);
    RegisterParameter("plain", Plain).Default(false);
    RegisterParameter("encode_utf8", EncodeUtf8).Default(true);
    // Default() without a value leaves the optional unset.
    RegisterParameter("string_length_limit", StringLengthLimit).Default();
    RegisterParameter("stringify", Stringify).Default(false);
    RegisterParameter("annotate_with_types", AnnotateWithTypes).Default(false);
    RegisterParameter("support_infinity", SupportInfinity).Default(false);
    RegisterParameter("stringify_nan_and_infinity", StringifyNanAndInfinity).Default(false);
    RegisterParameter("buffer_size", BufferSize).Default(16384);
    RegisterParameter("skip_null_values", SkipNullValues).Default(false);

    // Set directly because it has no key. The product, 268,435,456, is computed as int; 2048 *
    // 1024 * 1024 would overflow.
    MemoryLimit = 256 * 1024 * 1024;

    // Deferred because the loaded values are not known yet in the constructor. The defaults, both
    // false, pass.
    RegisterPostprocessor([this] {
        if (SupportInfinity && StringifyNanAndInfinity) {
            THROW_ERROR_EXCEPTION("\"support_infinity\" and \"stringify_nan_and_infinity\" cannot be specified simultaneously");
        }
    });
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NJson
