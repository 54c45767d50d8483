/*
 * Lets headers name the type classes and their counted pointers without pulling in the
 * definitions. Every pointer alias points to a const type, so holders share a type and cannot
 * change it through the pointer. Code that copies or destroys such a pointer needs the complete
 * class, because counting calls into the object.
 */
#pragma once

// Forward declarations of the type library's classes and counted pointers.

#include <util/generic/ptr.h>

namespace NTi {

// Each factory interface is accepted where the one before it is expected: a pool serves as a
// factory, and a factory as the internal interface that cloning takes.
class ITypeFactoryInternal;
class ITypeFactory;
class IPoolTypeFactory;

// Base of all the kinds below; it holds the kind, the stored hash and the ownership word.
class TType;
class TPrimitiveType;
class TVoidType;
class TNullType;
class TBoolType;
class TInt8Type;
class TInt16Type;
class TInt32Type;
class TInt64Type;
class TUint8Type;
class TUint16Type;
class TUint32Type;
class TUint64Type;
class TFloatType;
class TDoubleType;
class TStringType;
class TUtf8Type;
class TDateType;
class TDatetimeType;
class TTimestampType;
class TTzDateType;
class TTzDatetimeType;
class TTzTimestampType;
class TIntervalType;
// Carries a precision and a scale, so unlike the kinds without parameters it has many distinct
// values.
class TDecimalType;
class TJsonType;
class TKsonType;
class TUuidType;
// From here on the kinds refer to other types: one item here and in a list, a key and a value in a
// dict, and any number in a struct or tuple.
class TOptionalType;
class TListType;
class TDictType;
class TStructType;
class TTupleType;
// Refers to a struct or a tuple whose members or elements are its alternatives.
class TVariantType;
class TTaggedType;

using TTypePtr = TIntrusiveConstPtr<TType>;
using TPrimitiveTypePtr = TIntrusiveConstPtr<TPrimitiveType>;
using TVoidTypePtr = TIntrusiveConstPtr<TVoidType>;
using TNullTypePtr = TIntrusiveConstPtr<TNullType>;
using TBoolTypePtr = TIntrusiveConstPtr<TBoolType>;
using TInt8TypePtr = TIntrusiveConstPtr<TInt8Type>;
using TInt16TypePtr = TIntrusiveConstPtr<TInt16Type>;
using TInt32TypePtr = TIntrusiveConstPtr<TInt32Type>;
using TInt64TypePtr = TIntrusiveConstPtr<TInt64Type>;
using TUint8TypePtr = TIntrusiveConstPtr<TUint8Type>;
using TUint16TypePtr = TIntrusiveConstPtr<TUint16Type>;
using TUint32TypePtr = TIntrusiveConstPtr<TUint32Type>;
using TUint64TypePtr = TIntrusiveConstPtr<TUint64Type>;
using TFloatTypePtr = TIntrusiveConstPtr<TFloatType>;
using TDoubleTypePtr = TIntrusiveConstPtr<TDoubleType>;
using TStringTypePtr = TIntrusiveConstPtr<TStringType>;
using TUtf8TypePtr = TIntrusiveConstPtr<TUtf8Type>;
using TDateTypePtr = TIntrusiveConstPtr<TDateType>;
using TDatetimeTypePtr = TIntrusiveConstPtr<TDatetimeType>;
using TTimestampTypePtr = TIntrusiveConstPtr<TTimestampType>;
using TTzDateTypePtr = TIntrusiveConstPtr<TTzDateType>;
using TTzDatetimeTypePtr = TIntrusiveConstPtr<TTzDatetimeType>;
using TTzTimestampTypePtr = TIntrusiveConstPtr<TTzTimestampType>;
using TIntervalTypePtr = TIntrusiveConstPtr<TIntervalType>;
using TDecimalTypePtr = TIntrusiveConstPtr<TDecimalType>;
using TJsonTypePtr = TIntrusiveConstPtr<TJsonType>;
using TKsonTypePtr = TIntrusiveConstPtr<TKsonType>;
using TUuidTypePtr = TIntrusiveConstPtr<TUuidType>;
using TOptionalTypePtr = TIntrusiveConstPtr<TOptionalType>;
using TListTypePtr = TIntrusiveConstPtr<TListType>;
using TDictTypePtr = TIntrusiveConstPtr<TDictType>;
using TStructTypePtr = TIntrusiveConstPtr<TStructType>;
using TTupleTypePtr = TIntrusiveConstPtr<TTupleType>;
using TVariantTypePtr = TIntrusiveConstPtr<TVariantType>;
using TTaggedTypePtr = TIntrusiveConstPtr<TTaggedType>;

} // namespace NTi
