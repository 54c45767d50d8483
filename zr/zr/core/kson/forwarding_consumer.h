#pragma once

// TForwardingKsonConsumer: the base of consumers that handle the outer shape of a value
// themselves and hand whole inner values to other consumers. While idle, every event goes
// to an OnMy* handler; inside one, Forward redirects the following events (one complete
// value, or the rest of the enclosing collection for a fragment type) to the given
// consumers. When that value is complete forwarding ends by itself, the completion action
// runs, and events reach the OnMy* handlers again. One thread at a time.

#include "consumer.h"

#include <functional>
#include <vector>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

class TForwardingKsonConsumer
    : public virtual TKsonConsumerBase
{
public:
    using IKsonConsumer::OnRaw;

    void OnStringScalar(TStringBuf value) final;
    void OnInt64Scalar(int64_t value) final;
    void OnUint64Scalar(uint64_t value) final;
    void OnDoubleScalar(double value) final;
    void OnBooleanScalar(bool value) final;
    void OnEntity() final;
    void OnBeginList() final;
    void OnListItem() final;
    void OnEndList() final;
    void OnBeginMap() final;
    void OnKeyedItem(TStringBuf key) final;
    void OnEndMap() final;
    void OnBeginAttributes() final;
    void OnEndAttributes() final;
    void OnRaw(TStringBuf kson, EKsonType type) final;

protected:
    //! Starts forwarding: the next event is the first one the consumers receive. The
    //! object must be idle and the vector non-empty. The completion action must not call
    //! Forward.
    void Forward(
        std::vector<IKsonConsumer*> consumers,
        std::function<void()> onFinished = nullptr,
        EKsonType type = EKsonType::Node);

    void Forward(
        IKsonConsumer* consumer,
        std::function<void()> onFinished = nullptr,
        EKsonType type = EKsonType::Node);

    virtual void OnMyStringScalar(TStringBuf value);
    virtual void OnMyInt64Scalar(int64_t value);
    virtual void OnMyUint64Scalar(uint64_t value);
    virtual void OnMyDoubleScalar(double value);
    virtual void OnMyBooleanScalar(bool value);
    virtual void OnMyEntity();
    virtual void OnMyBeginList();
    virtual void OnMyListItem();
    virtual void OnMyEndList();
    virtual void OnMyBeginMap();
    virtual void OnMyKeyedItem(TStringBuf key);
    virtual void OnMyEndMap();
    virtual void OnMyBeginAttributes();
    virtual void OnMyEndAttributes();
    //! Parses the bytes and routes the resulting events through this object.
    virtual void OnMyRaw(TStringBuf kson, EKsonType type);

private:
    std::vector<IKsonConsumer*> ForwardingConsumers_;
    int ForwardingDepth_ = 0;
    EKsonType ForwardingType_ = EKsonType::Node;
    std::function<void()> OnFinished_;

    // Routes one event: `depthDelta` is +1 for an opening, -1 for a closing event;
    // `updateDepth` is false for list items and keys.
    template <class TForward, class TMine>
    void Route(int depthDelta, bool updateDepth, bool checkFinish, TForward forward, TMine mine);

    void FinishForwarding();
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
