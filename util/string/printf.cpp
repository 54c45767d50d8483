#include <util/string/printf.h>

#include <util/stream/printf.h>
#include <util/stream/str.h>

int vsprintf(TString& s, const char* fmt, va_list params)
{
    s.clear();
    TStringOutput out(s);
    Printf(out, fmt, params);
    return static_cast<int>(s.size());
}

TString Sprintf(const char* fmt, ...)
{
    TString s;
    va_list params;
    va_start(params, fmt);
    vsprintf(s, fmt, params);
    va_end(params);
    return s;
}
