/*
 * Builds a composite from nested descriptions: Init makes a child creator for each, and creation
 * and JSON output walk the same children in order.
 */
#include "composite_creator.h"

#include "composite.h"
#include "uninitialized_creator.h"

ILogBackendCreator::TFactory::TRegistrator<TCompositeBackendCreator> TCompositeBackendCreator::Registrar("composite");

TCompositeBackendCreator::TCompositeBackendCreator()
    : TLogBackendCreatorBase("composite")
{
}

bool TCompositeBackendCreator::Init(const IInitContext& ctx)
{
    for (const auto& sub : ctx.GetSubContexts("SubLogger")) {
        Children_.emplace_back(MakeHolder<TLogBackendCreatorUninitialized>());
        if (!Children_.back()->Init(*sub)) {
            return false;
        }
    }
    return true;
}

void TCompositeBackendCreator::DoToJson(NJson::TJsonValue& value) const
{
    for (const auto& child : Children_) {
        // The child fills the appended map in place; without children the key is not written.
        child->ToJson(value["SubLogger"].AppendValue(NJson::TJsonValue(NJson::EJsonValueType::Map)));
    }
}

THolder<TLogBackend> TCompositeBackendCreator::DoCreateLogBackend() const
{
    auto result = MakeHolder<TCompositeLogBackend>();
    for (const auto& child : Children_) {
        // A child that cannot make its backend yields a standard error one, so the others are
        // still added.
        result->AddLogBackend(child->CreateLogBackend());
    }
    return result;
}
