#pragma once

// NZR::TSourceLocation: a place in the source (file name with static lifetime, line),
// used to record where objects and callbacks were created. A plain value; ordered by
// file name as text, then line. (The core library's ::TSourceLocation is a different type.)

namespace NZR {

class TSourceLocation
{
public:
    constexpr TSourceLocation() noexcept = default;

    constexpr TSourceLocation(const char* fileName, int line) noexcept
        : FileName_(fileName)
        , Line_(line)
    {
    }

    const char* GetFileName() const noexcept
    {
        return FileName_;
    }

    int GetLine() const noexcept
    {
        return Line_;
    }

    // A null file name orders as the empty string.
    bool operator<(const TSourceLocation& other) const noexcept;
    bool operator==(const TSourceLocation& other) const noexcept;

private:
    const char* FileName_ = nullptr;
    int Line_ = -1;
};

} // namespace NZR

#define ZR_CURRENT_SOURCE_LOCATION ::NZR::TSourceLocation(__FILE__, __LINE__)
