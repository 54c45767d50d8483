#pragma once

// KSON event writers. TKsonWriter turns consumer events into binary, compact text or
// pretty text on an IOutputStream, one token per event, straight to the stream.
// TBufferedBinaryKsonWriter writes binary KSON into the blocks lent by an
// IZeroCopyOutput, adds the separators and counts the depth (with an optional limit).
// CreateKsonWriter picks one of them for an output and a format. Neither checks the
// order of events. A writer and its stream are used by one thread at a time.

#include "consumer.h"
#include "token_writer.h"

#include <library/cpp/zr/string/enum.h>

#include <util/stream/output.h>
#include <util/stream/zerocopy_output.h>

#include <cstring>
#include <memory>
#include <optional>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

DEFINE_ENUM_WITH_UNDERLYING_TYPE(EKsonFormat, int32_t,
    ((Binary)(0))((Text)(1))((Pretty)(2)));

////////////////////////////////////////////////////////////////////////////////

class TKsonWriter
    : public TKsonConsumerBase
    , public virtual IFlushableKsonConsumer
{
public:
    static constexpr int DefaultIndent = 4;

    //! The stream is not owned and must not be null. With enableRaw, OnRaw copies the
    //! bytes unchanged; otherwise they are parsed and written in this writer's format.
    TKsonWriter(
        IOutputStream* stream,
        EKsonFormat format,
        EKsonType type = EKsonType::Node,
        bool enableRaw = false,
        int indent = DefaultIndent);

    TKsonWriter(const TKsonWriter&) = delete;
    TKsonWriter& operator=(const TKsonWriter&) = delete;

    using IKsonConsumer::OnRaw;

    void OnStringScalar(TStringBuf value) override;
    void OnInt64Scalar(int64_t value) override;
    void OnUint64Scalar(uint64_t value) override;
    void OnDoubleScalar(double value) override;
    void OnBooleanScalar(bool value) override;
    void OnEntity() override;

    void OnBeginList() override;
    void OnListItem() override;
    void OnEndList() override;

    void OnBeginMap() override;
    void OnKeyedItem(TStringBuf key) override;
    void OnEndMap() override;

    void OnBeginAttributes() override;
    void OnEndAttributes() override;

    void OnRaw(TStringBuf kson, EKsonType type) override;

    //! Does nothing: the writer keeps no buffer.
    void Flush() override;

private:
    // Gathers the bytes of one event and hands them to the stream in one write when the
    // event ends; long runs go to the stream directly. Holds nothing between events.
    class TEventOutput
    {
    public:
        explicit TEventOutput(IOutputStream* stream)
            : Stream_(stream)
        { }

        void Write(const char* data, size_t size)
        {
            if (size > Capacity - Size_) {
                Flush();
                if (size > Capacity / 2) {
                    Stream_->Write(data, size);
                    return;
                }
            }
            std::memcpy(Data_ + Size_, data, size);
            Size_ += size;
        }

        void Write(TStringBuf data)
        {
            Write(data.data(), data.size());
        }

        void Write(char ch)
        {
            if (Size_ == Capacity) {
                Flush();
            }
            Data_[Size_++] = ch;
        }

        //! Room for a token written in place; Commit then takes `size` bytes of it.
        char* Reserve(size_t size)
        {
            if (size > Capacity - Size_) {
                Flush();
            }
            return Data_ + Size_;
        }

        void Commit(size_t size)
        {
            Size_ += size;
        }

        void Flush()
        {
            if (Size_ > 0) {
                size_t size = Size_;
                Size_ = 0;
                Stream_->Write(Data_, size);
            }
        }

        //! Drops what an event that failed midway left behind.
        void Discard()
        {
            Size_ = 0;
        }

        //! Room for the bytes of an event made in one go: Capacity bytes from the start.
        //! What a failed event left behind stays counted: every event that gathers its
        //! bytes with Write starts with Discard.
        char* Start()
        {
            return Data_;
        }

        //! Hands the first `size` bytes made after Start to the stream.
        void Send(size_t size)
        {
            Stream_->Write(Data_, size);
        }

        static constexpr size_t Capacity = 512;

    private:
        IOutputStream* const Stream_;
        size_t Size_ = 0;
        char Data_[Capacity];
    };

    IOutputStream* const Stream_;
    TEventOutput Out_;
    const EKsonFormat Format_;
    const EKsonType Type_;
    const bool EnableRaw_;
    const int IndentationSize_;

    int Depth_ = 0;
    // Whether the innermost collection has no item yet; only Pretty layout reads it.
    bool BeforeFirstItem_ = true;

    bool IsCompactItem() const;
    static bool IsShortBinaryString(size_t size);
    bool HasItemSeparator() const;
    template <class TPut>
    void SendBinaryItem(const TPut& put);
    void WriteVarUint(uint64_t value);
    void WriteIndent();
    void WriteStringScalar(TStringBuf value);
    // The events in full, for what their quick forms in compact text do not take.
    void WriteStringEvent(TStringBuf value);
    void WriteInt64Event(int64_t value);
    void WriteUint64Event(uint64_t value);
    void WriteDoubleEvent(double value);
    void WriteKeyedItemEvent(TStringBuf key);
    void EndNode();
    void BeginCollection(char openBracket);
    void CollectionItem();
    void EndCollection(char closeBracket);
    void EndNestedCollection(const char (&closing)[3]);
    void EndBinaryCollection(char closeBracket);
};

////////////////////////////////////////////////////////////////////////////////

class TBufferedBinaryKsonWriter
    : public TKsonConsumerBase
    , public virtual IFlushableKsonConsumer
{
public:
    //! The stream is not owned and must not be null. Without a limit, 2147483647 levels
    //! may be open.
    TBufferedBinaryKsonWriter(
        IZeroCopyOutput* stream,
        EKsonType type = EKsonType::Node,
        bool enableRaw = true,
        std::optional<int> nestingLevelLimit = std::nullopt);

    TBufferedBinaryKsonWriter(const TBufferedBinaryKsonWriter&) = delete;
    TBufferedBinaryKsonWriter& operator=(const TBufferedBinaryKsonWriter&) = delete;

    using IKsonConsumer::OnRaw;

    void OnStringScalar(TStringBuf value) override;
    void OnInt64Scalar(int64_t value) override;
    void OnUint64Scalar(uint64_t value) override;
    void OnDoubleScalar(double value) override;
    void OnBooleanScalar(bool value) override;
    void OnEntity() override;

    void OnBeginList() override;
    void OnListItem() override;
    void OnEndList() override;

    void OnBeginMap() override;
    void OnKeyedItem(TStringBuf key) override;
    void OnEndMap() override;

    void OnBeginAttributes() override;
    void OnEndAttributes() override;

    void OnRaw(TStringBuf kson, EKsonType type) override;

    //! Gives the unwritten rest of the current block back to the output.
    void Flush() override;

    //! The number of open lists, maps and attribute maps.
    int GetDepth() const;

private:
    const EKsonType Type_;
    const bool EnableRaw_;
    TUncheckedKsonTokenWriter TokenWriter_;
    const int NestingLevelLimit_;
    int Depth_ = 0;

    static bool IsShortBinaryString(size_t size);
    bool HasItemSeparator() const;
    void WriteItemEnd();
    void WriteSingleByteItem(char token);
    void EnterCollection();
};

////////////////////////////////////////////////////////////////////////////////

//! Binary: a TBufferedBinaryKsonWriter over the output; Text and Pretty: a TKsonWriter
//! over the same object taken as a stream.
std::unique_ptr<IFlushableKsonConsumer> CreateKsonWriter(
    IZeroCopyOutput* output,
    EKsonFormat format,
    EKsonType type,
    bool enableRaw,
    int indent = TKsonWriter::DefaultIndent);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
