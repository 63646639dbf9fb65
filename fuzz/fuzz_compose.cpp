// Arbitrary From, To, Subject and text: whatever the composer accepts must come out as a
// message that keeps the line rules and reads back as typed.
#include <QList>

#include "mail/core/composer.h"
#include "mail/core/mailerror.h"

#include "composechecks.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void broken(const QString &what)
{
    std::fprintf(stderr, "fuzz_compose: %s\n", qPrintable(what));
    std::abort();
}

} // namespace

// The input is "From LF To LF Subject LF text": the three fields cannot hold a line break
// (the composer refuses one), the text may hold anything. The text is as a text edit gives
// it: line breaks as LF, no CR.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<int>(size));
    QList<QByteArray> pieces;
    int start = 0;
    while (pieces.size() < 3) {
        const int lf = input.indexOf('\n', start);
        if (lf < 0)
            return 0;
        pieces << input.mid(start, lf - start);
        start = lf + 1;
    }
    QByteArray text = input.mid(start);
    text.replace('\r', "");
    auto fromUtf8 = [](const QByteArray &b) { return QString::fromUtf8(b.constData(), b.size()); };
    const qor::OutgoingMail mail{fromUtf8(pieces.at(0)), fromUtf8(pieces.at(1)),
                                 fromUtf8(pieces.at(2)), fromUtf8(text)};
    // A reader drops the blanks at the start of a field value (RFC 5322 §2.2 puts none there
    // that mean anything), so a typed Subject that begins with one cannot read back as typed.
    if (mail.subject.startsWith(QLatin1Char(' ')) || mail.subject.startsWith(QLatin1Char('\t')))
        return 0;

    QByteArray message;
    try {
        message = qor::composeMessage(mail, [] { return quint64(42); });
    } catch (const qor::MailError &) {
        return 0; // refused before anything is sent: fine for any input
    }
    const QString rule = composechecks::brokenLineRule(message);
    if (!rule.isEmpty())
        broken(rule);
    const QString difference = composechecks::readBackDifference(message, mail);
    if (!difference.isEmpty())
        broken(difference);
    return 0;
}
