#include "client_impl.h"

#include <library/cpp/logger/global.h>
#include <library/cpp/threading/future/wait/wait.h>

#include <util/string/cast.h>
#include <util/system/env.h>
#include <util/system/guard.h>
#include <util/system/kassert.h>

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include <pthread.h>
#include <strings.h>

// gRPC's own fork handlers: exported by the library, absent from its public headers.
// They switch gRPC's timer and executor threads off before a fork and on again after
// it (the library in use does not install them itself).
void grpc_prefork();
void grpc_postfork_parent();
void grpc_postfork_child();

namespace NMeldrin {
const TDuration TClientParameters::DefaultGrpcSendDelay = TDuration::MilliSeconds(10);

TClientParameters::TClientParameters(const TString& uri)
    : Uri(uri)
    , Log(TLoggerOperator<TGlobalLog>::Log())
{
}

TClientParameters& TClientParameters::SetSharedSecretKey(const TString& key)
{
    SharedSecretKey = key;
    return *this;
}

TClientParameters& TClientParameters::SetMaxInflightBytes(size_t bytes)
{
    MaxInflightBytes = bytes;
    return *this;
}

TClientParameters& TClientParameters::SetLog(const TLog& log)
{
    Log = log;
    return *this;
}

TClientParameters& TClientParameters::SetGrpcReconnectDelay(TDuration delay)
{
    GrpcReconnectDelay = delay;
    return *this;
}

TClientParameters& TClientParameters::SetEnableForkSupport(bool enable)
{
    EnableForkSupport = enable;
    return *this;
}

TClientParameters& TClientParameters::SetGrpcMaxMessageSize(size_t bytes)
{
    GrpcMaxMessageSize = bytes;
    return *this;
}

TSessionParameters& TSessionParameters::SetSessionId(const TString& id)
{
    SessionId = id;
    return *this;
}

TSessionParameters& TSessionParameters::SetMeta(const THashMap<TString, TString>& meta)
{
    Meta = meta;
    return *this;
}

size_t SizeOf(const TClientMessage& message) noexcept
{
    size_t size = message.Payload.size() + 8;
    if (message.Meta.Defined()) {
        for (const auto& [key, value] : *message.Meta) {
            size += key.size() + value.size();
        }
    }
    return size;
}

void IClientSession::Close(TInstant deadline)
{
    CloseAsync(deadline).Wait();
}

void IClientSession::Close(TDuration timeout)
{
    Close(TInstant::Now() + timeout);
}

void IClient::StartTracing(ELogPriority)
{
}

void IClient::FinishTracing()
{
}

TIntrusivePtr<IClient> MakeClient(const TClientParameters& parameters)
{
    // Before any other call into gRPC: its first call fixes fork support for the process.
    NPrivate::StartGrpc(parameters.EnableForkSupport);
    if (!grpc_is_initialized()) {
        EnsureGrpcConfigured();
    }
    std::shared_ptr<NPrivate::TForkProtector> protector;
    if (parameters.EnableForkSupport) {
        protector = NPrivate::TForkProtector::Get(true);
    }
    return TIntrusivePtr<IClient>(new NPrivate::TClient(parameters, std::move(protector)));
}

namespace NPrivate {
namespace {
constexpr TStringBuf TlsPrefix = "tls:";

bool AsciiEqualsIgnoreCase(TStringBuf a, TStringBuf b) noexcept
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool IsLoopbackHost(TStringBuf host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (AsciiEqualsIgnoreCase(host, "localhost") || host == "::1" || host == "0:0:0:0:0:0:0:1") {
        return true;
    }
    // 127.0.0.0/8, dotted quad.
    if (!host.starts_with("127.")) {
        return false;
    }
    int parts = 0;
    for (TStringBuf rest = host; !rest.empty(); ++parts) {
        const size_t dot = rest.find('.');
        const TStringBuf part = rest.substr(0, dot);
        uint32_t value = 0;
        if (part.empty() || part.size() > 3 || !TryFromString<uint32_t>(part, value) || value > 255) {
            return false;
        }
        rest = dot == TStringBuf::npos ? TStringBuf() : rest.substr(dot + 1);
    }
    return parts == 4;
}

// "host", "host:port", "[v6]", "[v6]:port".
TStringBuf HostOf(TStringBuf address)
{
    if (address.starts_with('[')) {
        const size_t end = address.find(']');
        return end == TStringBuf::npos ? address : address.substr(0, end + 1);
    }
    const size_t colon = address.find(':');
    if (colon != TStringBuf::npos && address.find(':', colon + 1) == TStringBuf::npos) {
        return address.substr(0, colon);
    }
    return address;
}
}

TString GrpcTarget(const TString& uri, bool* tls)
{
    const bool hasPrefix = TStringBuf(uri).starts_with(TlsPrefix);
    if (tls) {
        *tls = hasPrefix;
    }
    return hasPrefix ? uri.substr(TlsPrefix.size()) : uri;
}

bool IsLocalAddress(const TString& uri)
{
    TStringBuf target = uri;
    if (target.starts_with("unix:") || target.starts_with("unix-abstract:")) {
        return true;
    }
    if (target.starts_with("ipv4:") || target.starts_with("ipv6:")) {
        // A list of addresses: every one must be local.
        target = target.substr(5);
        if (target.empty()) {
            return false;
        }
        while (!target.empty()) {
            const size_t comma = target.find(',');
            if (!IsLoopbackHost(HostOf(target.substr(0, comma)))) {
                return false;
            }
            target = comma == TStringBuf::npos ? TStringBuf() : target.substr(comma + 1);
        }
        return true;
    }
    if (target.starts_with("dns:")) {
        target = target.substr(4);
        if (target.starts_with("//")) {
            // dns://authority/host:port: the authority names the resolver, not the host.
            const size_t slash = target.find('/', 2);
            if (slash == TStringBuf::npos) {
                return false;
            }
            target = target.substr(slash + 1);
        }
    }
    return !target.empty() && IsLoopbackHost(HostOf(target));
}

namespace {
std::once_flag GrpcStarted;
bool GrpcForkSupport = false;

bool IsTrueSetting(const TString& value) noexcept
{
    return AsciiEqualsIgnoreCase(value, "true") || AsciiEqualsIgnoreCase(value, "yes") || value == "1";
}
}

bool StartGrpc(bool forkSupport)
{
    // gRPC reads GRPC_ENABLE_FORK_SUPPORT once per process, at its first call (even
    // grpc_is_initialized). Fork support is on when the variable was on before that
    // call: set by the user beforehand, or here, before this library's first call and
    // while nobody else has started gRPC.
    std::call_once(GrpcStarted, [forkSupport] {
        const bool setBefore = IsTrueSetting(GetEnv("GRPC_ENABLE_FORK_SUPPORT", ""));
        if (forkSupport) {
            SetEnv("GRPC_ENABLE_FORK_SUPPORT", "true");
            // The epoll1 poller of the gRPC in use can lose readiness events in a
            // forked child (a stream there then never reads again); the poll
            // strategy, which gRPC's fork handlers also support, does not.
            if (GetEnv("GRPC_POLL_STRATEGY", "").empty()) {
                SetEnv("GRPC_POLL_STRATEGY", "poll");
            }
        }
        const bool startedElsewhere = grpc_is_initialized();
        GrpcForkSupport = setBefore || (forkSupport && !startedElsewhere);
    });
    return GrpcForkSupport;
}

std::shared_ptr<grpc::Channel> CreateChannel(const TString& uri)
{
    bool tls = false;
    const TString target = GrpcTarget(uri, &tls);
    grpc::ChannelArguments args;
    args.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
    args.SetMaxReceiveMessageSize(INT_MAX);
    args.SetInt("grpc.keepalive_time_ms", 60000);
    args.SetInt("grpc.keepalive_timeout_ms", 5000);
    args.SetInt("grpc.initial_reconnect_backoff_ms", 100);
    args.SetInt("grpc.max_reconnect_backoff_ms", 200);
    args.SetInt("grpc.http2.max_pings_without_data", 0);
    args.SetInt("grpc.keepalive_permit_without_calls", 1);
    args.SetInt("grpc.http2.min_time_between_pings_ms", 5000);
    args.SetInt("grpc.http2.min_ping_interval_without_data_ms", 5000);
    args.SetInt("grpc.experimental.tcp_read_chunk_size", 1048576);
    auto credentials = tls ? grpc::SslCredentials(grpc::SslCredentialsOptions()) : grpc::InsecureChannelCredentials();
    return grpc::CreateCustomChannel(target, credentials, args);
}

void AddMeta(NMeldrinProto::Request_Initialize& request, const TString& name, const TString& value)
{
    auto* item = request.add_meta();
    item->set_name(name.data(), name.size());
    item->set_value(value.data(), value.size());
}

std::weak_ptr<TForkProtector> TForkProtector::Instance;
TMutex TForkProtector::InstanceLock;
bool TForkProtector::SubscribedToForks = false;
std::shared_ptr<TForkProtector> TForkProtector::Forking;

TForkProtector::TForkProtector(bool enabled)
    : Enabled(enabled)
{
}

TForkProtector::~TForkProtector() = default;

std::shared_ptr<TForkProtector> TForkProtector::Get(bool create)
{
    TGuard<TMutex> guard(InstanceLock);
    std::shared_ptr<TForkProtector> protector = Instance.lock();
    if (!protector && create) {
        SetEnv("GRPC_ENABLE_FORK_SUPPORT", "true");
        protector = std::make_shared<TForkProtector>(StartGrpc(true));
        if (protector->Enabled) {
            if (!SubscribedToForks) {
                SubscribedToForks = true;
                pthread_atfork(&TForkProtector::PreFork, &TForkProtector::PostForkParent,
                    &TForkProtector::PostForkChild);
            }
        } else {
            TLog log("cerr", TLOG_RESOURCES);
            TLogger logger(log);
            TScopeLogger scope = logger.Child("md client");
            MD_LOG(scope, TLOG_WARNING, "%s",
                "Grpc is already initialized, can't enable fork support. If forks are possible, please set "
                "environment variable GRPC_ENABLE_FORK_SUPPORT to 'true'. If not, you can suppress this warning by "
                "setting EnableForkSupport to false when creating the md client.");
        }
        Instance = protector;
    }
    return protector;
}

void TForkProtector::Register(TClient& client)
{
    if (!Enabled) {
        return;
    }
    K_VERIFY(grpc_is_initialized());
    TGuard<TAdaptiveLock> guard(Lock);
    Clients.push_back(&client);
}

void TForkProtector::Unregister(TClient& client)
{
    if (!Enabled) {
        return;
    }
    TGuard<TAdaptiveLock> guard(Lock);
    auto it = std::find(Clients.begin(), Clients.end(), &client);
    K_VERIFY(it != Clients.end());
    Clients.erase(it);
}

void TForkProtector::PreFork()
{
    std::shared_ptr<TForkProtector> protector = Get(false);
    if (!protector) {
        return;
    }
    protector->Lock.Acquire();
    for (TClient* client : protector->Clients) {
        client->PreFork();
    }
    if (protector->Enabled) {
        grpc_prefork();
    }
    Forking = std::move(protector);
}

void TForkProtector::PostForkParent()
{
    std::shared_ptr<TForkProtector> protector = std::move(Forking);
    if (!protector) {
        return;
    }
    if (protector->Enabled) {
        grpc_postfork_parent();
    }
    for (TClient* client : protector->Clients) {
        client->PostForkParent();
    }
    protector->Lock.Release();
}

void TForkProtector::PostForkChild()
{
    std::shared_ptr<TForkProtector> protector = std::move(Forking);
    if (!protector) {
        return;
    }
    if (protector->Enabled) {
        grpc_postfork_child();
    }
    for (TClient* client : protector->Clients) {
        client->PostForkChild();
    }
    protector->Lock.Release();
}

std::atomic<size_t> TClient::Id = 0;

TClient::TClient(const TClientParameters& parameters, std::shared_ptr<TForkProtector> forkProtector)
    : Parameters(parameters)
    , ForkProtector(std::move(forkProtector))
    , Counters(Parameters.Counters ? Parameters.Counters : MakeIntrusive<TClientCounters>())
    , Log(Parameters.Log)
    , MainLogger(Log, Parameters.LogRateLimitBytes.Defined() ? TMaybe<uint64_t>(*Parameters.LogRateLimitBytes) : TMaybe<uint64_t>())
    , Logger(MainLogger.Child(Sprintf("md_%lu", Id.fetch_add(1))))
    , SendSharedSecret(IsLocalAddress(Parameters.Uri) || TStringBuf(Parameters.Uri).starts_with(TlsPrefix))
{
    MainLogger.SetDroppedBytesCounter(&Counters->ClientLogDroppedBytes);
    if (ForkProtector) {
        ForkProtector->Register(*this);
    }
    EnsureStarted();
    MD_LOG(Logger, TLOG_INFO, "created, uri [%s]", Parameters.Uri.c_str());
    if (Parameters.SharedSecretKey.Defined() && !SendSharedSecret) {
        MD_LOG(Logger, TLOG_WARNING,
            "the shared secret key is not sent to [%s]: neither a local address nor asking for TLS",
            Parameters.Uri.c_str());
    }
}

TClient::~TClient()
{
    Lock.Acquire();
    K_VERIFY(ActiveSessions.empty(), " active sessions found");
    StopNoLock();
    Destroyed = true;
    Lock.Release();
    if (ForkProtector) {
        ForkProtector->Unregister(*this);
    }
    MD_LOG(Logger, TLOG_INFO, "destroyed, uri [%s]", Parameters.Uri.c_str());
}

TIntrusivePtr<IClientSession> TClient::CreateSession(const TSessionParameters& parameters)
{
    return TIntrusivePtr<IClientSession>(new TClientSession(TIntrusivePtr<TClient>(this), parameters));
}

void TClient::StartTracing(ELogPriority priority)
{
    MainLogger.StartTracing(priority);
    StartGrpcTracing();
    MD_LOG(Logger, TLOG_INFO, "tracing started");
}

void TClient::FinishTracing()
{
    FinishGrpcTracing();
    MainLogger.FinishTracing();
    MD_LOG(Logger, TLOG_INFO, "tracing finished");
}

void TClient::EnsureStarted()
{
    TGuard<TAdaptiveLock> guard(Lock);
    StartNoLock();
}

bool TClient::TryEnsureStarted()
{
    if (!Lock.TryAcquire()) {
        return false;
    }
    try {
        StartNoLock();
    } catch (...) {
        Lock.Release();
        throw;
    }
    Lock.Release();
    return true;
}

void TClient::StartNoLock()
{
    if (Started) {
        return;
    }
    Channel = CreateChannel(Parameters.Uri);
    Stub = NMeldrinProto::MeldrinService::NewStub(Channel);
    ActiveCompletionQueue = MakeHolder<TGrpcCompletionQueueHost>();
    ActiveCompletionQueue->Start();
    Started = true;
}

void TClient::StopNoLock()
{
    if (!Started) {
        return;
    }
    MD_LOG(Logger, TLOG_INFO, "stopping");
    ActiveCompletionQueue->Stop();
    ActiveCompletionQueue.Reset();
    Stub.reset();
    Channel.reset();
    MD_LOG(Logger, TLOG_INFO, "stopped");
    Started = false;
}

void TClient::RegisterSession(TClientSession* session)
{
    TGuard<TAdaptiveLock> guard(Lock);
    ActiveSessions.push_back(session);
}

void TClient::UnregisterSession(TClientSession* session)
{
    TGuard<TAdaptiveLock> guard(Lock);
    auto it = std::find(ActiveSessions.begin(), ActiveSessions.end(), session);
    K_VERIFY(it != ActiveSessions.end());
    ActiveSessions.erase(it);
}

TScopeLogger TClient::CreateSessionLogger()
{
    return Logger.Child(ToString(SessionLogLabel.fetch_add(1)));
}

void TClient::PreFork()
{
    MD_LOG(Logger, TLOG_INFO, "pre fork started");
    Lock.Acquire();
    TVector<NThreading::TFuture<void>> futures;
    futures.reserve(ActiveSessions.size());
    for (TClientSession* session : ActiveSessions) {
        futures.push_back(session->PreFork());
    }
    MD_LOG(Logger, TLOG_INFO, "waiting for sessions");
    NThreading::WaitAll(futures).Wait();
    StopNoLock();
    // gRPC's executor threads are switched off by its own fork handler, which the fork
    // protector runs once all clients have stopped.
    MD_LOG(Logger, TLOG_INFO, "shutdown grpc executor");
    MD_LOG(Logger, TLOG_INFO, "pre fork finished");
}

void TClient::PostForkParent()
{
    MD_LOG(Logger, TLOG_INFO, "post fork parent started");
    if (!Destroyed) {
        StartNoLock();
    }
    // The sessions restart under the client's Lock, which keeps a session that is being
    // destroyed registered (and alive) until its hook has run.
    for (TClientSession* session : ActiveSessions) {
        session->PostForkParent();
    }
    Lock.Release();
    MD_LOG(Logger, TLOG_INFO, "post fork parent finished");
}

void TClient::PostForkChild()
{
    MD_LOG(Logger, TLOG_INFO, "post fork child started");
    for (TClientSession* session : ActiveSessions) {
        session->PostForkChild();
    }
    Lock.Release();
    MD_LOG(Logger, TLOG_INFO, "post fork child finished");
}
}
}
