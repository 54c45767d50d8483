/*
 * Implements the logger handle, the message builder and the steps between a log statement and its
 * manager. A statement passes the level check, builds its text in a slice of the thread's current
 * chunk, and hands an event holding that slice to the manager. Categories and anchors cache what
 * the manager decided, and a version mismatch tells when to ask again. The chunk cache is per
 * thread, and builders still work after it is gone.
 */
#include "logger.h"

#include <bit>
#include <cstring>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

char FormatLevel(ELogLevel level) noexcept
{
    // The terminating zero is not a code, hence the minus one below: valid indexes are 0 to 8, and
    // 3 gives 'I'.
    static constexpr char Letters[] = "?TDIWEAF?";
    auto index = static_cast<int>(level);
    if (index < 0 || index >= static_cast<int>(sizeof(Letters) - 1)) {
        return '?';
    }
    return Letters[index];
}

////////////////////////////////////////////////////////////////////////////////

TLogger::TLogger(ILogManager* logManager, TStringBuf categoryName)
    : LogManager_(logManager)
    , Category_(logManager ? logManager->GetCategory(categoryName) : nullptr)
    , MinLevel_(ELogLevel::Trace)
{ }

TLogger TLogger::WithTag(TString tag) const
{
    // The copy keeps the manager, category and minimum level; a tag set earlier is replaced, not
    // extended.
    auto result = *this;
    result.Tag_ = std::move(tag);
    return result;
}

bool TLogger::IsLevelEnabledHeavy(ELogLevel level) const
{
    ZR_ASSERT(Category_);
    // A version mismatch means the configuration changed since the threshold was computed, so it
    // is refreshed before being read below. The logger keeps a const pointer, while the manager
    // has to write to the category.
    if (Category_->CurrentVersion.load() != Category_->ManagerVersion->load(std::memory_order_relaxed)) {
        LogManager_->UpdateCategory(const_cast<TLoggingCategory*>(Category_));
    }
    return level >= Category_->MinPlainTextLevel.load();
}

bool TLogger::IsAnchorUpToDate(const TLoggingAnchor& anchor) const
{
    // Without a category there may be no manager to call. Reporting the anchor as current keeps
    // the statement macro from registering it.
    if (!Category_) {
        return true;
    }
    return anchor.CurrentVersion.load() == Category_->ManagerVersion->load(std::memory_order_relaxed);
}

void TLogger::RegisterStaticAnchor(TLoggingAnchor* anchor, ::TSourceLocation sourceLocation, TStringBuf message) const
{
    LogManager_->RegisterStaticAnchor(anchor, sourceLocation, message);
}

void TLogger::UpdateAnchor(TLoggingAnchor* anchor) const
{
    LogManager_->UpdateAnchor(anchor);
}

void TLogger::Write(TLogEvent&& event) const
{
    LogManager_->Enqueue(std::move(event));
}

////////////////////////////////////////////////////////////////////////////////

thread_local TMessageStringBuilder::TPerThreadCache* TMessageStringBuilder::Cache_ = nullptr;
// Kept outside the cache object so that it can still be read after the cache has been destroyed at
// thread exit.
thread_local bool TMessageStringBuilder::CacheDestroyed_ = false;

TMessageStringBuilder::~TMessageStringBuilder() = default;

TSharedRef TMessageStringBuilder::Flush()
{
    auto length = GetLength();
    if (length == 0) {
        return TSharedRef();
    }
    // The result shares the chunk's holder, so the text outlives this builder without being
    // copied.
    return TSharedRef(TRef(Begin_, length), Buffer_.GetHolder());
}

void TMessageStringBuilder::DisablePerThreadCache()
{
    // Both writes matter: the first closes the fast path in GetCache, the second stops it from
    // reaching for the cache object again.
    Cache_ = nullptr;
    CacheDestroyed_ = true;
}

void TMessageStringBuilder::DoReset()
{
    Buffer_.Reset();
}

// Sizes round up to a power of two: 300 becomes 512. A request for 100000 becomes 131072, which
// exceeds ChunkSize, so a new chunk would get that larger size.
void TMessageStringBuilder::DoPreallocate(size_t size)
{
    auto oldLength = GetLength();
    auto oldCapacity = static_cast<size_t>(End_ - Begin_);
    size = std::bit_ceil(size);
    auto newChunkSize = std::max(ChunkSize, size);

    // The old slice stays alive until the text is copied.
    auto oldBuffer = std::move(Buffer_);
    char* oldBegin = Begin_;

    auto makeSlice = [](const TSharedMutableRef& chunk, size_t from, size_t to) {
        return TSharedMutableRef(TMutableRef(chunk.Begin() + from, to - from), chunk.GetHolder());
    };

    size_t capacity;
    if (auto* cache = GetCache()) {
        auto& chunk = cache->Chunk;
        // Unsigned arithmetic: the rounded size must not be below the old capacity.
        auto growth = size - oldCapacity;
        // Holds when this builder owns the last slice handed out and the chunk has room. With a
        // slice at 256 to 512 growing to 512 bytes, growth is 256, the slice becomes 256 to 768,
        // and Begin_ stays put, so nothing is copied.
        if (End_ == chunk.Begin() + cache->ChunkOffset && cache->ChunkOffset + growth <= chunk.Size()) {
            // The newest slice of the chunk grows in place.
            Buffer_ = makeSlice(chunk, cache->ChunkOffset - oldCapacity, cache->ChunkOffset + growth);
            cache->ChunkOffset += growth;
            End_ = Begin_ + size;
            return;
        }
        // The unused tail of the old chunk is given up. Replacing it drops just the cache's
        // reference; slices held by messages keep the old memory alive.
        if (cache->ChunkOffset + size > chunk.Size()) {
            chunk = TSharedMutableRef::Allocate<TMessageBufferTag>(newChunkSize, /*initializeStorage*/ false);
            cache->ChunkOffset = 0;
        }
        Buffer_ = makeSlice(chunk, cache->ChunkOffset, cache->ChunkOffset + size);
        cache->ChunkOffset += size;
        capacity = size;
    } else {
        Buffer_ = TSharedMutableRef::Allocate<TMessageBufferTag>(newChunkSize, /*initializeStorage*/ false);
        // Nobody else shares this block, so the builder may use all of it, not just the rounded
        // size.
        capacity = newChunkSize;
    }

    if (oldLength > 0) {
        ::memcpy(Buffer_.Begin(), oldBegin, oldLength);
    }
    Begin_ = Buffer_.Begin();
    End_ = Begin_ + capacity;
}

TMessageStringBuilder::TPerThreadCache::~TPerThreadCache()
{
    // Runs at thread exit; messages built later, for instance by other thread-local destructors,
    // then allocate their own blocks.
    TMessageStringBuilder::DisablePerThreadCache();
}

TMessageStringBuilder::TPerThreadCache* TMessageStringBuilder::GetCache()
{
    if (Cache_) [[likely]] {
        return Cache_;
    }
    // Must come before the static below, whose lifetime has ended once this flag is set.
    if (CacheDestroyed_) {
        return nullptr;
    }
    static thread_local TPerThreadCache Cache;
    Cache_ = &Cache;
    return Cache_;
}

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {

bool HasMessageTags(const TLoggingContext& context, const TLogger& logger) noexcept
{
    return !logger.GetTag().empty() || !context.TraceLoggingTag.empty();
}

// Writes no parentheses, which are left to the caller; tags "a" and "b" give "a, b".
void AppendMessageTags(TStringBuilderBase* builder, const TLoggingContext& context, const TLogger& logger)
{
    bool printed = false;
    if (const auto& tag = logger.GetTag(); !tag.empty()) {
        builder->AppendString(tag);
        printed = true;
    }
    if (!context.TraceLoggingTag.empty()) {
        if (printed) {
            builder->AppendString(TStringBuf(", "));
        }
        builder->AppendString(context.TraceLoggingTag);
    }
}

TLogMessage BuildLogMessage(const TLoggingContext& context, const TLogger& logger, TStringBuf message)
{
    TMessageStringBuilder builder;
    builder.AppendString(message);
    if (HasMessageTags(context, logger)) {
        builder.AppendString(TStringBuf(" ("));
        AppendMessageTags(&builder, context, logger);
        builder.AppendChar(')');
    }
    // The anchor is the bare message without tags, and it views the caller's memory.
    return {builder.Flush(), message};
}

// Fills the fields taken from the context and logger; message, family and source position are left
// to the caller. TraceLoggingTag is not carried over, as it is a view that ends with the statement
// and its text is already in the message.
TLogEvent CreateLogEvent(const TLoggingContext& context, const TLogger& logger, ELogLevel level)
{
    TLogEvent event;
    event.Instant = context.Instant;
    event.Category = logger.GetCategory();
    event.Essential = logger.IsEssential();
    event.Level = level;
    event.ThreadId = context.ThreadId;
    event.ThreadName = context.ThreadName;
    event.FiberId = context.FiberId;
    event.TraceId = context.TraceId;
    event.RequestId = context.RequestId;
    return event;
}

void LogEventImpl(
    const TLoggingContext& context,
    const TLogger& logger,
    ELogLevel level,
    ::TSourceLocation sourceLocation,
    TSharedRef message)
{
    auto event = CreateLogEvent(context, logger, level);
    // Moving passes the chunk reference on to the event, which keeps the text alive while the
    // manager holds it.
    event.Message = std::move(message);
    event.Family = ELogFamily::PlainText;
    event.SourceFile = sourceLocation.File;
    event.SourceLine = sourceLocation.Line;
    logger.Write(std::move(event));
}

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
