/*
 * Fails each request for a JSON log consumer by throwing, so the caller gets an exception rather
 * than a null pointer, whatever the arguments.
 */
#include "formatter.h"

#include <zr/zr/core/misc/error.h>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

std::unique_ptr<NKson::IFlushableKsonConsumer> CreateJsonLogConsumer(
    IOutputStream* /*stream*/,
    const NJson::TJsonFormatConfigPtr& /*config*/)
{
    THROW_ERROR_EXCEPTION("JSON log records cannot be written: this build has no JSON writer");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
