// The built-in module kson_lib: KSON reading and writing for Python (load, loads,
// dump, dumps), list-fragment iterators, lazy maps and the protobuf conversions
// (loads_proto, dumps_proto).

#include "error.h"
#include "lazy_dict.h"
#include "limited_kson_writer.h"
#include "list_fragment_parser.h"
#include "pull_object_builder.h"
#include "serialize.h"

#include "brisk/other_columns.h"
#include "brisk/parser.h"
#include "brisk/raw_iterator.h"
#include "brisk/record.h"
#include "brisk/schema.h"
#include "brisk/serialize.h"
#include "brisk/switch.h"

// Typed Brisk rows.
#include "brisk/structured_iterator.h"
#include "brisk/structured_serialize.h"

#include <zr/zr/python/common/helpers.h>
#include <zr/zr/python/common/shutdown.h>
#include <zr/zr/python/common/stream.h>

#include <zr/zr/core/kson/parser.h>
#include <zr/zr/core/kson/protobuf_interop.h>
#include <zr/zr/core/kson/pull_parser.h>
#include <zr/zr/core/kson/writer.h>
#include <zr/zr/core/misc/crash_handler.h>
#include <zr/zr/core/misc/signal_registry.h>

#include <library/cpp/zr/string/enum.h>
#include <library/cpp/zr/string/format.h>

#include <util/stream/str.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <csignal>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

using NKson::EKsonFormat;
using NKson::EKsonType;

namespace {

// Shared by the pull parsers, the list-fragment parser and the parser behind loads_proto, so that
// these ways of reading KSON have one depth bound.
constexpr int NestingLimit = 256;

// Runs an entry point's body: a framework error becomes KsonError with `message` and
// the error as its inner error; another native exception does the same unless a
// Python exception is pending, which is then raised; Python exceptions pass.
template <class TFunction>
auto ConvertErrors(const char* message, TFunction&& function) -> decltype(function())
{
    try {
        return function();
    } catch (const Py::BaseException&) {
        // The Python error indicator already describes this failure, so it is passed on without a
        // new message around it.
        throw;
    } catch (const TErrorException& ex) {
        // A Python exception that is already pending wins over the framework error as well:
        // building a KsonError now would replace the original cause, for instance one raised by a
        // Python stream's own method.
        if (PyErr_Occurred()) {
            throw Py::Exception();
        }
        throw CreateKsonError(message, ex.Error());
    } catch (const std::exception& ex) {
        if (PyErr_Occurred()) {
            throw Py::Exception();
        }
        throw CreateKsonError(message, TError(ex));
    }
}

// The same for a type slot: the error is left pending and null returned.
template <class TFunction>
PyObject* ConvertSlotErrors(const char* message, TFunction&& function)
{
    try {
        // A type slot is called by the interpreter through C, so no C++ exception may leave it.
        // ConvertErrors has by now turned native errors into Python ones, which leaves a single
        // kind to catch.
        return ConvertErrors(message, function);
    } catch (const Py::BaseException&) {
        return nullptr;
    }
}

template <class TEnum>
TEnum ParseEnumArgument(const Py::Object& object)
{
    return ParseEnum<TEnum>(Py::ConvertStringObjectToString(object));
}

////////////////////////////////////////////////////////////////////////////////

void InitIteratorType(Py::PythonType& behaviors, const char* name, const char* doc)
{
    behaviors.name(name);
    behaviors.doc(doc);
    behaviors.supportGetattro();
    behaviors.supportSetattro();
    // Sets up the iteration slots, which lead to the iter and iternext overrides of the class. It
    // has to come before readyType, which finishes the type.
    behaviors.supportIter();
    behaviors.readyType();
}

template <class T>
T* CreateIterator(Py::Object* holder)
{
    // Construction has two steps: the Python type is called without arguments, then the caller
    // runs Init on the returned pointer. The pointer is borrowed from the holder and is valid only
    // while a reference to that Python object lives.
    Py::Callable type(Py::PythonClass<T>::type());
    *holder = type.apply(Py::Tuple());
    return Py::PythonClassObject<T>(*holder).getCxxObject();
}

// The iterators that build objects: each step parses one item of the list fragment,
// as plain objects (TKsonIterator) or with maps as lazy maps (TLazyKsonIterator).
template <class T, bool Lazy>
class TBuildingKsonIterator
    : public Py::PythonClass<T>
{
public:
    TBuildingKsonIterator(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwargs)
        : Py::PythonClass<T>(self, args, kwargs)
    { }

    ~TBuildingKsonIterator() override
    {
        // Released from the user down to what it uses: the builder holds a plain pointer to the
        // parser, and the parser reads from the stream. Freeing the stream first would leave the
        // other two with dangling pointers during their own destruction.
        ObjectBuilder_.reset();
        Parser_.reset();
        InputStreamHolder_.reset();
    }

    Py::Object iter() override
    {
        return this->self();
    }

    PyObject* iternext() override
    {
        return ConvertSlotErrors("Kson load failed", [&]() -> PyObject* {
            // An instance that was constructed but never given to Init has no builder. This check
            // turns a step on it into a RuntimeError instead of a null dereference.
            if (!ObjectBuilder_) {
                throw Py::RuntimeError("Iterator is not initialized");
            }
            auto result = Lazy ? ObjectBuilder_->ParseObjectLazy(false) : ObjectBuilder_->ParseObject(false);
            // A null result has two meanings: a failure, which leaves an exception pending, or the
            // end of the fragment, which does not. Only the second becomes StopIteration, so a
            // parse error in the middle of the data is not mistaken for a normal end.
            if (!result && !PyErr_Occurred()) {
                PyErr_SetNone(PyExc_StopIteration);
            }
            // Gives the caller the reference, as the iteration slot must return a new one; for a
            // null result it returns null with the exception set above.
            return result.Release();
        });
    }

protected:
    void InitImpl(IZeroCopyInput* input, std::unique_ptr<IZeroCopyInput> holder, bool alwaysCreateAttributes, std::optional<TString> encoding)
    {
        // The input is a plain pointer and the holder its owner. An empty holder means that
        // someone else keeps the stream alive; a holder of some other stream would leave the
        // lifetime of the input unguarded, so it aborts.
        ZR_VERIFY(!holder || holder.get() == input);
        InputStreamHolder_ = std::move(holder);
        // Reading as a list fragment lets each step stop after one item, so the rows need not be
        // in memory together. The builder made next keeps this parser's address, hence the order.
        Parser_ = std::make_unique<NKson::TKsonPullParser>(input, EKsonType::ListFragment, NestingLimit);
        ObjectBuilder_ = std::make_unique<TPullObjectBuilder>(Parser_.get(), alwaysCreateAttributes, std::move(encoding));
    }

private:
    // Declared in order of dependence: the stream, the parser that reads it, then the builder that
    // drives the parser.
    std::unique_ptr<IZeroCopyInput> InputStreamHolder_;
    std::unique_ptr<NKson::TKsonPullParser> Parser_;
    std::unique_ptr<TPullObjectBuilder> ObjectBuilder_;
};

class TKsonIterator
    : public TBuildingKsonIterator<TKsonIterator, /*Lazy*/ false>
{
public:
    using TBuildingKsonIterator::TBuildingKsonIterator;

    static void InitType()
    {
        InitIteratorType(behaviors(), "kson_lib.KsonIterator", "Iterates over stream with Kson rows");
    }

    void Init(IZeroCopyInput* input, std::unique_ptr<IZeroCopyInput> holder, bool alwaysCreateAttributes, std::optional<TString> encoding)
    {
        InitImpl(input, std::move(holder), alwaysCreateAttributes, std::move(encoding));
    }
};

class TLazyKsonIterator
    : public TBuildingKsonIterator<TLazyKsonIterator, /*Lazy*/ true>
{
public:
    using TBuildingKsonIterator::TBuildingKsonIterator;

    static void InitType()
    {
        InitIteratorType(behaviors(), "kson_lib.LazyKsonIterator", "Iterates over stream with KSON rows");
    }

    void Init(IZeroCopyInput* input, std::unique_ptr<IZeroCopyInput> holder, std::optional<TString> encoding, bool alwaysCreateAttributes)
    {
        // The last two parameters of this Init come in the opposite order to those of
        // TKsonIterator::Init; they are put back into the order of InitImpl here.
        InitImpl(input, std::move(holder), alwaysCreateAttributes, std::move(encoding));
    }
};

class TRawKsonIterator
    : public Py::PythonClass<TRawKsonIterator>
{
public:
    TRawKsonIterator(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwargs)
        : Py::PythonClass<TRawKsonIterator>(self, args, kwargs)
    { }

    ~TRawKsonIterator() override
    {
        // An empty parser replaces the working one before the stream is freed, because the parser
        // was given only a plain pointer to that stream.
        Parser_ = TListFragmentParser();
        InputStreamHolder_.reset();
    }

    static void InitType()
    {
        InitIteratorType(behaviors(), "kson_lib.RawKsonIterator", "Iterates over stream with KSON rows");
    }

    void Init(IInputStream* input, std::unique_ptr<IZeroCopyInput> holder)
    {
        // Taking over the holder does not move the stream itself, so the plain input pointer
        // passed beside it stays good for the parser built on the next line.
        InputStreamHolder_ = std::move(holder);
        Parser_ = TListFragmentParser(input, NestingLimit);
        // The parser is held by value and has no null state to test, so a separate flag tells
        // iternext that Init has finished. It is set last, after the parser is in place.
        Initialized_ = true;
    }

    Py::Object iter() override
    {
        return self();
    }

    PyObject* iternext() override
    {
        return ConvertSlotErrors("Kson load failed", [&]() -> PyObject* {
            if (!Initialized_) {
                throw Py::RuntimeError("Iterator is not initialized");
            }
            // The lock is released while the item is cut: a second thread stepping
            // the same iterator meanwhile is refused rather than let in.
            if (Busy_.exchange(true)) {
                throw Py::RuntimeError("RawKsonIterator is already being advanced by another thread");
            }
            // Declared outside the inner block because the item is cut without the interpreter
            // lock, while the bytes object made from it needs the lock again.
            TSharedRef item;
            {
                // The flag is cleared by a destructor so that a throwing parser does not leave the
                // iterator busy for good. The refusal above is thrown before this object exists,
                // so the refused thread cannot clear the flag of the thread that is still working.
                struct TClearBusy
                {
                    std::atomic<bool>* Busy;
                    ~TClearBusy()
                    {
                        Busy->store(false);
                    }
                } clearBusy{&Busy_};
                // Destroyed before clearBusy, as locals go in reverse order: the interpreter lock
                // is taken back first and only then may another thread step the iterator.
                TReleaseAcquireGilGuard guard;
                item = Parser_.NextItem();
            }
            // A null start marks the end of the fragment; it is the pointer that is tested, not
            // the size.
            if (!item.Begin()) {
                PyErr_SetNone(PyExc_StopIteration);
                return nullptr;
            }
            return CheckNew(PyBytes_FromStringAndSize(item.Begin(), item.Size()));
        });
    }

private:
    std::unique_ptr<IZeroCopyInput> InputStreamHolder_;
    TListFragmentParser Parser_;
    bool Initialized_ = false;
    std::atomic<bool> Busy_{false};
};

////////////////////////////////////////////////////////////////////////////////

// Collects the output of dumps in the buffer of a bytes object, which becomes the
// result without another copy.
class TPyBytesOutput
    : public IZeroCopyOutput
{
public:
    // Passing a null source makes a bytes object with uninitialized contents, which the writes
    // then fill. Until Finish cuts it to Size_, the tail holds no meaningful data.
    TPyBytesOutput()
        : Bytes_(CheckNew(PyBytes_FromStringAndSize(nullptr, InitialCapacity)))
    { }

    //! The bytes written, as the bytes object itself.
    TPyRef Finish()
    {
        // Resizing needs the sole reference and may move the object, so ownership is released
        // first. On failure the call frees the object and sets the pointer to null, and Bytes_
        // must not still refer to it. Bytes_ is empty afterwards, so nothing may be written after
        // this call.
        PyObject* bytes = Bytes_.Release();
        if (_PyBytes_Resize(&bytes, Size_) < 0) {
            ThrowPythonError();
        }
        return TPyRef(bytes);
    }

protected:
    void DoWrite(const void* buf, size_t len) override
    {
        // Must precede the address computation, since growing the buffer may move it.
        Reserve(len);
        memcpy(PyBytes_AS_STRING(Bytes_.Get()) + Size_, buf, len);
        Size_ += len;
    }

    size_t DoNext(void** ptr) override
    {
        // Asking for one byte guarantees a non-empty block: a full buffer grows, otherwise the
        // existing tail is handed out as it is.
        Reserve(1);
        size_t capacity = PyBytes_GET_SIZE(Bytes_.Get());
        *ptr = PyBytes_AS_STRING(Bytes_.Get()) + Size_;
        size_t available = capacity - Size_;
        // The whole tail counts as written until DoUndo returns the unused part. With capacity 256
        // and 200 bytes written, the caller gets 56 bytes and Size_ becomes 256; if it uses 10 and
        // undoes 46, Size_ ends at 210.
        Size_ = capacity;
        return available;
    }

    void DoUndo(size_t len) override
    {
        Size_ -= len;
    }

private:
    static constexpr size_t InitialCapacity = 256;
    TPyRef Bytes_;
    size_t Size_ = 0;

    // Makes room for len more bytes after Size_ without changing Size_. Pointers into the buffer
    // taken earlier, including a block from DoNext, may be invalid after it.
    void Reserve(size_t len)
    {
        size_t capacity = PyBytes_GET_SIZE(Bytes_.Get());
        if (Size_ + len <= capacity) {
            return;
        }
        // Doubling keeps the number of copies low for many small writes, and the second bound
        // covers one large write. At capacity 256 with 250 bytes used, 10 more give max(512, 260)
        // = 512; 600 bytes into an empty buffer give max(512, 600) = 600.
        size_t newCapacity = std::max(capacity * 2, Size_ + len);
        PyObject* bytes = Bytes_.Release();
        if (_PyBytes_Resize(&bytes, newCapacity) < 0) {
            ThrowPythonError();
        }
        Bytes_.Reset(bytes);
    }
};

////////////////////////////////////////////////////////////////////////////////

google::protobuf::DescriptorPool* GetDescriptorPool()
{
    // One pool for the whole process, created on first use. Message types found in it stay valid
    // between calls, and a file needs to be registered just once.
    static google::protobuf::DescriptorPool pool;
    return &pool;
}

////////////////////////////////////////////////////////////////////////////////

class TKsonModule
    : public Py::ExtensionModule<TKsonModule>
{
public:
    TKsonModule()
        : Py::ExtensionModule<TKsonModule>("kson_lib")
    {
        // Importing the module changes the handling of SIGSEGV for the whole process: the crash
        // handler and the default handler are both registered here.
        auto* registry = TSignalRegistry::Get();
        registry->PushCallback(SIGSEGV, CrashSignalHandler);
        registry->PushDefaultSignalHandler(SIGSEGV);

        // Types are made ready before anything can create an instance of them and before their
        // type objects are put into the module dictionary below.
        InitTLazyKsonMapType();
        TKsonIterator::InitType();
        TRawKsonIterator::InitType();
        TLazyKsonIterator::InitType();
        TBriskRecordPython::InitType();
        TBriskRecordItemsIterator::InitType();
        TBriskSchemaPython::InitType();
        TBriskTableSwitchPython::InitType();
        TBriskIterator::InitType();
        TBriskRawIterator::InitType();
        TBriskOtherColumns::InitType();
        // Typed Brisk rows.
        TBriskStructuredIterator::InitType();

        // Methods are collected first, because initialize builds the Python module from those
        // registered up to that point; one added later would not appear in it.
        add_keyword_method("is_debug_build", &TKsonModule::IsDebugBuild, "Check if module was built in debug mode");
        add_keyword_method("load", &TKsonModule::Load, "Loads KSON from stream");
        add_keyword_method("loads", &TKsonModule::Loads, "Loads KSON from string");
        add_keyword_method("dump", &TKsonModule::Dump, "Dumps KSON to stream");
        add_keyword_method("dumps", &TKsonModule::Dumps, "Dumps KSON to string");
        add_keyword_method("loads_proto", &TKsonModule::LoadsProto, "Loads proto message from kson string");
        add_keyword_method("dumps_proto", &TKsonModule::DumpsProto, "Dumps proto message to kson string");
        add_keyword_method("load_brisk", &TKsonModule::LoadBrisk, "Loads Brisk from stream");
        add_keyword_method("dump_brisk", &TKsonModule::DumpBrisk, "Dumps Brisk to stream");
        // Typed Brisk rows.
        add_keyword_method("load_brisk_structured", &TKsonModule::LoadBriskStructured, "Loads Brisk rows from stream in structured form");
        add_keyword_method("dump_brisk_structured", &TKsonModule::DumpBriskStructured, "Dumps Brisk rows to stream in structured form");

        initialize("Python bindings for KSON and Brisk");

        // The dictionary exists only after initialize. Just the types that Python code names
        // itself are exported; the KSON iterator types are left out, as their instances come ready
        // from load and loads.
        auto dict = moduleDictionary();
        dict["BriskRecord"] = Py::PythonClass<TBriskRecordPython>::type();
        dict["BriskSchema"] = Py::PythonClass<TBriskSchemaPython>::type();
        dict["BriskTableSwitch"] = Py::PythonClass<TBriskTableSwitchPython>::type();
        dict["BriskOtherColumns"] = Py::PythonClass<TBriskOtherColumns>::type();

        RegisterShutdown();
    }

    // Typed Brisk rows.
    Py::Object LoadBriskStructured(const Py::Tuple& args_, const Py::Dict& kwargs_)
    {
        // The handler receives const handles while the argument helpers take non-const references,
        // so local handles are made for them to work on. The other handlers do the same.
        Py::Tuple args(args_);
        Py::Dict kwargs(kwargs_);
        return NPython::LoadBriskStructured(args, kwargs);
    }

    Py::Object DumpBriskStructured(const Py::Tuple& args_, const Py::Dict& kwargs_)
    {
        Py::Tuple args(args_);
        Py::Dict kwargs(kwargs_);
        return NPython::DumpBriskStructured(args, kwargs);
    }

    Py::Object IsDebugBuild(const Py::Tuple& /*args*/, const Py::Dict& /*kwargs*/)
    {
#ifdef NDEBUG
        return Py::False();
#else
        return Py::True();
#endif
    }

    Py::Object Load(const Py::Tuple& args_, const Py::Dict& kwargs_)
    {
        Py::Tuple args(args_);
        Py::Dict kwargs(kwargs_);
        return ConvertErrors("Kson load failed", [&] {
            auto stream = ExtractArgument(args, kwargs, "stream");
            // Made inside the guarded body, so that a native failure while wrapping the stream is
            // reported as a KsonError too.
            auto input = CreateInputStreamWrapper(stream, /*wrapPythonExceptions*/ false);
            return LoadImpl(args, kwargs, std::move(input));
        });
    }

    Py::Object Loads(const Py::Tuple& args_, const Py::Dict& kwargs_)
    {
        Py::Tuple args(args_);
        Py::Dict kwargs(kwargs_);
        return ConvertErrors("Kson load failed", [&] {
            auto string = ExtractArgument(args, kwargs, "string");
            // Text is refused before the conversion, because KSON is parsed as bytes and a str
            // would first need an encoding to be chosen. The TypeError passes through
            // ConvertErrors unchanged.
            if (PyUnicode_Check(string.ptr())) {
                throw Py::TypeError("Only binary strings parsing is supported, got unicode");
            }
            // The input owns its copy of the text, since for a list fragment the returned iterator
            // goes on reading after this call has ended.
            auto input = CreateOwningStringInput(Py::ConvertStringObjectToString(string));
            return LoadImpl(args, kwargs, std::move(input));
        });
    }

    Py::Object Dump(const Py::Tuple& args_, const Py::Dict& kwargs_)
    {
        Py::Tuple args(args_);
        Py::Dict kwargs(kwargs_);
        ConvertErrors("Kson dump failed", [&] {
            // The null output tells DumpImpl to take a stream argument; dumps passes its own
            // buffer instead, and then a stream argument is left over and fails the check for
            // unused arguments.
            DumpImpl(args, kwargs, nullptr);
        });
        return Py::None();
    }

    Py::Object Dumps(const Py::Tuple& args_, const Py::Dict& kwargs_)
    {
        Py::Tuple args(args_);
        Py::Dict kwargs(kwargs_);
        // Declared outside the guarded body, because the buffer has to outlive the writer that
        // DumpImpl creates on it. Finish runs only when the dump succeeded; after a failure the
        // partial bytes are dropped with this object.
        TPyBytesOutput output;
        ConvertErrors("Kson dumps failed", [&] {
            DumpImpl(args, kwargs, &output);
        });
        return Py::Object(output.Finish().Release(), /*owned*/ true);
    }

    Py::Object LoadsProto(const Py::Tuple& args_, const Py::Dict& kwargs_)
    {
        Py::Tuple args(args_);
        Py::Dict kwargs(kwargs_);
        auto string = ExtractArgument(args, kwargs, "string");
        if (!PyBytes_Check(string.ptr())) {
            throw Py::TypeError("Argument 'string' must be a bytes object");
        }
        std::optional<Py::Object> protoClass;
        if (HasArgument(args, kwargs, "proto_class")) {
            protoClass = ExtractArgument(args, kwargs, "proto_class");
            if (!PyCallable_Check(protoClass->ptr())) {
                throw Py::TypeError("Argument 'proto_class' must be callable");
            }
        }
        std::optional<bool> skipUnknownFields;
        if (HasArgument(args, kwargs, "skip_unknown_fields")) {
            skipUnknownFields = TruthValue(ExtractArgument(args, kwargs, "skip_unknown_fields"));
        }
        Py::Object message;
        bool hasObject = HasArgument(args, kwargs, "proto_object");
        // Exactly one source of the message is accepted: an object is filled in place, a class is
        // called without arguments to make a new one. Giving both or neither falls to the last
        // branch.
        if (hasObject && !protoClass) {
            message = ExtractArgument(args, kwargs, "proto_object");
        } else if (protoClass && !hasObject) {
            message = Py::Callable(*protoClass).apply(Py::Tuple());
        } else {
            throw Py::RuntimeError("Exactly one argument: 'proto_class' or 'proto_object' must be given");
        }
        // Arguments are taken out one by one, so whatever is left here is unknown or surplus. It
        // is checked before any parsing, so a misspelt option does not leave a given message half
        // changed.
        ValidateArgumentsEmpty(args, kwargs);
        return ConvertErrors("Kson loads_proto failed", [&] {
            return LoadsProtoImpl(string, message, skipUnknownFields);
        });
    }

    Py::Object DumpsProto(const Py::Tuple& args_, const Py::Dict& kwargs_)
    {
        Py::Tuple args(args_);
        Py::Dict kwargs(kwargs_);
        return ConvertErrors("Kson dumps_proto failed", [&] {
            auto proto = ExtractArgument(args, kwargs, "proto");
            std::optional<bool> skipUnknownFields;
            if (HasArgument(args, kwargs, "skip_unknown_fields")) {
                skipUnknownFields = TruthValue(ExtractArgument(args, kwargs, "skip_unknown_fields"));
            }
            auto format = EKsonFormat::Binary;
            if (HasArgument(args, kwargs, "kson_format")) {
                format = ParseEnumArgument<EKsonFormat>(ExtractArgument(args, kwargs, "kson_format"));
            }
            std::optional<int64_t> outputLimit;
            if (HasArgument(args, kwargs, "output_limit")) {
                outputLimit = Py::ConvertToLongLong(ExtractArgument(args, kwargs, "output_limit"));
            }
            ValidateArgumentsEmpty(args, kwargs);
            return DumpsProtoImpl(proto, skipUnknownFields, format, outputLimit);
        });
    }

    Py::Object LoadBrisk(const Py::Tuple& args_, const Py::Dict& kwargs_)
    {
        Py::Tuple args(args_);
        Py::Dict kwargs(kwargs_);
        return ConvertNativeErrors([&] { return NPython::LoadBrisk(args, kwargs); });
    }

    Py::Object DumpBrisk(const Py::Tuple& args_, const Py::Dict& kwargs_)
    {
        Py::Tuple args(args_);
        Py::Dict kwargs(kwargs_);
        return ConvertNativeErrors([&] { return NPython::DumpBrisk(args, kwargs); });
    }

private:
    Py::Object LoadImpl(Py::Tuple& args, Py::Dict& kwargs, std::unique_ptr<IZeroCopyInput> input)
    {
        auto ksonType = EKsonType::Node;
        if (HasArgument(args, kwargs, "kson_type")) {
            ksonType = ParseEnumArgument<EKsonType>(ExtractArgument(args, kwargs, "kson_type"));
        }
        bool alwaysCreateAttributes = true;
        if (HasArgument(args, kwargs, "always_create_attributes")) {
            alwaysCreateAttributes = TruthValue(ExtractArgument(args, kwargs, "always_create_attributes"));
        }
        bool raw = false;
        if (HasArgument(args, kwargs, "raw")) {
            raw = TruthValue(ExtractArgument(args, kwargs, "raw"));
        }
        // Options are looked up in a fixed order, each with its default when absent. Keep this
        // sequence when adding one, as positional arguments may depend on it.
        auto encoding = ParseEncodingArgument(args, kwargs);
        bool lazy = false;
        if (HasArgument(args, kwargs, "lazy")) {
            lazy = TruthValue(ExtractArgument(args, kwargs, "lazy"));
        }
        ValidateArgumentsEmpty(args, kwargs);

        // The plain pointer is taken before the owner is moved. The calls below pass both in one
        // argument list, and reading input.get() there could happen after the move and give null.
        IZeroCopyInput* stream = input.get();
        if (lazy) {
            if (raw) {
                throw CreateKsonError("Raw mode is not supported in lazy mode");
            }
            // Only a list fragment is returned as an iterator, which takes over the stream. For
            // the other kinds the parser is a local and the value is parsed before the call
            // returns.
            if (ksonType == EKsonType::ListFragment) {
                Py::Object result;
                CreateIterator<TLazyKsonIterator>(&result)->Init(stream, std::move(input), encoding, alwaysCreateAttributes);
                return result;
            }
            NKson::TKsonPullParser parser(stream, ksonType, NestingLimit);
            TPullObjectBuilder builder(&parser, alwaysCreateAttributes, encoding);
            // A map fragment has no closing brace, so its end is the end of the stream; a node is
            // parsed as one object.
            auto result = ksonType == EKsonType::MapFragment
                ? builder.ParseMapLazy(NKson::EKsonItemType::EndOfStream)
                : builder.ParseObjectLazy(false);
            return TakeResult(std::move(result));
        }
        if (ksonType != EKsonType::ListFragment) {
            // Raw mode returns the undecoded bytes of the items one by one, which has a meaning
            // only where there is a sequence of items.
            if (raw) {
                throw CreateKsonError("Raw mode is only supported for list fragments");
            }
            NKson::TKsonPullParser parser(stream, ksonType, NestingLimit);
            TPullObjectBuilder builder(&parser, alwaysCreateAttributes, encoding);
            auto result = ksonType == EKsonType::MapFragment
                ? builder.ParseMap(NKson::EKsonItemType::EndOfStream, alwaysCreateAttributes)
                : builder.ParseObject(alwaysCreateAttributes);
            return TakeResult(std::move(result));
        }
        Py::Object result;
        if (raw) {
            CreateIterator<TRawKsonIterator>(&result)->Init(stream, std::move(input));
        } else {
            CreateIterator<TKsonIterator>(&result)->Init(stream, std::move(input), alwaysCreateAttributes, encoding);
        }
        return result;
    }

    static Py::Object TakeResult(TPyRef result)
    {
        // A null result from the builder means that a Python exception is pending; it is thrown
        // here so that the entry point reports it. Otherwise the reference moves into the returned
        // object without a change of its count.
        if (!result) {
            ThrowPythonError();
        }
        return Py::Object(result.Release(), /*owned*/ true);
    }

    void DumpImpl(Py::Tuple& args, Py::Dict& kwargs, IZeroCopyOutput* output)
    {
        // The object is taken before the stream, which fixes their order when both are given by
        // position.
        auto object = ExtractArgument(args, kwargs, "object");
        std::unique_ptr<TBufferedStreamWrapper> streamWrapper;
        if (!output) {
            auto stream = ExtractArgument(args, kwargs, "stream");
            streamWrapper = CreateZeroCopyOutputStreamWrapper(stream);
            output = streamWrapper.get();
        }
        auto format = EKsonFormat::Text;
        if (HasArgument(args, kwargs, "kson_format")) {
            format = ParseEnumArgument<EKsonFormat>(ExtractArgument(args, kwargs, "kson_format"));
        }
        auto ksonType = EKsonType::Node;
        if (HasArgument(args, kwargs, "kson_type")) {
            ksonType = ParseEnumArgument<EKsonType>(ExtractArgument(args, kwargs, "kson_type"));
        }
        int indent = 4;
        if (HasArgument(args, kwargs, "indent")) {
            int64_t value = Py::ConvertToLongLong(ExtractArgument(args, kwargs, "indent"));
            constexpr int64_t MaxIndent = 128;
            // Compared as a 64-bit value before it is narrowed: 128 is accepted, 129 is refused,
            // and 2**32 + 4 is refused instead of turning into 4.
            if (value > MaxIndent) {
                throw CreateKsonError(Format("Indent value exceeds indentation limit: %v > %v", value, MaxIndent));
            }
            indent = static_cast<int>(value);
        }
        bool ignoreInnerAttributes = false;
        if (HasArgument(args, kwargs, "ignore_inner_attributes")) {
            ignoreInnerAttributes = TruthValue(ExtractArgument(args, kwargs, "ignore_inner_attributes"));
        }
        std::optional<TString> encoding = DefaultEncoding;
        if (HasArgument(args, kwargs, "encoding")) {
            auto value = ExtractArgument(args, kwargs, "encoding");
            // None and an absent argument differ: None switches the encoding off, while leaving it
            // out keeps DefaultEncoding.
            encoding = value.isNone() ? std::nullopt : std::optional<TString>(Py::ConvertStringObjectToString(value));
        }
        bool sortKeys = false;
        if (HasArgument(args, kwargs, "sort_keys")) {
            sortKeys = TruthValue(ExtractArgument(args, kwargs, "sort_keys"));
        }
        ValidateArgumentsEmpty(args, kwargs);

        {
            // The writer lives in its own block, so it is flushed and destroyed before the stream
            // wrapper under it is closed.
            auto writer = NKson::CreateKsonWriter(output, format, ksonType, /*enableRaw*/ false, indent);
            if (ksonType == EKsonType::ListFragment) {
                auto iterator = Py::CreateIterator(object);
                TContext context;
                uint64_t rowIndex = 0;
                // Items are pulled one at a time, so a generator is written without being
                // collected first. The loop ends on null, which stands for both exhaustion and
                // failure.
                while (TPyRef item{PyIter_Next(iterator.ptr())}) {
                    // Row numbers start at 0 and go into the context before the item is
                    // serialized, so an error in the first item reports row_index 0. The other
                    // kinds of dump pass no context from here.
                    context.RowIndex = rowIndex++;
                    NKTree::Serialize(Py::Object(item.Get()), writer.get(), encoding, ignoreInnerAttributes, EKsonType::Node, sortKeys, 0, &context);
                }
                // Separates an iterator that raised from one that ran out; without this, a failing
                // generator would look like a complete dump.
                if (PyErr_Occurred()) {
                    ThrowPythonError();
                }
            } else {
                NKTree::Serialize(object, writer.get(), encoding, ignoreInnerAttributes, ksonType, sortKeys, 0, nullptr);
            }
            writer->Flush();
        }
        if (streamWrapper) {
            // The last buffered bytes go out here, so that a failing write is raised.
            streamWrapper->Close();
        }
    }

    // Copies the description of a Python protobuf file into the native pool, dependencies first.
    // It calls itself for each dependency; protobuf imports cannot form a cycle, so the recursion
    // ends.
    void RegisterFileDescriptor(const Py::Object& fileDescriptor)
    {
        auto name = Py::ConvertStringObjectToString(Py::GetAttr(fileDescriptor, "name"));
        auto* pool = GetDescriptorPool();
        // Also cuts the recursion short: if two files import a third one, the second visit to it
        // ends here. Building the same file name again is thereby avoided.
        if (pool->FindFileByName(std::string(name))) {
            return;
        }
        // BuildFile resolves imports against the pool, so each dependency must be there before
        // this file is built.
        auto dependencies = Py::CreateIterator(Py::GetAttr(fileDescriptor, "dependencies"));
        while (TPyRef dependency{PyIter_Next(dependencies.ptr())}) {
            RegisterFileDescriptor(Py::Object(dependency.Get()));
        }
        if (PyErr_Occurred()) {
            ThrowPythonError();
        }
        auto serialized = Py::ConvertStringObjectToString(Py::GetAttr(fileDescriptor, "serialized_pb"));
        google::protobuf::FileDescriptorProto fileProto;
        if (!fileProto.ParseFromArray(serialized.data(), serialized.size())) {
            THROW_ERROR_EXCEPTION("Cannot parse file descriptor %Qv", name);
        }
        if (!pool->BuildFile(fileProto)) {
            THROW_ERROR_EXCEPTION("Cannot build file descriptor %Qv", name);
        }
    }

    const NKson::TProtobufMessageType* FindMessageType(const Py::Object& message)
    {
        // The Python class and the native code have separate descriptors. The file is registered
        // first, then the type is looked up by its full name, package included, since the pool
        // knows messages by that name.
        auto descriptor = Py::GetAttr(message, "DESCRIPTOR");
        RegisterFileDescriptor(Py::GetAttr(descriptor, "file"));
        auto fullName = Py::ConvertStringObjectToString(Py::GetAttr(descriptor, "full_name"));
        const auto* nativeDescriptor = GetDescriptorPool()->FindMessageTypeByName(std::string(fullName));
        if (!nativeDescriptor) {
            THROW_ERROR_EXCEPTION("Message type %Qv is not found in the descriptor pool", fullName);
        }
        return NKson::ReflectProtobufMessageType(nativeDescriptor);
    }

    Py::Object LoadsProtoImpl(const Py::Object& string, const Py::Object& message, std::optional<bool> skipUnknownFields)
    {
        const auto* type = FindMessageType(message);
        // The KSON text is converted to protobuf wire format natively, and the Python message then
        // parses those bytes. This way the fields need not be set one by one through Python.
        std::string wireBytes;
        {
            // The output stream may hold the string larger than the data written so far. The block
            // ends the writer and the stream before wireBytes is read below.
            google::protobuf::io::StringOutputStream output(&wireBytes);
            NKson::TProtobufWriterOptions options;
            options.UnknownKsonFieldModeResolver = NKson::TProtobufWriterOptions::CreateConstantUnknownKsonFieldModeResolver(
                skipUnknownFields.value_or(false) ? NKson::EUnknownKsonFieldsMode::Skip : NKson::EUnknownKsonFieldsMode::Fail);
            auto writer = NKson::CreateProtobufWriter(&output, type, options);
            NKson::TKsonParserConfig config;
            config.TrackLinePositions = false;
            config.KeepErrorContext = true;
            config.MaxNestingLevel = NestingLimit;
            NKson::ParseKsonStringBuffer(Py::ConvertToStringBuf(string.ptr()), EKsonType::Node, writer.get(), config);
        }
        Py::Callable parse(Py::GetAttr(message, "ParseFromString"));
        Py::Tuple parseArgs(1);
        parseArgs[0] = Py::ConvertToPythonString(TStringBuf(wireBytes.data(), wireBytes.size()));
        // ParseFromString clears the message before it reads, so fields set earlier in a given
        // proto_object do not survive. The object returned is the very one that was filled.
        parse.apply(parseArgs);
        return message;
    }

    Py::Object DumpsProtoImpl(const Py::Object& proto, std::optional<bool> skipUnknownFields, EKsonFormat format, std::optional<int64_t> outputLimit)
    {
        // The wire bytes stay owned by this object: wireBytes and the input stream only look into
        // it, so it has to live until the parsing is done.
        Py::Object wire = Py::Callable(Py::GetAttr(proto, "SerializeToString")).apply(Py::Tuple());
        if (!PyBytes_Check(wire.ptr())) {
            throw Py::TypeError("SerializeToString must return bytes");
        }
        const auto* type = FindMessageType(proto);
        TStringBuf wireBytes = Py::ConvertToStringBuf(wire.ptr());
        google::protobuf::io::ArrayInputStream input(wireBytes.data(), wireBytes.size());
        NKson::TProtobufParserOptions options;
        options.SkipUnknownFields = skipUnknownFields.value_or(true);
        if (outputLimit) {
            // With a limit the output goes through a bounded writer, which keeps its own result;
            // without one it is collected in a plain string below.
            TLimitedKsonWriter writer(*outputLimit, format);
            NKson::ParseProtobuf(&writer, &input, type, options);
            return Py::ConvertToPythonString(writer.GetResult());
        }
        TString result;
        {
            // The writer and the output under it end with this block, before the string is
            // converted for Python.
            TStringOutput output(result);
            NKson::TKsonWriter writer(&output, format, EKsonType::Node, /*enableRaw*/ false, 4);
            NKson::ParseProtobuf(&writer, &input, type, options);
        }
        return Py::ConvertToPythonString(result);
    }
};

PyObject* InitModule()
{
    // Created on the first call and never destroyed, so its methods and types stay usable until
    // the process ends. If the constructor throws, the static stays unset and a later import runs
    // it again.
    static TKsonModule* module = new TKsonModule();
    return module->module().ptr();
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython

extern "C" PyObject* PyInit_kson_lib()
{
    try {
        // InitModule returns a reference borrowed from the lasting module object, while the import
        // machinery expects one of its own, hence the extra count.
        return Py_NewRef(NZR::NPython::InitModule());
    } catch (const Py::BaseException&) {
        return nullptr;
    } catch (const std::exception& ex) {
        // Null must come with an exception set. One that is already pending tells more than the
        // C++ text and is kept; otherwise the text becomes an ImportError.
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, ex.what());
        }
        return nullptr;
    }
}
