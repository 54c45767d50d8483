/*
 * Checks the environment wrappers against the real process environment, with one variable that is
 * removed before and after use.
 */
#include <util/system/env.h>
#include <util/system/error.h>

#include <gtest/gtest.h>

#include <cstdlib>

TEST(TEnvTest, GetAndSet)
{
    unsetenv("K_ENV_TEST_VAR");
    EXPECT_EQ(GetEnv("K_ENV_TEST_VAR", "fallback"), "fallback");
    EXPECT_EQ(GetEnv("K_ENV_TEST_VAR"), "");

    SetEnv("K_ENV_TEST_VAR", "");
    EXPECT_EQ(GetEnv("K_ENV_TEST_VAR", "fallback"), ""); // set but empty is not the default

    SetEnv("K_ENV_TEST_VAR", "one");
    SetEnv("K_ENV_TEST_VAR", "two");
    EXPECT_EQ(GetEnv("K_ENV_TEST_VAR", "fallback"), "two");
    // Read past the wrapper to show that the process environment itself changed.
    EXPECT_STREQ(getenv("K_ENV_TEST_VAR"), "two");
    unsetenv("K_ENV_TEST_VAR");
}

TEST(TEnvTest, SetEnvFailureThrowsSystemError)
{
    try {
        SetEnv("", "x"); // an empty name is refused
        ADD_FAILURE() << "no exception";
    } catch (const TSystemError& e) {
        EXPECT_EQ(e.Status(), EINVAL);
        // 22 is EINVAL on Linux; the bracketed text at the start is strerror's wording for it.
        EXPECT_TRUE(TStringBuf(e.what()).EndsWith(": failed to SetEnv with error-code 22")) << e.what();
        EXPECT_TRUE(TStringBuf(e.what()).StartsWith("(Invalid argument) util/system/env.cpp:")) << e.what();
    }
}
