#pragma once

// What every composed message must be, checked the same way by the composer's tests and by
// its fuzz target: each function returns what is wrong, or an empty text.

#include <QByteArray>
#include <QString>

#include "mail/core/composer.h"

namespace composechecks {

/// How the text must travel, by the rules rather than by the composer's choice: 7bit for
/// ASCII without CR or NUL whose lines fit in 998 characters once "From " lines have their ">".
bool travelsSevenBit(const QString &body);

/// The line rules every composed message keeps: ASCII, each line ended by CR LF, at most 998
/// characters (RFC 5322 §2.1.1); in the header at most 76 on a line with an encoded word
/// (RFC 2047 §2) and 78 on one that could fold (RFC 5322 §2.1.1).
QString brokenLineRule(const QByteArray &message);

/// Reads the composed message back with our own reader: the text, the subject and the
/// addresses with their display names are what was typed. The text as typed is what UTF-8 can
/// hold of it (a lone surrogate becomes "?"), with its line breaks as the reader shows them
/// and, when it travels as 7bit, a ">" before each line beginning "From ".
QString readBackDifference(const QByteArray &message, const qor::OutgoingMail &mail);

} // namespace composechecks
