/*
 * Hands Init on to the slave and wraps the backend the slave makes in a filter; the level comes
 * from the constructor and is not read from the description here.
 */
#include "filter_creator.h"

#include "filter.h"

TFilteredBackendCreator::TFilteredBackendCreator(THolder<ILogBackendCreator> slave, ELogPriority level)
    : Slave_(std::move(slave))
    , Level_(level)
{
}

bool TFilteredBackendCreator::Init(const IInitContext& ctx)
{
    return Slave_->Init(ctx);
}

void TFilteredBackendCreator::ToJson(NJson::TJsonValue& value) const
{
    value["LogLevel"] = NJson::TJsonValue(ToString(Level_));
    Slave_->ToJson(value);
}

THolder<TLogBackend> TFilteredBackendCreator::DoCreateLogBackend() const
{
    return MakeHolder<TFilteredLogBackend>(Slave_->CreateLogBackend(), Level_);
}
