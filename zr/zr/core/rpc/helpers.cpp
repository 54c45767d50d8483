/*
 * Turns attachments into their compressed or decompressed form, one codec task per attachment. The
 * four public functions only choose a direction and a waiting style; two templates do the work,
 * with the direction fixed at compile time. The synchronous template starts the asynchronous one
 * and waits, so both styles share the codec lookup and the error path.
 */
#include "helpers.h"

#include "dispatcher.h"

#include <zr/zr/core/compression/codec.h>
#include <zr/zr/core/concurrency/scheduler_api.h>
#include <zr/zr/core/misc/error_proto.h>

namespace NZR::NRpc {

using namespace NConcurrency;

////////////////////////////////////////////////////////////////////////////////

namespace {

template <bool Compress>
TFuture<std::vector<TSharedRef>> AsyncTransformAttachments(
    TRange<TSharedRef> attachments,
    NCompression::ECodec codecId)
{
    if (codecId == NCompression::ECodec::None) {
        return MakeFuture(attachments.ToVector());
    }
    // Looked up before any task is queued, so a bad id throws here even for an empty range,
    // instead of failing the future.
    auto* codec = NCompression::GetCodec(codecId);
    auto invoker = TDispatcher::Get()->GetCompressionPoolInvoker();
    return AsyncTransform(
        attachments,
        [codec](const TSharedRef& attachment) {
            // Resolved at compile time: each instantiation contains just one of the two codec
            // calls.
            if constexpr (Compress) {
                return codec->Compress(attachment);
            } else {
                return codec->Decompress(attachment);
            }
        },
        invoker);
}

template <bool Compress>
std::vector<TSharedRef> TransformAttachments(
    TRange<TSharedRef> attachments,
    NCompression::ECodec codecId)
{
    // Answers without creating a future or entering a wait.
    if (codecId == NCompression::ECodec::None) {
        return attachments.ToVector();
    }
    auto future = AsyncTransformAttachments<Compress>(attachments, codecId);
    // Passes the current invoker as the place to resume after the wait. An error from any
    // attachment is thrown here.
    return WaitFor(std::move(future), GetCurrentInvoker()).ValueOrThrow();
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

TFuture<std::vector<TSharedRef>> AsyncCompressAttachments(
    TRange<TSharedRef> attachments,
    NCompression::ECodec codecId)
{
    return AsyncTransformAttachments</*Compress*/ true>(attachments, codecId);
}

TFuture<std::vector<TSharedRef>> AsyncDecompressAttachments(
    TRange<TSharedRef> attachments,
    NCompression::ECodec codecId)
{
    return AsyncTransformAttachments</*Compress*/ false>(attachments, codecId);
}

std::vector<TSharedRef> CompressAttachments(
    TRange<TSharedRef> attachments,
    NCompression::ECodec codecId)
{
    return TransformAttachments</*Compress*/ true>(attachments, codecId);
}

std::vector<TSharedRef> DecompressAttachments(
    TRange<TSharedRef> attachments,
    NCompression::ECodec codecId)
{
    return TransformAttachments</*Compress*/ false>(attachments, codecId);
}

TMutationId GetMutationId(const NProto::TRequestHeader& header)
{
    // An unset mutation_id reads as the default protobuf message, whose zero halves give the null
    // id. The halves keep their order: first=1, second=2 gives Parts64 {1, 2}.
    const auto& protoId = header.mutation_id();
    return TGuid(static_cast<uint64_t>(protoId.first()), static_cast<uint64_t>(protoId.second()));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NRpc
