/*
 * Builds one constant vector of rows on first use and gives every caller the same reference to it.
 * A row joins the input bytes, the document type to parse them as, a verdict, and a string whose
 * meaning depends on that verdict: the event log for a valid input, the error message for an
 * invalid one. Inputs go through a helper that takes the length from the literal, so NUL bytes
 * inside them survive. Expected strings are plain literals, so an error that concerns a NUL or the
 * end of input shows it as the visible characters \x00. The rows own no text: their views point
 * into string literals.
 */
#pragma once

// A shared table of KSON documents, text and binary, valid and invalid, with the events
// a valid one gives (in the word form of TKsonEventLog) and the failure an invalid one
// gives in the push parser. Parsers are checked against it and against each other.
// Constant data; thread-safe.

#include <library/cpp/zr/kson_string/string.h>

#include <util/generic/strbuf.h>

#include <vector>

namespace NZR::NKson::NTesting {

////////////////////////////////////////////////////////////////////////////////

struct TKsonCorpusCase
{
    // A label for the row that plays no part in the parsing or in the expected result. Related
    // rows share wording, which helps when comparing them: int64_overflow and item_int64_overflow
    // hold the same number, 9223372036854775808, first as the whole document and then inside a
    // list, and both must fail with the same message. Keep such pairs together when changing one
    // of them, since a number that ends at the end of input and one that ends at a separator or a
    // bracket are separate cases here.
    TStringBuf Name;
    // The exact bytes to parse, with an explicit length. It may hold NUL bytes and bytes above
    // 0x7F, so use its size and never treat it as a C string. Some literals are split in two on
    // purpose, because a hex escape takes every hex digit after it: "\x02" followed directly by
    // "a" would become the single escape \x02a, and "\0" followed by "1" would become the octal
    // escape \01. In "\x01\x02k" no split is needed, as k is not a hex digit. Joining split
    // literals changes the input or fails to compile.
    TStringBuf Text;
    // Part of the test input, since the same bytes can be right under one type and wrong under
    // another. "1;2" gives two items as ListFragment, but as Node it fails with a stray ";" after
    // the first value. Empty text is a valid fragment with no events, yet an invalid Node. "1 2"
    // fails under both types with different messages: Node has already ended and reports a stray
    // "2", while ListFragment still expects a separator or the end. A check that ignores this
    // field would therefore compare against the wrong outcome.
    EKsonType Type = EKsonType::Node;
    // Selects how the next field is read, so check it first. An empty expected string is a real
    // expectation and not a gap: list_fragment_empty is valid and must give no events at all. Rows
    // are filled by position, so a row that gives the last field must also spell out the type and
    // this flag, even where they equal the defaults. Leaving one out would shift the later values
    // onto the wrong members.
    bool Valid = true;
    //! Valid: the events. Invalid: the push parser's failure (the inner error's message).
    TStringBuf Expected;
};

// Makes a view of a whole string literal, inner NUL bytes included. The parameter is a reference
// to an array, so the compiler deduces N from the literal, counting the terminator it adds.
// "[1]\0" has N = 5 and gives 4 bytes: the three visible characters and the NUL written by hand.
// An empty literal has N = 1 and gives an empty view. The result does not own its bytes, so pass a
// literal or another array that outlives the view. A plain pointer does not match this parameter,
// which keeps out inputs of unknown length.
template <size_t N>
constexpr TStringBuf KsonBytes(const char (&text)[N])
{
    // Only the last byte is dropped, the terminator that the compiler appends; NUL bytes written
    // in the literal stay. Building the view from the pointer alone would stop at the first NUL:
    // binary_double would shrink from 9 bytes to 1, and nul_node would look like empty input. N is
    // at least 1 because an array cannot have zero elements, so the subtraction cannot wrap. A
    // character buffer that is not filled to its end would bring its unused tail along, so this
    // suits literals best.
    return TStringBuf(text, N - 1);
}

// Valid rows come first and invalid ones after, but the flag in each row decides, not its
// position. Events show the parsed value and not its spelling: "+5" gives I:5, "1e3" gives D:1000
// and 00012 gives I:12. A list item is announced by * before its value, and attributes come before
// the node they belong to. Strings appear raw, so an S: event can itself contain a quote or a line
// break; compare whole strings instead of splitting them at spaces. Repeated keys are kept, so
// {a=1;a=2} gives both pairs in order.
inline const std::vector<TKsonCorpusCase>& GetKsonCorpus()
{
    // Initialized once, even if several threads make the first call together. In the binary rows,
    // integers are varints with 7 bits per byte, low bits first. After \x06 the value is plain: 80
    // 01 is 0 + (1 << 7) = 128. After \x02, and for the string length after \x01, it is zigzag
    // coded: 3 means -2, 4 means 2, and length 6 means 3 bytes. So \x01\x01 is length -1, and FE
    // FF FF FF 0F is 4294967294, a length of 2147483647 with just three bytes behind it. Ten
    // varint bytes are accepted, eleven are an error.
    static const std::vector<TKsonCorpusCase> corpus = {
        // Valid nodes, text.
        {"attributes_map_list", KsonBytes("<a=1>{b=[2;%true];c=#}"), EKsonType::Node, true,
            "< K:a I:1 > { K:b [ * I:2 * B:true ] K:c # }"},
        {"signed", KsonBytes("-5"), EKsonType::Node, true, "I:-5"},
        {"plus_signed", KsonBytes("+5"), EKsonType::Node, true, "I:5"},
        {"unsigned", KsonBytes("42u"), EKsonType::Node, true, "U:42"},
        {"plus_unsigned", KsonBytes("+5u"), EKsonType::Node, true, "U:5"},
        {"int64_max", KsonBytes("9223372036854775807"), EKsonType::Node, true, "I:9223372036854775807"},
        {"int64_min", KsonBytes("-9223372036854775808"), EKsonType::Node, true, "I:-9223372036854775808"},
        {"uint64_big", KsonBytes("9223372036854775808u"), EKsonType::Node, true, "U:9223372036854775808"},
        {"uint64_max", KsonBytes("18446744073709551615u"), EKsonType::Node, true, "U:18446744073709551615"},
        {"double_point", KsonBytes("1.5"), EKsonType::Node, true, "D:1.5"},
        {"double_exp", KsonBytes("1e3"), EKsonType::Node, true, "D:1000"},
        {"double_exp_upper", KsonBytes("1E-3"), EKsonType::Node, true, "D:0.001"},
        {"nan", KsonBytes("%nan"), EKsonType::Node, true, "D:nan"},
        {"inf", KsonBytes("%inf"), EKsonType::Node, true, "D:inf"},
        {"plus_inf", KsonBytes("%+inf"), EKsonType::Node, true, "D:inf"},
        {"minus_inf", KsonBytes("%-inf"), EKsonType::Node, true, "D:-inf"},
        {"true", KsonBytes("%true"), EKsonType::Node, true, "B:true"},
        {"false", KsonBytes("%false"), EKsonType::Node, true, "B:false"},
        {"entity", KsonBytes("#"), EKsonType::Node, true, "#"},
        {"entity_with_attributes", KsonBytes("<a=#>#"), EKsonType::Node, true, "< K:a # > #"},
        {"quoted_escaped_quote", KsonBytes("\"a\\\"b\""), EKsonType::Node, true, "S:a\"b"},
        {"quoted_escaped_backslash", KsonBytes("\"a\\\\\""), EKsonType::Node, true, "S:a\\"},
        {"quoted_hex", KsonBytes("\"\\x41\""), EKsonType::Node, true, "S:A"},
        {"quoted_octal", KsonBytes("\"\\101\""), EKsonType::Node, true, "S:A"},
        {"quoted_unicode", KsonBytes("\"\\u0041\""), EKsonType::Node, true, "S:A"},
        {"quoted_empty", KsonBytes("\"\""), EKsonType::Node, true, "S:"},
        {"quoted_raw_bytes", KsonBytes("\"a\nb\xC3\xA9\""), EKsonType::Node, true, "S:a\nb\xC3\xA9"},
        {"unquoted", KsonBytes("xyz"), EKsonType::Node, true, "S:xyz"},
        {"unquoted_underscore", KsonBytes("_x"), EKsonType::Node, true, "S:_x"},
        {"unquoted_punctuation", KsonBytes("a-b.c"), EKsonType::Node, true, "S:a-b.c"},
        {"unquoted_percent", KsonBytes("a%b"), EKsonType::Node, true, "S:a%b"},
        {"empty_list", KsonBytes("[]"), EKsonType::Node, true, "[ ]"},
        {"empty_map", KsonBytes("{}"), EKsonType::Node, true, "{ }"},
        {"empty_attributes", KsonBytes("<>1"), EKsonType::Node, true, "< > I:1"},
        {"trailing_separators", KsonBytes("[1;]"), EKsonType::Node, true, "[ * I:1 ]"},
        {"map_trailing_separator", KsonBytes("{a=1;}"), EKsonType::Node, true, "{ K:a I:1 }"},
        {"attributes_trailing_separator", KsonBytes("<a=1;>x"), EKsonType::Node, true, "< K:a I:1 > S:x"},
        {"whitespace_everywhere", KsonBytes(" \t\n{ a = 1 ; b = [ 2 ; 3 ] ; } \r\n"), EKsonType::Node, true,
            "{ K:a I:1 K:b [ * I:2 * I:3 ] }"},
        {"trailing_nul_and_space", KsonBytes("1 \0\n\0\0 "), EKsonType::Node, true, "I:1"},
        {"nul_after_list", KsonBytes("[1]\0"), EKsonType::Node, true, "[ * I:1 ]"},
        {"quoted_key", KsonBytes("{\"1\"=2}"), EKsonType::Node, true, "{ K:1 I:2 }"},
        {"empty_key", KsonBytes("{\"\"=2}"), EKsonType::Node, true, "{ K: I:2 }"},
        {"underscore_key", KsonBytes("{_1=2}"), EKsonType::Node, true, "{ K:_1 I:2 }"},
        {"dotted_key", KsonBytes("{a-b.c=1}"), EKsonType::Node, true, "{ K:a-b.c I:1 }"},
        {"repeated_key", KsonBytes("{a=1;a=2}"), EKsonType::Node, true, "{ K:a I:1 K:a I:2 }"},
        {"nested_attributes", KsonBytes("<a=<b=1>[{}]>2"), EKsonType::Node, true,
            "< K:a < K:b I:1 > [ * { } ] > I:2"},
        {"numbers_before_separators", KsonBytes("[1;-2;3u;4.5;{a=6}]"), EKsonType::Node, true,
            "[ * I:1 * I:-2 * U:3 * D:4.5 * { K:a I:6 } ]"},
        // Numbers as items and values, of every digit count around the quick readers' limits.
        {"item_digit_counts", KsonBytes("[1;12;1234567;12345678;123456789;-1234567;-12345678;+1234567;00012]"),
            EKsonType::Node, true,
            "[ * I:1 * I:12 * I:1234567 * I:12345678 * I:123456789 * I:-1234567 * I:-12345678 * I:1234567 * I:12 ]"},
        {"item_wide_numbers",
            KsonBytes("[123456789012345678;-123456789012345678;1234567890123456789u;18446744073709551615u;"
                      "9223372036854775807;-9223372036854775808;0u;+7u;-0]"),
            EKsonType::Node, true,
            "[ * I:123456789012345678 * I:-123456789012345678 * U:1234567890123456789 * U:18446744073709551615 "
            "* I:9223372036854775807 * I:-9223372036854775808 * U:0 * U:7 * I:0 ]"},
        {"value_numbers", KsonBytes("{a=1;b=-22;c=333u;d=4.5;e=7 ;f=8\n}"), EKsonType::Node, true,
            "{ K:a I:1 K:b I:-22 K:c U:333 K:d D:4.5 K:e I:7 K:f I:8 }"},
        {"list_fragment_numbers", KsonBytes("1;-22;333u;12345678901"), EKsonType::ListFragment, true,
            "* I:1 * I:-22 * U:333 * I:12345678901"},
        {"map_fragment_numbers", KsonBytes("a=1;b=22u;c=-12345678"), EKsonType::MapFragment, true,
            "K:a I:1 K:b U:22 K:c I:-12345678"},
        // Valid nodes, binary and mixed.
        {"binary_int64", KsonBytes("\x02\x03"), EKsonType::Node, true, "I:-2"},
        {"binary_uint64", KsonBytes("\x06\x80\x01"), EKsonType::Node, true, "U:128"},
        {"binary_string", KsonBytes("\x01\x06xyz"), EKsonType::Node, true, "S:xyz"},
        {"binary_empty_string", KsonBytes("\x01\x00"), EKsonType::Node, true, "S:"},
        {"binary_double", KsonBytes("\x03\x00\x00\x00\x00\x00\x00\xF0\x3F"), EKsonType::Node, true, "D:1"},
        {"binary_false", KsonBytes("\x04"), EKsonType::Node, true, "B:false"},
        {"binary_true", KsonBytes("\x05"), EKsonType::Node, true, "B:true"},
        {"binary_uint64_max", KsonBytes("\x06\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"), EKsonType::Node, true,
            "U:18446744073709551615"},
        {"binary_int64_min", KsonBytes("\x02\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"), EKsonType::Node, true,
            "I:-9223372036854775808"},
        {"binary_varint_long_zero", KsonBytes("\x06\x80\x00"), EKsonType::Node, true, "U:0"},
        {"mixed_list", KsonBytes("[1;\x02\x04;\"a\"]"), EKsonType::Node, true, "[ * I:1 * I:2 * S:a ]"},
        {"binary_key", KsonBytes("{\x01\x02k=\x05}"), EKsonType::Node, true, "{ K:k B:true }"},
        {"binary_map", KsonBytes("{\x01\x02"
                                 "a=\x02\x02;\x01\x02"
                                 "b=[\x04;\x06\x07]}"),
            EKsonType::Node, true,
            "{ K:a I:1 K:b [ * B:false * U:7 ] }"},
        // Fragments.
        {"list_fragment", KsonBytes("1;2"), EKsonType::ListFragment, true, "* I:1 * I:2"},
        {"list_fragment_trailing", KsonBytes("1;2;"), EKsonType::ListFragment, true, "* I:1 * I:2"},
        {"list_fragment_empty", KsonBytes(""), EKsonType::ListFragment, true, ""},
        {"list_fragment_spaces", KsonBytes(" \n "), EKsonType::ListFragment, true, ""},
        {"list_fragment_unquoted_last", KsonBytes("a;b"), EKsonType::ListFragment, true, "* S:a * S:b"},
        {"list_fragment_nul_ends", KsonBytes("1;2\0 \0"), EKsonType::ListFragment, true, "* I:1 * I:2"},
        {"map_fragment_nul_ends", KsonBytes("a=1;\0\n\0"), EKsonType::MapFragment, true, "K:a I:1"},
        {"map_fragment", KsonBytes("a=1;b=x"), EKsonType::MapFragment, true, "K:a I:1 K:b S:x"},
        {"map_fragment_trailing", KsonBytes("a=1;b=x;"), EKsonType::MapFragment, true, "K:a I:1 K:b S:x"},
        {"map_fragment_spaces", KsonBytes(" a = 1 ; b = 2 ; "), EKsonType::MapFragment, true, "K:a I:1 K:b I:2"},
        {"map_fragment_empty", KsonBytes(""), EKsonType::MapFragment, true, ""},

        // Invalid documents.
        {"empty_node", KsonBytes(""), EKsonType::Node, false, "Unexpected end of stream while parsing node"},
        {"spaces_node", KsonBytes("  "), EKsonType::Node, false, "Unexpected end of stream while parsing node"},
        {"nul_node", KsonBytes("\0 1"), EKsonType::Node, false, "Unexpected end of stream while parsing node"},
        {"two_nodes", KsonBytes("1 2"), EKsonType::Node, false, "Stray \"2\" found"},
        // A NUL byte ends a document like the end of input, but only whitespace and NUL
        // bytes may follow it.
        {"number_after_nul", KsonBytes("1\0"
                                       "1"),
            EKsonType::Node, false, "Stray \"1\" found"},
        {"bracket_after_nul", KsonBytes("[1]\0]"), EKsonType::Node, false, "Stray \"]\" found"},
        {"binary_after_nul", KsonBytes("\x05\0 \x05"), EKsonType::Node, false, "Stray \"\\x05\" found"},
        {"list_fragment_item_after_nul", KsonBytes("1;\0 2"), EKsonType::ListFragment, false, "Stray \"2\" found"},
        {"map_fragment_pair_after_nul", KsonBytes("a=1\0b=2"), EKsonType::MapFragment, false, "Stray \"b\" found"},
        {"nul_inside_list", KsonBytes("[1;\0 2]"), EKsonType::Node, false, "Unexpected end of stream while parsing node"},
        {"node_then_separator", KsonBytes("1;2"), EKsonType::Node, false,
            "Stray \";\" found; maybe you should use kson_type = \"list_fragment\""},
        {"list_fragment_without_separator", KsonBytes("1 2"), EKsonType::ListFragment, false,
            "Expected \";\" or \"\\x00\" but \"2\" found"},
        {"two_attribute_maps", KsonBytes("<a=1><b=2>3"), EKsonType::Node, false, "Unexpected \"<\" while parsing node"},
        {"high_byte", KsonBytes("\x80"), EKsonType::Node, false, "Unexpected \"\\x80\" while parsing node"},
        {"leading_point", KsonBytes(".5"), EKsonType::Node, false, "Unexpected \".\" while parsing node"},
        {"minus_letter", KsonBytes("-a"), EKsonType::Node, false, "Unexpected \"a\" in numeric literal"},
        {"number_letters", KsonBytes("12abc"), EKsonType::Node, false, "Unexpected \"a\" in numeric literal"},
        {"hex_number", KsonBytes("0x10"), EKsonType::Node, false, "Unexpected \"x\" in numeric literal"},
        {"upper_u", KsonBytes("5U"), EKsonType::Node, false, "Unexpected \"U\" in numeric literal"},
        {"negative_unsigned", KsonBytes("-5u"), EKsonType::Node, false, "Failed to parse Uint64 literal \"-5u\""},
        {"double_unsigned", KsonBytes("1.5u"), EKsonType::Node, false, "Failed to parse Uint64 literal \"1.5u\""},
        {"u_inside", KsonBytes("1u5"), EKsonType::Node, false, "Failed to parse Uint64 literal \"1u5\""},
        {"item_letters", KsonBytes("[12345678a]"), EKsonType::Node, false, "Unexpected \"a\" in numeric literal"},
        {"item_short_letters", KsonBytes("[12a;3]"), EKsonType::Node, false, "Unexpected \"a\" in numeric literal"},
        {"item_u_letter", KsonBytes("[12ux]"), EKsonType::Node, false, "Unexpected \"x\" in numeric literal"},
        {"item_negative_unsigned", KsonBytes("[-5u]"), EKsonType::Node, false, "Failed to parse Uint64 literal \"-5u\""},
        {"item_int64_overflow", KsonBytes("[9223372036854775808]"), EKsonType::Node, false,
            "Failed to parse Int64 literal \"9223372036854775808\""},
        {"item_uint64_overflow", KsonBytes("{a=18446744073709551616u}"), EKsonType::Node, false,
            "Failed to parse Uint64 literal \"18446744073709551616u\""},
        {"item_minus_alone", KsonBytes("[-;1]"), EKsonType::Node, false, "Failed to parse Int64 literal \"-\""},
        {"u_then_point", KsonBytes("1u.5"), EKsonType::Node, false, "Failed to parse Double literal \"1u.5\""},
        {"int64_overflow", KsonBytes("9223372036854775808"), EKsonType::Node, false,
            "Failed to parse Int64 literal \"9223372036854775808\""},
        {"minus_alone", KsonBytes("-"), EKsonType::Node, false, "Failed to parse Int64 literal \"-\""},
        {"plus_alone", KsonBytes("+"), EKsonType::Node, false, "Failed to parse Int64 literal \"+\""},
        {"inner_sign", KsonBytes("12-3"), EKsonType::Node, false, "Failed to parse Int64 literal \"12-3\""},
        {"capital_true", KsonBytes("%True"), EKsonType::Node, false, "Incorrect %-literal prefix: \"T\""},
        {"capital_nan", KsonBytes("%NaN"), EKsonType::Node, false, "Incorrect %-literal prefix: \"N\""},
        {"percent_at_end", KsonBytes("%"), EKsonType::Node, false, "Incorrect %-literal prefix: \"\\x00\""},
        {"bad_prefix", KsonBytes("%x"), EKsonType::Node, false, "Incorrect %-literal prefix: \"x\""},
        {"bad_true", KsonBytes("%trux"), EKsonType::Node, false, "Failed to parse Boolean literal \"trux\""},
        {"cut_false", KsonBytes("%fals"), EKsonType::Node, false, "Failed to parse Boolean literal \"fals\\x00\""},
        {"bad_nan", KsonBytes("%nax"), EKsonType::Node, false, "Incorrect %-literal prefix \"nax\", expected \"nan\""},
        {"bad_plus_inf", KsonBytes("%+nf"), EKsonType::Node, false,
            "Incorrect %-literal prefix \"+n\", expected \"+inf\""},
        {"true_then_letter", KsonBytes("[%truex]"), EKsonType::Node, false,
            "Expected \";\" or \"]\" but \"x\" found"},
        {"infinity_word", KsonBytes("%infinity"), EKsonType::Node, false, "Stray \"i\" found"},
        {"double_separator", KsonBytes("[1;;2]"), EKsonType::Node, false, "Unexpected \";\" while parsing node"},
        {"separator_only", KsonBytes("[;]"), EKsonType::Node, false, "Unexpected \";\" while parsing node"},
        {"map_double_separator", KsonBytes("{a=1;;b=2}"), EKsonType::Node, false,
            "Unexpected \";\" while parsing key"},
        {"map_separator_only", KsonBytes("{;}"), EKsonType::Node, false, "Unexpected \";\" while parsing key"},
        {"list_without_separator", KsonBytes("[1 2]"), EKsonType::Node, false,
            "Expected \";\" or \"]\" but \"2\" found"},
        {"list_with_comma", KsonBytes("[1,2]"), EKsonType::Node, false, "Expected \";\" or \"]\" but \",\" found"},
        {"map_without_separator", KsonBytes("{a=1 b=2}"), EKsonType::Node, false,
            "Expected \";\" or \"}\" but \"b\" found"},
        {"key_without_value", KsonBytes("{a}"), EKsonType::Node, false, "Expected \"=\" but \"}\" found"},
        {"key_then_number", KsonBytes("{a 1}"), EKsonType::Node, false, "Expected \"=\" but \"1\" found"},
        {"key_missing", KsonBytes("{=1}"), EKsonType::Node, false, "Unexpected \"=\" while parsing key"},
        {"number_key", KsonBytes("{1=2}"), EKsonType::Node, false, "Unexpected \"1\" while parsing key"},
        {"minus_key", KsonBytes("{-a=1}"), EKsonType::Node, false, "Unexpected \"-\" while parsing key"},
        {"percent_key", KsonBytes("{%true=1}"), EKsonType::Node, false, "Unexpected \"%\" while parsing key"},
        {"entity_key", KsonBytes("{#=1}"), EKsonType::Node, false, "Unexpected \"#\" while parsing key"},
        {"key_with_attributes", KsonBytes("{<x=1>a=1}"), EKsonType::Node, false,
            "Unexpected \"<\" while parsing key"},
        {"map_fragment_key_separator", KsonBytes("a=1;;b=2"), EKsonType::MapFragment, false,
            "Unexpected \";\" while parsing key"},
        {"map_fragment_no_key", KsonBytes("=1"), EKsonType::MapFragment, false, "Unexpected \"=\" while parsing key"},
        {"map_fragment_cut_key", KsonBytes("a"), EKsonType::MapFragment, false, "Premature end of stream"},
        {"map_fragment_cut_quoted_key", KsonBytes("\"a\""), EKsonType::MapFragment, false,
            "Expected \"=\" but \"\\x00\" found"},
        {"map_fragment_cut_value", KsonBytes("a="), EKsonType::MapFragment, false,
            "Unexpected end of stream while parsing node"},
        {"list_cut_after_space", KsonBytes("[1;2 "), EKsonType::Node, false,
            "Expected \";\" or \"]\" but \"\\x00\" found"},
        {"list_cut_in_number", KsonBytes("[1;2"), EKsonType::Node, false, "Premature end of stream"},
        {"list_underscore_after_number", KsonBytes("[1_]"), EKsonType::Node, false,
            "Expected \";\" or \"]\" but \"_\" found"},
        {"list_percent_after_number", KsonBytes("[1%]"), EKsonType::Node, false,
            "Expected \";\" or \"]\" but \"%\" found"},
        {"list_bracket_after_number", KsonBytes("[1[2]]"), EKsonType::Node, false,
            "Expected \";\" or \"]\" but \"[\" found"},
        {"unclosed_list", KsonBytes("[1;2;"), EKsonType::Node, false, "Unexpected end of stream while parsing node"},
        {"unclosed_empty_list", KsonBytes("[ "), EKsonType::Node, false, "Unexpected end of stream while parsing node"},
        {"unclosed_map", KsonBytes("{a=1;"), EKsonType::Node, false, "Unexpected \"\\x00\" while parsing key"},
        {"unclosed_map_in_number", KsonBytes("{a=1"), EKsonType::Node, false, "Premature end of stream"},
        {"unclosed_quoted", KsonBytes("\"abc"), EKsonType::Node, false, "Premature end of stream"},
        {"unclosed_attributes", KsonBytes("<a=1"), EKsonType::Node, false, "Premature end of stream"},
        {"wrong_closing", KsonBytes("[1}"), EKsonType::Node, false, "Expected \";\" or \"]\" but \"}\" found"},
        {"stray_after_map", KsonBytes("{}}"), EKsonType::Node, false, "Stray \"}\" found"},
        {"binary_negative_length", KsonBytes("\x01\x01"), EKsonType::Node, false,
            "Negative binary string literal length -1"},
        {"binary_string_cut", KsonBytes("\x01\x0A"
                                        "ab"),
            EKsonType::Node, false, "Premature end of stream"},
        {"binary_double_cut", KsonBytes("\x03\x00\x00"), EKsonType::Node, false, "Premature end of stream"},
        {"binary_varint_cut", KsonBytes("\x02\x80"), EKsonType::Node, false, "Premature end of stream"},
        {"binary_varint_too_long", KsonBytes("\x06\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x80\x01"), EKsonType::Node,
            false, "Error parsing varint value"},
        {"binary_length_too_long", KsonBytes("\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x80\x01"), EKsonType::Node,
            false, "Error parsing varint value"},
        {"binary_huge_length_cut", KsonBytes("\x01\xFE\xFF\xFF\xFF\x0F"
                                             "abc"),
            EKsonType::Node, false,
            "Premature end of stream"},
    };
    // The reference stays valid until static objects are destroyed at program exit, so callers can
    // keep it, or views taken from its rows, without copying. Because the function is inline, all
    // translation units of a program share this one vector. The vector is const and is not changed
    // after it is built, which is why concurrent readers need no lock. Avoid using it from the
    // destructor of another static object, which may run after the vector is gone.
    return corpus;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson::NTesting
