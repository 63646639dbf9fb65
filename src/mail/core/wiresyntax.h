#pragma once

#include <QString>

/// What user text must be like before it goes into a header line or a protocol command.
namespace qor::wiresyntax {

/// Every character is ASCII (below U+0080).
bool isAscii(const QString &text);
/// The text holds a CR or an LF.
bool hasLineBreak(const QString &text);
/// The text holds a CR, an LF or a NUL, any of which would end or corrupt a command line.
bool hasLineBreakOrNul(const QString &text);
/// The text holds a control character other than tab (C0 or DEL), line breaks included.
bool hasControl(const QString &text);
/// The text is an RFC 5321 Mailbox (§4.1.2, address literals as in §4.1.3), which goes
/// between the angle brackets of MAIL and RCPT as it is without adding anything to them.
bool isMailbox(const QString &text);

} // namespace qor::wiresyntax
