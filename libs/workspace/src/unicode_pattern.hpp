#pragma once
// RE2's \w, \d and \s (and \W, \D, \S) are ASCII. The search rewrites them into Unicode classes
// before RE2 compiles the expression, so "Ελλην\w+" finds Greek words:
//
//   \w  [\p{L}\p{Nl}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}]   letters, marks, digits, joiners
//   \d  \p{Nd}                                          decimal digits of every script
//   \s  the White_Space characters (\t \n \v \f \r, space, U+0085, U+00A0, U+1680, …, U+3000)
//
// and the negations as their complements, inside character classes too ([^\W\d] is the letters,
// [^\S\n] white space other than the line feed). Escaped backslashes, \Q…\E and POSIX classes
// such as [[:alpha:]] are left as written. The result is an ordinary RE2 expression, so matching
// stays linear-time.
//
// \b and \B use the same word characters. RE2 cannot look at the characters on both sides of a
// place, so each boundary is resolved from what stands beside it in the pattern:
//
//   known on both sides          holds or fails outright   "\w+\b " is "\w+ "
//   at the start of the match    the character before      "\bστοι" is "(?:^|[^<word>\n])στοι"
//   at the end of the match      the character after       "ία\b" is "ία(?:$|[^<word>\n])"
//   both                         either pair of characters "\b" alone
//
// A side is known when the character there is a word character or none whatever matches: a
// literal, \w \d \s \W, a class of such members, a group whose alternatives all agree, "^" or
// "$", or an item that may match nothing ("\w*") when what stands beyond it agrees. A match may
// then start one character early or end one late, which moves no line. A boundary with an
// unknown side ("\b." or "x*\b") keeps RE2's ASCII meaning.

#include <string>
#include <string_view>

namespace praxle::workspace {

std::string unicode_aware_pattern(std::string_view pattern);

}  // namespace praxle::workspace
