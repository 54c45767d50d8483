#pragma once

// The receivers of JSON tokens on their way to KSON events. TJsonCallbacks is what the
// tokenizer calls, one operation per JSON token; its two implementations are:
//   - TJsonCallbacksForwardingImpl ("plain" mode): every token goes on at once as the
//     matching KSON event;
//   - TJsonCallbacksBuildingNodesImpl (default): every top-level value is first built as a
//     node tree, charged against a memory limit, then emitted with the special keys
//     "$value", "$attributes" and "$type" decoded and "$"-escaped keys unescaped.
// A top-level value of a list fragment becomes one list item. One thread at a time.

#include "config.h"

#include <zr/zr/core/ktree/tree_builder.h>
#include <zr/zr/core/misc/utf8_transcoder.h>

#include <library/cpp/zr/kson/consumer.h>
#include <library/cpp/zr/small_containers/compact_vector.h>

#include <cstdint>
#include <memory>

namespace NZR::NJson {

////////////////////////////////////////////////////////////////////////////////

class TJsonCallbacks
{
public:
    virtual void OnStringScalar(TStringBuf value) = 0;
    virtual void OnInt64Scalar(int64_t value) = 0;
    virtual void OnUint64Scalar(uint64_t value) = 0;
    virtual void OnDoubleScalar(double value) = 0;
    virtual void OnBooleanScalar(bool value) = 0;
    virtual void OnEntity() = 0;
    virtual void OnBeginList() = 0;
    virtual void OnEndList() = 0;
    virtual void OnBeginMap() = 0;
    virtual void OnKeyedItem(TStringBuf key) = 0;
    virtual void OnEndMap() = 0;

    virtual ~TJsonCallbacks() = default;
};

//! The kind of an open JSON container.
DEFINE_ENUM(EJsonCallbacksNodeType,
    ((List)(0))((Map)(1)));

////////////////////////////////////////////////////////////////////////////////

class TJsonCallbacksForwardingImpl
    : public TJsonCallbacks
{
public:
    TJsonCallbacksForwardingImpl(NKson::IKsonConsumer* consumer, NKson::EKsonType type, const TUtf8Transcoder& transcoder);

    void OnStringScalar(TStringBuf value) override;
    void OnInt64Scalar(int64_t value) override;
    void OnUint64Scalar(uint64_t value) override;
    void OnDoubleScalar(double value) override;
    void OnBooleanScalar(bool value) override;
    void OnEntity() override;
    void OnBeginList() override;
    void OnEndList() override;
    void OnBeginMap() override;
    void OnKeyedItem(TStringBuf key) override;
    void OnEndMap() override;

private:
    NKson::IKsonConsumer* const Consumer_;
    const NKson::EKsonType Type_;
    TUtf8Transcoder Transcoder_;
    TCompactVector<EJsonCallbacksNodeType, 4> Stack_;

    void OnItemStarted();
    void OnItemFinished();
};

////////////////////////////////////////////////////////////////////////////////

class TJsonCallbacksBuildingNodesImpl
    : public TJsonCallbacks
{
public:
    TJsonCallbacksBuildingNodesImpl(
        NKson::IKsonConsumer* consumer,
        NKson::EKsonType type,
        const TUtf8Transcoder& transcoder,
        int64_t memoryLimit,
        EJsonAttributesMode attributesMode);

    void OnStringScalar(TStringBuf value) override;
    void OnInt64Scalar(int64_t value) override;
    void OnUint64Scalar(uint64_t value) override;
    void OnDoubleScalar(double value) override;
    void OnBooleanScalar(bool value) override;
    void OnEntity() override;
    void OnBeginList() override;
    void OnEndList() override;
    void OnBeginMap() override;
    void OnKeyedItem(TStringBuf key) override;
    void OnEndMap() override;

private:
    NKson::IKsonConsumer* const Consumer_;
    const NKson::EKsonType Type_;
    TUtf8Transcoder Transcoder_;
    // Bytes charged to the current top-level value.
    int64_t ConsumedMemory_ = 0;
    const int64_t MemoryLimit_;
    const EJsonAttributesMode AttributesMode_;
    TCompactVector<EJsonCallbacksNodeType, 4> Stack_;
    const std::unique_ptr<NKTree::ITreeBuilder> TreeBuilder_;

    void AccountMemory(int64_t size);
    void OnItemStarted();
    void OnItemFinished();

    void ConsumeNode(const NKTree::INodePtr& node);
    void ConsumeMapFragment(const NKTree::IMapNodePtr& map);
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NJson
