#pragma once

// Writers: consumers that check that the events pushed into them form a
// well-shaped stream and turn them into binary KSON, compact text KSON or
// indented text KSON.
//
//   TString out;
//   auto writer = NKsonPull::MakePrettyTextWriter(NKsonPull::NOutput::FromString(&out, 1024),
//                                                 NKsonPull::EStreamType::Node, 4);
//   auto& c = writer.GetConsumer();
//   c.OnBeginStream(); c.OnBeginMap(); c.OnKey("a"); c.OnScalarInt64(1); c.OnEndMap(); c.OnEndStream();
//
// Only OnEndStream() flushes. Events that do not fit the stream's shape throw
// TBadOutput with the number of bytes emitted so far as the offset; the writer
// is not usable afterwards. One thread at a time.

#include "consumer.h"
#include "output.h"

#include "detail/lexer.h"

#include <util/generic/ptr.h>
#include <util/generic/vector.h>

namespace NKsonPull {

namespace NDetail {

template <class TCounter>
class byte_writer
{
public:
    explicit byte_writer(NOutput::IStream& stream) noexcept
        : stream_(stream)
    {
    }

    void write(uint8_t c);
    void write(const void* data, size_t length);

    void write(TStringBuf data)
    {
        write(data.data(), data.size());
    }

    void flush_buffer()
    {
        stream_.flush_buffer();
    }

    // Counts n bytes placed in the buffer directly.
    void advance(size_t n) noexcept
    {
        counter_.update(n);
        stream_.buffer().advance(n);
    }

    output_buffer& buffer() noexcept
    {
        return stream_.buffer();
    }

    const TCounter& counter() const noexcept
    {
        return counter_;
    }

private:
    NOutput::IStream& stream_;
    TCounter counter_;
};

// The event checks and the layout hooks shared by all writers.
class writer : public IConsumer
{
public:
    writer(NOutput::IStream& stream, EStreamType mode) noexcept
        : stream_(stream)
        , mode_(mode)
    {
    }

    void OnBeginStream() override;
    void OnEndStream() override;
    void OnBeginList() override;
    void OnEndList() override;
    void OnBeginMap() override;
    void OnEndMap() override;
    void OnBeginAttributes() override;
    void OnEndAttributes() override;
    void OnEntity() override;

protected:
    enum class collection_type
    {
        list = 0,
        map = 1,
        attributes = 2,
    };

    virtual void begin_node();
    virtual void end_node();
    virtual void begin_key();
    virtual void end_key();
    virtual void begin_collection(collection_type type);
    virtual void end_collection(collection_type type);

    void update_state(EEventType event);
    size_t depth() const noexcept;
    void write_escaped_string(TStringBuf text);

    template <class... TParts>
    [[noreturn]] void fail(const TParts&... parts) const
    {
        throw NException::TBadOutput(format_string(parts...), stream_.counter().info());
    }

    byte_writer<stream_counter<false>> stream_;
    TVector<EEventType> stack_;
    bool need_item_separator_ = false;
    EStreamType mode_;

private:
    enum class state
    {
        maybe_key = 0,
        maybe_value = 1,
        value = 2,
        value_without_attributes = 3,
        before_begin = 4,
        before_end = 5,
        after_end = 6,
    };

    void next_state();
    void begin_stream();
    void end_stream();
    void pop(EEventType expected);
    // Fails before anything is written once the stream has ended.
    void check_not_ended() const;

    state state_ = state::before_begin;
};

class TBinaryWriterImpl : public writer
{
public:
    TBinaryWriterImpl(NOutput::IStream& stream, EStreamType mode) noexcept
        : writer(stream, mode)
    {
    }

    void OnKey(TStringBuf name) override;
    void OnScalarBoolean(bool value) override;
    void OnScalarInt64(int64_t value) override;
    void OnScalarUInt64(uint64_t value) override;
    void OnScalarFloat64(double value) override;
    void OnScalarString(TStringBuf value) override;

private:
    void write_binary_string(TStringBuf value);
};

// Compact text: {"a" = 1; "b" = [%true; "x"]}
class TTextWriterImpl : public writer
{
public:
    TTextWriterImpl(NOutput::IStream& stream, EStreamType mode) noexcept
        : writer(stream, mode)
    {
    }

    void OnKey(TStringBuf name) override;
    void OnScalarBoolean(bool value) override;
    void OnScalarInt64(int64_t value) override;
    void OnScalarUInt64(uint64_t value) override;
    void OnScalarFloat64(double value) override;
    void OnScalarString(TStringBuf value) override;

protected:
    void begin_node() override;
    void end_node() override;
    void end_key() override;
};

// Indented text: every item on a line of its own, indentSize blanks per level.
class TPrettyWriterImpl : public TTextWriterImpl
{
public:
    TPrettyWriterImpl(NOutput::IStream& stream, EStreamType mode, size_t indentSize) noexcept
        : TTextWriterImpl(stream, mode)
        , indent_size_(indentSize)
    {
    }

protected:
    void begin_node() override;
    void begin_collection(collection_type type) override;
    void end_collection(collection_type type) override;

private:
    void newline();

    size_t indent_size_;
};

} // namespace NDetail

// Owns the output stream and the writer over it.
class TWriter
{
public:
    TWriter(THolder<NOutput::IStream> stream, THolder<IConsumer> impl) noexcept
        : Stream_(std::move(stream))
        , Impl_(std::move(impl))
    {
    }

    IConsumer& GetConsumer() noexcept
    {
        K_ASSERT(Impl_);
        return *Impl_;
    }

private:
    THolder<NOutput::IStream> Stream_;
    THolder<IConsumer> Impl_; // refers to Stream_: destroyed first
};

namespace NDetail {

template <class TImpl, class... TArgs>
TWriter make_writer(THolder<NOutput::IStream> stream, TArgs&&... args)
{
    THolder<IConsumer> impl = MakeHolder<TImpl>(*stream, std::forward<TArgs>(args)...);
    return TWriter(std::move(stream), std::move(impl));
}

} // namespace NDetail

TWriter MakeBinaryWriter(THolder<NOutput::IStream> stream, EStreamType mode);
TWriter MakePrettyTextWriter(THolder<NOutput::IStream> stream, EStreamType mode, size_t indentSize);

} // namespace NKsonPull
