#include "wiretext.h"

#include "mailerror.h"

#include <algorithm>

namespace qor::wiretext {

bool isAscii(const QString &text)
{
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x80; });
}

bool hasLineBreak(const QString &text)
{
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
}

bool hasLineBreakOrNul(const QString &text)
{
    return hasLineBreak(text) || text.contains(QChar(0));
}

bool hasControl(const QString &text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) {
        return (c.unicode() < 0x20 && c != QLatin1Char('\t')) || c.unicode() == 0x7F;
    });
}

void refuse(const QString &description)
{
    throw MailError(description);
}

} // namespace qor::wiretext
