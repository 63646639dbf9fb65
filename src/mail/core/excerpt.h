#pragma once

#include <QString>

namespace qor {

/// What a message box shows of a text that may carry a peer's: its first ExcerptLines lines
/// and at most ExcerptChars characters, then a last line saying how much was left out.
QString excerpt(const QString &text);
constexpr int ExcerptLines = 20;
constexpr int ExcerptChars = 2000;

} // namespace qor
