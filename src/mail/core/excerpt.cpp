#include "excerpt.h"

#include <algorithm>

namespace qor {

namespace {

// Where a text layout starts a new line; each counts as a line of an excerpt.
bool breaksLine(QChar c)
{
    const ushort u = c.unicode();
    return u == '\n' || u == '\r' || u == '\v' || u == '\f' || u == 0x85 || u == 0x2028
           || u == 0x2029;
}

} // namespace

QString excerpt(const QString &text)
{
    int cut = std::min(text.size(), ExcerptChars);
    int lines = 1;
    for (int i = 0; i < cut; ++i) {
        if (breaksLine(text.at(i)) && ++lines > ExcerptLines) {
            cut = i;
            break;
        }
    }
    if (cut == text.size())
        return text;
    if (cut > 0 && text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut) + QLatin1Char('\n') + QChar(0x2026)
           + QStringLiteral(" (%1 more characters)").arg(text.size() - cut);
}

} // namespace qor
