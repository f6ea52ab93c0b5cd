#pragma once

// Arguments that a job runner must hand to a solver byte for byte: what command lines,
// shells and schedulers give a meaning of their own.

#include <QtCore/QByteArrayList>
#include <QtCore/QList>
#include <QtCore/QPair>

namespace SrvTest {

/// Name and arguments, one row each.
inline QList<QPair<const char*, QByteArrayList>> hardArguments()
{
    return {
        {"lone colons", {"a", ":", "b", ":"}},
        {"leading dashes", {"--output=/tmp/x", "-h", "--", "-"}},
        {"quotes", {"'", "it's", "\"quoted\"", "'\\''"}},
        {"shell syntax", {"$HOME", "`id`", "$(id)", "*", "a;b", "a|b", "&", "\\", "#not a comment"}},
        {"line breaks and tabs", {"two\nlines", "dos\r\nline", "tab\there", "\n"}},
        {"empty strings", {"", "x", ""}},
        {"non-ASCII", {"\xc3\xbc", "\xe6\x97\xa5\xe6\x9c\xac", "latin\xfc"}},
        {"scheduler patterns", {"%j", "%x.out", "%%", "#SBATCH --time=1"}},
    };
}

} // namespace SrvTest
