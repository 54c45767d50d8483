#pragma once

// Creator of TCompositeLogBackend ("composite"; key "SubLogger": a list of full
// descriptions, each read by a TLogBackendCreatorUninitialized). Init stops at the
// first sub-description that fails and returns false; the failed child stays. Init
// only appends: a second call adds children after the first ones.

#include "backend_creator.h"

class TCompositeBackendCreator : public TLogBackendCreatorBase
{
public:
    TCompositeBackendCreator();

    bool Init(const IInitContext& ctx) override;

    static TFactory::TRegistrator<TCompositeBackendCreator> Registrar;

    size_t ChildCount() const noexcept
    {
        return Children_.size();
    }

protected:
    void DoToJson(NJson::TJsonValue& value) const override;

private:
    THolder<TLogBackend> DoCreateLogBackend() const override;

    TVector<THolder<ILogBackendCreator>> Children_;
};
