#include "node_detail.h"

#include "exception_helpers.h"

#include <zr/zr/core/kpath/helpers.h>

#include <library/cpp/zr/string/string_builder.h>

#include <vector>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

TString TNodeBase::GetPath() const
{
    std::vector<TString> tokens;
    IConstNodePtr current(this);
    while (auto parent = current->GetParent()) {
        switch (parent->GetType()) {
            case ENodeType::Map:
                tokens.push_back(NKPath::ToKPathLiteral(parent->AsMap()->GetChildKeyOrThrow(current)));
                break;
            case ENodeType::List:
                tokens.push_back(NKPath::ToKPathLiteral(parent->AsList()->GetChildIndexOrThrow(current)));
                break;
            default:
                ZR_ABORT();
        }
        current = std::move(parent);
    }

    TStringBuilder builder;
    for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
        builder.AppendChar('/');
        builder.AppendString(*it);
    }
    return builder.Flush();
}

void TNodeBase::ThrowInvalidType(ENodeType expectedType) const
{
    ThrowInvalidNodeType(IConstNodePtr(this), expectedType, GetType());
}

#define ZR_DETAIL_DEFINE_DEFAULT_CAST(kind) \
    I##kind##NodePtr TNodeBase::As##kind() \
    { \
        ThrowInvalidType(ENodeType::kind); \
    } \
\
    IConst##kind##NodePtr TNodeBase::As##kind() const \
    { \
        ThrowInvalidType(ENodeType::kind); \
    }

ZR_DETAIL_DEFINE_DEFAULT_CAST(Entity)
ZR_DETAIL_DEFINE_DEFAULT_CAST(Composite)
ZR_DETAIL_DEFINE_DEFAULT_CAST(String)
ZR_DETAIL_DEFINE_DEFAULT_CAST(Int64)
ZR_DETAIL_DEFINE_DEFAULT_CAST(Uint64)
ZR_DETAIL_DEFINE_DEFAULT_CAST(Double)
ZR_DETAIL_DEFINE_DEFAULT_CAST(Boolean)
ZR_DETAIL_DEFINE_DEFAULT_CAST(List)
ZR_DETAIL_DEFINE_DEFAULT_CAST(Map)

#undef ZR_DETAIL_DEFINE_DEFAULT_CAST

////////////////////////////////////////////////////////////////////////////////

TTransactionalNodeFactoryBase::~TTransactionalNodeFactoryBase()
{
    ZR_VERIFY(State_ == EState::Committed || State_ == EState::RolledBack);
}

void TTransactionalNodeFactoryBase::Commit()
{
    ZR_VERIFY(State_ == EState::Active);
    State_ = EState::Committed;
}

void TTransactionalNodeFactoryBase::Rollback()
{
    ZR_VERIFY(State_ == EState::Active);
    State_ = EState::RolledBack;
}

void TTransactionalNodeFactoryBase::RollbackIfNeeded()
{
    if (State_ == EState::Active) {
        Rollback();
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
