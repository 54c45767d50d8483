/*
 * Splits a stream of KSON events between this object's own OnMy* handlers and a set of other
 * consumers. The public On* events go through Route, which is told how the event changes the
 * nesting depth. An empty ForwardingConsumers_ is the idle state, and ForwardingDepth_ counts the
 * collections opened and not yet closed since Forward. Route ends forwarding through
 * FinishForwarding at one of two points: after the event that completes a node, or before a
 * closing event that belongs to the enclosing collection.
 */
#include "forwarding_consumer.h"

#include <library/cpp/zr/misc/assert.h>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

void TForwardingKsonConsumer::Forward(
    std::vector<IKsonConsumer*> consumers,
    std::function<void()> onFinished,
    EKsonType type)
{
    ZR_ASSERT(ForwardingConsumers_.empty());
    ZR_ASSERT(ForwardingDepth_ == 0);
    // Route takes an empty list for the idle state, so forwarding to nobody could not be told from
    // not forwarding.
    ZR_ASSERT(!consumers.empty());
    // The pointers are not owned: the consumers have to stay alive until forwarding ends.
    ForwardingConsumers_ = std::move(consumers);
    OnFinished_ = std::move(onFinished);
    ForwardingType_ = type;
}

void TForwardingKsonConsumer::Forward(
    IKsonConsumer* consumer,
    std::function<void()> onFinished,
    EKsonType type)
{
    // The vector type is spelled out because a bare {consumer} would match the pointer overload
    // better, and this method would call itself without end.
    Forward(std::vector<IKsonConsumer*>{consumer}, std::move(onFinished), type);
}

void TForwardingKsonConsumer::FinishForwarding()
{
    // Cleared before the action runs, so the object is already idle by then and events sent from
    // the action reach the OnMy* handlers.
    ForwardingConsumers_.clear();
    if (OnFinished_) {
        OnFinished_();
        // Reset only after the call, so the function object is not destroyed while it runs. This
        // is also why the action must not call Forward: the new completion action would be dropped
        // here.
        OnFinished_ = nullptr;
    }
}

template <class TForward, class TMine>
void TForwardingKsonConsumer::Route(int depthDelta, bool updateDepth, bool checkFinish, TForward forward, TMine mine)
{
    // A closing event at depth 0 closes a collection opened before Forward. With a map fragment
    // "a={};b=2" the depth goes 0, 1, 0 and stays 0; the outer end of map gives 0 - 1 < 0, so
    // forwarding ends first and the event then goes to the own handler. An idle object also gets
    // here on its own closing events, where FinishForwarding finds nothing to do.
    if (ForwardingDepth_ + depthDelta < 0) {
        FinishForwarding();
    }
    if (ForwardingConsumers_.empty()) {
        // The handler may call Forward. Returning straight after it keeps the event that started
        // forwarding from being sent to the new consumers or counted in the depth.
        mine();
        return;
    }
    for (auto* consumer : ForwardingConsumers_) {
        forward(consumer);
    }
    if (updateDepth) {
        // For the node "<a=1>[2]" the depth goes to 1 and back to 0 for the attributes, then to 1
        // and back to 0 for the list. Only the second return to 0 ends forwarding, since
        // OnEndAttributes passes checkFinish as false.
        ForwardingDepth_ += depthDelta;
        ZR_ASSERT(ForwardingDepth_ >= 0);
        // A scalar at depth 0 is a whole node and ends forwarding here. A fragment may have more
        // items after it, so it waits for the closing event handled at the top.
        if (checkFinish && ForwardingType_ == EKsonType::Node && ForwardingDepth_ == 0) {
            FinishForwarding();
        }
    }
}

void TForwardingKsonConsumer::OnStringScalar(TStringBuf value)
{
    Route(
        0, true, true,
        [&](IKsonConsumer* consumer) { consumer->OnStringScalar(value); },
        [&] { OnMyStringScalar(value); });
}

void TForwardingKsonConsumer::OnInt64Scalar(int64_t value)
{
    Route(
        0, true, true,
        [&](IKsonConsumer* consumer) { consumer->OnInt64Scalar(value); },
        [&] { OnMyInt64Scalar(value); });
}

void TForwardingKsonConsumer::OnUint64Scalar(uint64_t value)
{
    Route(
        0, true, true,
        [&](IKsonConsumer* consumer) { consumer->OnUint64Scalar(value); },
        [&] { OnMyUint64Scalar(value); });
}

void TForwardingKsonConsumer::OnDoubleScalar(double value)
{
    Route(
        0, true, true,
        [&](IKsonConsumer* consumer) { consumer->OnDoubleScalar(value); },
        [&] { OnMyDoubleScalar(value); });
}

void TForwardingKsonConsumer::OnBooleanScalar(bool value)
{
    Route(
        0, true, true,
        [&](IKsonConsumer* consumer) { consumer->OnBooleanScalar(value); },
        [&] { OnMyBooleanScalar(value); });
}

void TForwardingKsonConsumer::OnEntity()
{
    Route(
        0, true, true,
        [&](IKsonConsumer* consumer) { consumer->OnEntity(); },
        [&] { OnMyEntity(); });
}

void TForwardingKsonConsumer::OnBeginList()
{
    Route(
        +1, true, true,
        [&](IKsonConsumer* consumer) { consumer->OnBeginList(); },
        [&] { OnMyBeginList(); });
}

void TForwardingKsonConsumer::OnListItem()
{
    Route(
        0, false, false,
        [&](IKsonConsumer* consumer) { consumer->OnListItem(); },
        [&] { OnMyListItem(); });
}

void TForwardingKsonConsumer::OnEndList()
{
    Route(
        -1, true, true,
        [&](IKsonConsumer* consumer) { consumer->OnEndList(); },
        [&] { OnMyEndList(); });
}

void TForwardingKsonConsumer::OnBeginMap()
{
    Route(
        +1, true, true,
        [&](IKsonConsumer* consumer) { consumer->OnBeginMap(); },
        [&] { OnMyBeginMap(); });
}

void TForwardingKsonConsumer::OnKeyedItem(TStringBuf key)
{
    Route(
        0, false, false,
        [&](IKsonConsumer* consumer) { consumer->OnKeyedItem(key); },
        [&] { OnMyKeyedItem(key); });
}

void TForwardingKsonConsumer::OnEndMap()
{
    Route(
        -1, true, true,
        [&](IKsonConsumer* consumer) { consumer->OnEndMap(); },
        [&] { OnMyEndMap(); });
}

void TForwardingKsonConsumer::OnBeginAttributes()
{
    Route(
        +1, true, true,
        [&](IKsonConsumer* consumer) { consumer->OnBeginAttributes(); },
        [&] { OnMyBeginAttributes(); });
}

void TForwardingKsonConsumer::OnEndAttributes()
{
    // The attributed value follows: closing the attributes never ends forwarding.
    Route(
        -1, true, false,
        [&](IKsonConsumer* consumer) { consumer->OnEndAttributes(); },
        [&] { OnMyEndAttributes(); });
}

void TForwardingKsonConsumer::OnRaw(TStringBuf kson, EKsonType type)
{
    // While forwarding, the bytes are handed on unparsed and count as one value, so at depth 0
    // they complete a node.
    Route(
        0, true, true,
        [&](IKsonConsumer* consumer) { consumer->OnRaw(kson, type); },
        [&] { OnMyRaw(kson, type); });
}

void TForwardingKsonConsumer::OnMyStringScalar(TStringBuf /*value*/)
{
    // The default handlers abort, so a subclass has to override those for each event it can
    // receive while idle.
    ZR_ABORT();
}

void TForwardingKsonConsumer::OnMyInt64Scalar(int64_t /*value*/)
{
    ZR_ABORT();
}

void TForwardingKsonConsumer::OnMyUint64Scalar(uint64_t /*value*/)
{
    ZR_ABORT();
}

void TForwardingKsonConsumer::OnMyDoubleScalar(double /*value*/)
{
    ZR_ABORT();
}

void TForwardingKsonConsumer::OnMyBooleanScalar(bool /*value*/)
{
    ZR_ABORT();
}

void TForwardingKsonConsumer::OnMyEntity()
{
    ZR_ABORT();
}

void TForwardingKsonConsumer::OnMyBeginList()
{
    ZR_ABORT();
}

void TForwardingKsonConsumer::OnMyListItem()
{
    ZR_ABORT();
}

void TForwardingKsonConsumer::OnMyEndList()
{
    ZR_ABORT();
}

void TForwardingKsonConsumer::OnMyBeginMap()
{
    ZR_ABORT();
}

void TForwardingKsonConsumer::OnMyKeyedItem(TStringBuf /*key*/)
{
    ZR_ABORT();
}

void TForwardingKsonConsumer::OnMyEndMap()
{
    ZR_ABORT();
}

void TForwardingKsonConsumer::OnMyBeginAttributes()
{
    ZR_ABORT();
}

void TForwardingKsonConsumer::OnMyEndAttributes()
{
    ZR_ABORT();
}

void TForwardingKsonConsumer::OnMyRaw(TStringBuf kson, EKsonType type)
{
    // The qualified call bypasses virtual dispatch; a plain OnRaw would come back here through
    // Route without end. The parsed events enter the public On* methods again, so forwarding can
    // start and finish in the middle of the raw value.
    TKsonConsumerBase::OnRaw(kson, type);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
