/*
 * Adds a queue and a worker thread to whatever backend the inner creator makes, sharing one
 * description with it.
 */
#include "thread_creator.h"

#include "thread.h"

TOwningThreadedLogBackendCreator::TOwningThreadedLogBackendCreator(THolder<ILogBackendCreator>&& slave)
    : Slave_(std::move(slave))
{
}

bool TOwningThreadedLogBackendCreator::Init(const IInitContext& ctx)
{
    ctx.GetValue("QueueLen", QueueLen_);
    return Slave_->Init(ctx);
}

void TOwningThreadedLogBackendCreator::ToJson(NJson::TJsonValue& value) const
{
    value["QueueLen"] = NJson::TJsonValue(static_cast<unsigned long>(QueueLen_));
    value["Threaded"] = NJson::TJsonValue(true);
    // Writes into the same value, so the result is one flat map.
    Slave_->ToJson(value);
}

THolder<TLogBackend> TOwningThreadedLogBackendCreator::DoCreateLogBackend() const
{
    // Release hands the slave to the new backend, which owns it from then on.
    return MakeHolder<TOwningThreadedLogBackend>(Slave_->CreateLogBackend().Release(), QueueLen_,
        QueueOverflowCallback_);
}
