#pragma once

// TNonCopyable: a base that takes copy construction and copy assignment away from the
// classes deriving from it (privately or publicly). Moving is not provided either.

class TNonCopyable
{
protected:
    TNonCopyable() = default;
    ~TNonCopyable() = default;

public:
    TNonCopyable(const TNonCopyable&) = delete;
    TNonCopyable& operator=(const TNonCopyable&) = delete;
};
