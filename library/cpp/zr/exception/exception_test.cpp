/*
 * Checks that messages and inner exceptions survive a real throw and catch, including access
 * through the std::exception base.
 */
#include <library/cpp/zr/exception/exception.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace NZR {
namespace {

TEST(TSimpleExceptionTest, CarriesItsMessage)
{
    TSimpleException empty("");
    EXPECT_STREQ(empty.what(), "");

    try {
        throw TSimpleException("bad thing");
    } catch (const std::exception& ex) {
        EXPECT_STREQ(ex.what(), "bad thing");
        // The reference cast throws std::bad_cast if the caught object is not a TSimpleException,
        // which would fail the test.
        EXPECT_EQ(dynamic_cast<const TSimpleException&>(ex).GetMesage(), "bad thing");
    }
}

TEST(TCompositeExceptionTest, KeepsTheInnerException)
{
    TCompositeException alone("outer");
    EXPECT_FALSE(alone.GetInnerException());

    try {
        try {
            throw std::runtime_error("inner");
        } catch (...) {
            throw TCompositeException("outer", std::current_exception());
        }
    } catch (const TCompositeException& ex) {
        EXPECT_STREQ(ex.what(), "outer");
        // Must be fatal on failure, since rethrowing a null exception_ptr is undefined.
        ASSERT_TRUE(ex.GetInnerException());
        try {
            std::rethrow_exception(ex.GetInnerException());
        } catch (const std::runtime_error& inner) {
            EXPECT_STREQ(inner.what(), "inner");
        }
    }
}

} // namespace
} // namespace NZR
