#pragma once

// Attachment compression and small helpers over RPC headers.
//
// The asynchronous forms hand each attachment to the codec as a task of its own on the
// dispatcher's compression pool and return one future of all results, in input order;
// the first failure decides and cancels the rest. With ECodec::None they return the
// input references at once, without a task. An unsupported codec id throws from the call
// itself. The synchronous forms wait for that future.

#include "public.h"

#include <zr/zr/core/actions/callback.h>
#include <zr/zr/core/actions/callback_via.h>
#include <zr/zr/core/actions/future.h>
#include <zr/zr/core/actions/invoker.h>
#include <zr/zr/core/compression/public.h>

#include <zr/zr_proto/zr/core/rpc/proto/rpc.pb.h>

#include <library/cpp/zr/memory/range.h>
#include <library/cpp/zr/memory/ref.h>

#include <type_traits>
#include <vector>

namespace NZR::NRpc {

////////////////////////////////////////////////////////////////////////////////

//! Runs `transform` on every element as a separate task of `invoker`; the elements are
//! held by reference counts, not by the range, so the caller may drop them at once.
template <class T, class F>
TFuture<std::vector<std::invoke_result_t<const F&, const T&>>> AsyncTransform(
    TRange<T> input,
    const F& transform,
    const IInvokerPtr& invoker)
{
    using R = std::invoke_result_t<const F&, const T&>;
    std::vector<TFuture<R>> futures;
    futures.reserve(input.Size());
    for (const auto& element : input) {
        futures.push_back(Bind(transform, element).AsyncVia(invoker).Run());
    }
    return AllSucceeded(std::move(futures), TFutureCombinerOptions{
                                                .CancelInputsOnCancel = true,
                                                .CancelInputsOnFailure = true,
                                            });
}

TFuture<std::vector<TSharedRef>> AsyncCompressAttachments(
    TRange<TSharedRef> attachments,
    NCompression::ECodec codecId);

TFuture<std::vector<TSharedRef>> AsyncDecompressAttachments(
    TRange<TSharedRef> attachments,
    NCompression::ECodec codecId);

std::vector<TSharedRef> CompressAttachments(
    TRange<TSharedRef> attachments,
    NCompression::ECodec codecId);

std::vector<TSharedRef> DecompressAttachments(
    TRange<TSharedRef> attachments,
    NCompression::ECodec codecId);

//! The header's mutation id; the null id when the header has none.
TMutationId GetMutationId(const NProto::TRequestHeader& header);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NRpc
