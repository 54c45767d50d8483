/*
 * Turns a JSON stream into KSON events in two linked stages. The constructor checks the
 * configuration, then builds the callbacks that feed the consumer and the tokenizer that calls
 * them. Parsing pulls blocks from the stream into one reused buffer, hands them to the tokenizer
 * in order, and tells it when the input is over. A tokenizer failure becomes an exception, while
 * exceptions thrown further down, such as a duplicate key, pass through unwrapped.
 */
#include "json_parser.h"

#include "json_callbacks.h"
#include "json_tokenizer.h"

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error.h>

#include <library/cpp/zr/memory/ref.h>

namespace NZR::NJson {

using namespace NKson;

////////////////////////////////////////////////////////////////////////////////

struct TJsonParserBufferTag
{ };

class TJsonParser::TImpl
{
public:
    // The argument is moved from here, so the body must read Config_ and not config.
    TImpl(IKsonConsumer* consumer, TJsonFormatConfigPtr config, EKsonType type)
        : Consumer_(consumer)
        , Config_(config ? std::move(config) : New<TJsonFormatConfig>())
        , Type_(type)
    {
        ZR_VERIFY(Type_ != EKsonType::MapFragment);
        if (Config_->Format == EJsonFormat::Pretty && Type_ == EKsonType::ListFragment) {
            THROW_ERROR_EXCEPTION("Pretty JSON format is not supported for list fragments");
        }
        // A read of 0 bytes ends the input and a negative size cannot be allocated; a huge
        // one would be allocated whatever the input holds.
        if (Config_->BufferSize < MinBufferSize || Config_->BufferSize > MaxBufferSize) {
            THROW_ERROR_EXCEPTION("JSON parser buffer size %v is out of range [%v, %v]",
                Config_->BufferSize,
                MinBufferSize,
                MaxBufferSize);
        }

        if (Config_->Plain) {
            Callbacks_ = std::make_unique<TJsonCallbacksForwardingImpl>(Consumer_, Type_, TUtf8Transcoder(Config_->EncodeUtf8));
        } else {
            // Only this mode charges the built nodes against the memory limit; the forwarding
            // callbacks above take no limit.
            Callbacks_ = std::make_unique<TJsonCallbacksBuildingNodesImpl>(
                Consumer_,
                Type_,
                TUtf8Transcoder(Config_->EncodeUtf8),
                Config_->MemoryLimit,
                Config_->AttributesMode);
        }

        Tokenizer_ = std::make_unique<TJsonTokenizer>(Callbacks_.get());
        // Each value is an item, so "1 2" gives two, and an input that ends inside a value is no
        // error.
        if (Type_ == EKsonType::ListFragment) {
            Tokenizer_->SetOption(AllowMultipleValues, true);
            Tokenizer_->SetOption(AllowPartialValues, true);
        }
        // Set in both modes, because the tokenizer gathers pieces of tokens in buffers of its own.
        Tokenizer_->SetMemoryLimit(Config_->MemoryLimit);

        // The storage can stay uninitialized: just the first `read` bytes of it are handed on.
        Buffer_ = TSharedMutableRef::Allocate<TJsonParserBufferTag>(Config_->BufferSize, /*initializeStorage*/ false);
    }

    void Parse(IInputStream* input)
    {
        while (true) {
            size_t read = input->Read(Buffer_.Begin(), Buffer_.Size());
            if (read == 0) {
                Finish();
                return;
            }
            Read(TStringBuf(Buffer_.Begin(), read));
        }
    }

    void Read(TStringBuf chunk)
    {
        if (Tokenizer_->Parse(chunk) == EJsonTokenizerStatus::Error) {
            OnError(chunk);
        }
    }

    void Finish()
    {
        // The end must be announced: it is what turns an unclosed "[1," into a premature EOF. No
        // chunk is left to quote, hence the empty one.
        if (Tokenizer_->CompleteParse() == EJsonTokenizerStatus::Error) {
            OnError(TStringBuf());
        }
    }

private:
    IKsonConsumer* const Consumer_;
    const TJsonFormatConfigPtr Config_;
    const EKsonType Type_;
    std::unique_ptr<TJsonCallbacks> Callbacks_;
    TSharedMutableRef Buffer_;
    // Holds a bare pointer to Callbacks_, so it is declared after it and destroyed before it.
    std::unique_ptr<TJsonTokenizer> Tokenizer_;

    // Needs the chunk parsed last, as the verbose text quotes the place of the error from it.
    [[noreturn]] void OnError(TStringBuf chunk)
    {
        THROW_ERROR_EXCEPTION("Error parsing JSON")
            << TError(Tokenizer_->GetError(/*verbose*/ true, chunk));
    }
};

////////////////////////////////////////////////////////////////////////////////

TJsonParser::TJsonParser(IKsonConsumer* consumer, TJsonFormatConfigPtr config, EKsonType type)
    : Impl_(std::make_unique<TImpl>(consumer, std::move(config), type))
{ }

// Defined here because destroying the pointer needs the complete TImpl.
TJsonParser::~TJsonParser() = default;

void TJsonParser::Parse(IInputStream* input)
{
    Impl_->Parse(input);
}

void ParseJson(IInputStream* input, IKsonConsumer* consumer, TJsonFormatConfigPtr config, EKsonType type)
{
    TJsonParser parser(consumer, std::move(config), type);
    parser.Parse(input);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NJson
