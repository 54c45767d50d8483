/*
 * Cuts a path at each "/" and folds the pieces into a component list, which can be joined back
 * into text.
 */
#include "pathsplit.h"

void TPathSplitStore::AppendComponent(const TStringBuf comp)
{
    if (comp.empty() || comp == TStringBuf(".")) {
        return;
    }
    if (comp == TStringBuf("..")) {
        // With nothing to fold, ".." is stored like a name, so "../.." keeps both.
        if (!empty() && back() != TStringBuf("..")) {
            pop_back();
            return;
        }
    }
    push_back(comp);
}

TString TPathSplitStore::DoReconstruct(const TStringBuf separator) const
{
    // Only a reservation: room for one separator per component and some spare.
    size_t total = size() + 5;
    for (const TStringBuf& comp : *this) {
        total += comp.size();
    }

    TString result;
    result.reserve(total);
    if (Absolute) {
        result.append(Drive);
        result.append(separator);
    }
    for (size_t i = 0; i < size(); ++i) {
        if (i) {
            result.append(separator);
        }
        result.append((*this)[i]);
    }
    return result;
}

void TPathSplitTraitsUnix::DoParseFirstPart(const TStringBuf part)
{
    // AppendComponent would drop a lone "." and leave the list empty.
    if (part == TStringBuf(".")) {
        push_back(TStringBuf("."));
        return;
    }
    if (IsAbsolutePath(part)) {
        Absolute = true;
    }
    DoParsePart(part);
}

void TPathSplitTraitsUnix::DoParsePart(const TStringBuf part0)
{
    DoAppendHint(part0.size() / 8);

    size_t begin = 0;
    for (size_t sep = part0.find('/'); sep != TStringBuf::npos; sep = part0.find('/', begin)) {
        AppendComponent(part0.SubStr(begin, sep - begin));
        begin = sep + 1;
    }
    // The piece after the last separator; for "a/b/" it is empty and gets dropped.
    AppendComponent(part0.SubStr(begin));
}
