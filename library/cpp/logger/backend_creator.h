#pragma once

// Backend creators: objects that hold one description of a backend, read it (Init),
// make fresh backends from it (CreateLogBackend) and write it back as JSON (ToJson).
// Creator classes are registered by name in ILogBackendCreator::TFactory; the entry
// point for a description is TLogBackendCreatorUninitialized (uninitialized_creator.h).
//
//   NJson::TJsonValue desc;  desc["LoggerType"] = ...;  desc["LogLevel"] = ...;
//   TLogBackendCreatorUninitialized creator;
//   if (creator.Init(TLogBackendCreatorInitContextJson(desc))) {
//       THolder<TLogBackend> backend = creator.CreateLogBackend();
//   }
//
// CreateLogBackend never throws: a backend that cannot be made is replaced by standard
// error after a "Warning: ... Use stderr instead." line on standard error. A creator is
// used by one thread at a time; the registry is safe for concurrent use.

#include "backend.h"

#include <library/cpp/json/writer/json_value.h>
#include <library/cpp/object_factory/object_factory.h>

#include <util/generic/ptr.h>
#include <util/generic/strbuf.h>
#include <util/generic/string.h>
#include <util/generic/vector.h>
#include <util/string/cast.h>

class ILogBackendCreator
{
public:
    using TFactory = NObjectFactory::TParametrizedObjectFactory<ILogBackendCreator, TString>;

    // A reader of one description, implemented by the caller of Init.
    class IInitContext
    {
    public:
        virtual ~IInitContext() = default;

        // True and the key's text when present; false, `value` untouched, when absent.
        virtual bool GetValue(TStringBuf name, TString& value) const = 0;
        // The sub-descriptions under the key, in order; empty when there are none.
        virtual TVector<THolder<IInitContext>> GetSubContexts(TStringBuf name) const = 0;

        // The text converted with FromString<T> (TFromStringException when it does not
        // parse); false, `value` untouched, when absent.
        template <class T>
        bool GetValue(TStringBuf name, T& value) const
        {
            TString text;
            if (!GetValue(name, text)) {
                return false;
            }
            value = FromString<T>(text);
            return true;
        }

        template <class T>
        T GetOrElse(TStringBuf name, const T& def) const
        {
            T value = def;
            GetValue(name, value);
            return value;
        }
    };

    virtual ~ILogBackendCreator() = default;

    // Reads the description; false means it is unusable. Default: true.
    virtual bool Init(const IInitContext& ctx);
    // Writes the description into `value`, which becomes a map.
    virtual void ToJson(NJson::TJsonValue& value) const = 0;
    // A new backend; never throws (see above).
    THolder<TLogBackend> CreateLogBackend() const;

private:
    virtual THolder<TLogBackend> DoCreateLogBackend() const = 0;
};

// A creator with a type name, written back as "LoggerType".
class TLogBackendCreatorBase : public ILogBackendCreator
{
public:
    explicit TLogBackendCreatorBase(const TString& type);

    void ToJson(NJson::TJsonValue& value) const override;

protected:
    // Adds the class's own keys.
    virtual void DoToJson(NJson::TJsonValue& value) const = 0;

    TString Type_;
};

// A description held in a JSON value: scalars are read as text (integers in decimal,
// booleans as "true"/"false"); null and undefined members count as absent, as do maps
// and arrays where a text is asked for. Sub-descriptions are the elements of an array.
class TLogBackendCreatorInitContextJson : public ILogBackendCreator::IInitContext
{
public:
    // `value` must outlive the context.
    explicit TLogBackendCreatorInitContextJson(const NJson::TJsonValue& value) noexcept;

    bool GetValue(TStringBuf name, TString& value) const override;
    TVector<THolder<IInitContext>> GetSubContexts(TStringBuf name) const override;

    using IInitContext::GetValue;

private:
    const NJson::TJsonValue& Value_;
};
