#include "fieldsets.h"

qor::OutgoingMail FieldSets::next(QStringList &notes)
{
    qor::OutgoingMail mail;
    mail.from = mailbox(notes);
    const int count = 1 + below(4);
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            mail.to += pick({QStringLiteral(", "), QStringLiteral(","), QStringLiteral(" , ")});
        mail.to += mailbox(notes);
    }
    notes << QStringLiteral("%1 To").arg(count);
    mail.subject = subject(notes);
    mail.body = body(notes);
    return mail;
}

QString FieldSets::words(int count, const QStringList &pool, const QString &blank)
{
    QStringList out;
    for (int i = 0; i < count; ++i)
        out << pick(pool);
    return out.join(blank);
}

QString FieldSets::subject(QStringList &notes)
{
    const QStringList ascii{"Re:", "meeting", "at",      "noon", "a",   "quarterly-report",
                            "x",   "FWD:",    "(draft)", "50%",  "a,b", "\"quoted\"",
                            "end."};
    const QStringList other{QString::fromUtf8("Grüße"),        QString::fromUtf8("Ünal"),
                            QString::fromUtf8("日本語の件名"), QString::fromUtf8("ß"),
                            QString::fromUtf8("Ça"),           QStringLiteral("ok")};
    const QStringList emoji{QString::fromUtf8("😀"), QString::fromUtf8("👍🏽"),
                            QString::fromUtf8("🎉 party"), QStringLiteral("fine")};
    const QString blank = chance(20) ? QStringLiteral("  \t") : QStringLiteral(" ");
    QString subject;
    switch (below(7)) {
    case 0:
        notes << QStringLiteral("empty subject");
        return subject;
    case 1:
    case 2:
        subject = words(1 + below(40), ascii, blank);
        notes << QStringLiteral("ascii subject %1").arg(subject.size());
        break;
    case 3: {
        const int run = 40 + below(1200);
        subject = (chance(50) ? words(1 + below(3), ascii, blank) + blank : QString())
                  + QString(run, QLatin1Char('r'));
        notes << QStringLiteral("unbroken subject %1").arg(run);
        break;
    }
    case 4:
        subject = words(1 + below(30), ascii + other, blank);
        notes << QStringLiteral("non-ascii subject %1").arg(subject.size());
        break;
    case 5:
        subject = words(1 + below(20), ascii + emoji, blank);
        notes << QStringLiteral("emoji subject");
        break;
    default:
        subject = (chance(50) ? words(1 + below(3), ascii, blank) + blank : QString())
                  + pick({QStringLiteral("=?utf-8?Q?hi?="), QStringLiteral("=?ISO-8859-1?b?YQ==?="),
                          QStringLiteral("=?x?q?a b?=")});
        notes << QStringLiteral("encoded-word subject");
        break;
    }
    if (chance(15)) {
        subject += QStringLiteral("  ").left(1 + below(2));
        notes << QStringLiteral("trailing blanks");
    }
    // Readers drop the white space a Subject begins with, so none is typed there.
    return subject;
}

QString FieldSets::body(QStringList &notes)
{
    const QString sentence = QStringLiteral("The quick brown fox jumps over the lazy dog.");
    QStringList lines;
    const int count = below(12);
    // Half the texts keep to what goes as 7bit, so that both forms are well covered.
    const bool sevenBit = chance(50);
    for (int i = 0; i < count; ++i) {
        int kind = below(12);
        if (sevenBit && (kind == 3 || kind == 5 || kind == 6 || kind == 7))
            kind = 11;
        switch (kind) {
        case 0:
            lines << QStringLiteral("From ") + sentence;
            notes << QStringLiteral("From line");
            break;
        case 1:
            lines << pick({QStringLiteral("."), QStringLiteral(".."), QStringLiteral(".x")});
            notes << QStringLiteral("dot line");
            break;
        case 2:
            lines << QString();
            break;
        case 3: {
            const int length = 999 + below(700);
            lines << QString(length, QLatin1Char('w'));
            notes << QStringLiteral("line of %1").arg(length);
            break;
        }
        case 4:
            lines << pick(
                {QString(998, QLatin1Char('e')),
                 QStringLiteral("From ") + QString(992, QLatin1Char('e')),
                 QStringLiteral("From ") + QString(sevenBit ? 992 : 993, QLatin1Char('e'))});
            notes << QStringLiteral("line at the limit");
            break;
        case 5:
            lines << QString::fromUtf8("Zwölf Boxkämpfer jagen Viktor über den Deich.");
            notes << QStringLiteral("non-ascii text");
            break;
        case 6:
            lines << QString::fromUtf8("Emoji 😀👍🏽 in text");
            notes << QStringLiteral("emoji text");
            break;
        case 7:
            lines << QStringLiteral("nul") + QChar(0) + QStringLiteral("here");
            notes << QStringLiteral("NUL");
            break;
        case 8:
            lines << QString::fromLatin1("--" + m_boundary)
                         + pick({QString(), QStringLiteral("  "), QStringLiteral("--"),
                                 QStringLiteral(".0"), QStringLiteral(".0--")});
            notes << QStringLiteral("delimiter line");
            break;
        case 9:
            lines << pick({QStringLiteral(">From x"), QStringLiteral("from x"),
                           QStringLiteral(" From x"), QStringLiteral("From")});
            break;
        default:
            lines << sentence + QStringLiteral("\tWhy? ") + sentence;
            break;
        }
    }
    QString text = lines.join(QLatin1Char('\n'));
    if (chance(50))
        text += QLatin1Char('\n');
    return text;
}

QString FieldSets::mailbox(QStringList &notes)
{
    const QString address =
        pick({QStringLiteral("ann"), QStringLiteral("bob.smith"), QStringLiteral("o'neil"),
              QStringLiteral("x_y+tag"), QStringLiteral("\"john doe\"")})
        + QLatin1Char('@')
        + pick({QStringLiteral("example.org"), QStringLiteral("mail.example.com"),
                QString(40, QLatin1Char('d')) + QStringLiteral(".example")});
    QString name;
    switch (below(10)) {
    case 0:
    case 1:
        break;
    case 2:
        name = QStringLiteral("Ann Smith");
        break;
    case 3:
        name = pick({QStringLiteral("\"Doe, John\""), QStringLiteral("\"Bob \\\"B\\\" S\"")});
        notes << QStringLiteral("quoted name");
        break;
    case 4:
        name = pick({QString::fromUtf8("Jörg Müller"), QString::fromUtf8("\"Zoë, Ünal\""),
                     QString::fromUtf8("Łukasz (work)")});
        notes << QStringLiteral("non-ascii name");
        break;
    case 5:
        name = QString::fromUtf8("Party 🎉");
        notes << QStringLiteral("emoji name");
        break;
    case 6:
        name = QStringLiteral("=?utf-8?Q?hi?=");
        notes << QStringLiteral("encoded-word name");
        break;
    case 7:
        name = words(4 + below(20),
                     {QStringLiteral("Long"), QStringLiteral("Name"), QString::fromUtf8("Größe")},
                     QStringLiteral(" "));
        notes << QStringLiteral("long name");
        break;
    default:
        name = QString(60 + below(1100), QLatin1Char('n'));
        notes << QStringLiteral("unbroken name %1").arg(name.size());
        break;
    }
    QString box = name.isEmpty() ? address
                                 : name + (chance(80) ? QStringLiteral(" <") : QStringLiteral("<"))
                                       + address + QLatin1Char('>');
    if (chance(25)) {
        box += (chance(70) ? QStringLiteral(" ") : QString())
               + pick({QStringLiteral("(work)"), QString::fromUtf8("(Bäcker)"),
                       QString::fromUtf8("(a (nested) Jörg)"), QString::fromUtf8("(🎉)")});
        notes << QStringLiteral("comment");
    }
    return box;
}
