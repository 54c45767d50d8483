#include "request_weighing.h"

namespace NMeldrin::NPrivate {
TMessageMetaItem::TMessageMetaItem(const TMaybe<NPW::TFieldLink>& link)
    : NPW::TLengthDelimited(link)
    , Key(NPW::TFieldLink(this))
    , Value(this, 1)
    , SkipStart(NPW::TFieldLink(this))
    , SkipLength(NPW::TFieldLink(this))
{
}

TDataBatch::TDataBatch(NPW::TLengthDelimited* parent)
    : NPW::TLengthDelimited(NPW::TFieldLink(parent))
    , SeqNo(NPW::TFieldLink(this))
    , Timestamp(NPW::TFieldLink(this))
    , Payload(this, 2)
    , Meta(this, 2)
{
}

TRequest::TRequest()
    : NPW::TLengthDelimited(Nothing())
    , DataBatch(this)
{
}
}
