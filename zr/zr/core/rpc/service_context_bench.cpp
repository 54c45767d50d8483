// One request's round trip through a request context with a trivial handler: the request
// message is built, a context parses it, the handler sets a small response body and
// replies, and the caller takes the response message from the context's future and parses
// its header. Inline the handler runs on the calling thread; through the dispatcher it
// runs on the heavy pool (as heavy methods reply) and the caller waits for the future.
// With attachments, the handler also compresses two 4 KiB attachments with LZ4 on the
// compression pool.

#include <zr/zr/core/rpc/dispatcher.h>
#include <zr/zr/core/rpc/helpers.h>
#include <zr/zr/core/rpc/message.h>
#include <zr/zr/core/rpc/server_detail.h>

#include <zr/zr/core/actions/callback_via.h>

#include <benchmark/benchmark.h>

namespace {

using namespace NZR;
using namespace NZR::NRpc;

////////////////////////////////////////////////////////////////////////////////

class TTrivialServiceContext
    : public TServiceContextBase
{
public:
    explicit TTrivialServiceContext(TSharedRefArray requestMessage)
        : TServiceContextBase(std::move(requestMessage), NLogging::TLogger(), NLogging::ELogLevel::Debug)
    { }

protected:
    void DoReply() override
    { }

    void LogRequest() override
    { }

    void LogResponse() override
    { }
};

NRpc::NProto::TRequestHeader MakeHeader()
{
    NRpc::NProto::TRequestHeader header;
    header.set_service("Node");
    header.set_method("Get");
    header.set_user("alice");
    return header;
}

void Handle(const IServiceContextPtr& context, const TSharedRef& responseBody, NCompression::ECodec codec)
{
    context->SetResponseBody(responseBody);
    if (codec != NCompression::ECodec::None) {
        context->ResponseAttachments() = CompressAttachments(context->RequestAttachments(), codec);
    }
    context->Reply(TError());
}

void RoundTrip(benchmark::State& state, bool viaDispatcher, NCompression::ECodec codec)
{
    auto header = MakeHeader();
    auto requestBody = TSharedRef::FromString(TString("request body"));
    auto responseBody = TSharedRef::FromString(TString("response body"));
    std::vector<TSharedRef> attachments;
    if (codec != NCompression::ECodec::None) {
        attachments.assign(2, TSharedRef::FromString(TString(4096, 'x')));
    }
    auto invoker = TDispatcher::Get()->GetHeavyInvoker();

    for (auto _ : state) {
        auto request = CreateRequestMessage(header, requestBody, attachments);
        IServiceContextPtr context = New<TTrivialServiceContext>(std::move(request));
        auto future = context->GetAsyncResponseMessage();
        if (viaDispatcher) {
            Bind([context, responseBody, codec] { Handle(context, responseBody, codec); }).Via(invoker).Run();
        } else {
            Handle(context, responseBody, codec);
        }
        auto response = future.Get().ValueOrThrow();
        NRpc::NProto::TResponseHeader responseHeader;
        if (!TryParseResponseHeader(response, &responseHeader) || responseHeader.error().code() != 0) {
            state.SkipWithError("bad response");
            break;
        }
        benchmark::DoNotOptimize(response);
    }
}

void BM_RoundTripInline(benchmark::State& state)
{
    RoundTrip(state, /*viaDispatcher*/ false, NCompression::ECodec::None);
}

void BM_RoundTripViaDispatcher(benchmark::State& state)
{
    RoundTrip(state, /*viaDispatcher*/ true, NCompression::ECodec::None);
}

void BM_RoundTripInlineWithCompressedAttachments(benchmark::State& state)
{
    RoundTrip(state, /*viaDispatcher*/ false, NCompression::ECodec::Lz4);
}

BENCHMARK(BM_RoundTripInline);
BENCHMARK(BM_RoundTripViaDispatcher)->UseRealTime();
BENCHMARK(BM_RoundTripInlineWithCompressedAttachments)->UseRealTime();

////////////////////////////////////////////////////////////////////////////////

} // namespace

BENCHMARK_MAIN();
