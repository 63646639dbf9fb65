#pragma once

#include <QString>

/// What user text must be like before it goes into a header line or a protocol command, and
/// the one way a refusal of such text is raised.
namespace qor::wiretext {

/// Every character is ASCII (below U+0080).
bool isAscii(const QString &text);
/// The text holds a CR or an LF.
bool hasLineBreak(const QString &text);
/// The text holds a CR, an LF or a NUL, any of which would end or corrupt a command line.
bool hasLineBreakOrNul(const QString &text);
/// The text holds a control character other than tab (C0 or DEL), line breaks included.
bool hasControl(const QString &text);

/// Refuses the text: throws MailError with the description, which must not quote a secret.
[[noreturn]] void refuse(const QString &description);

} // namespace qor::wiretext
