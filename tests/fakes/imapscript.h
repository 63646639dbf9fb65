#pragma once

// Script pieces for IMAP exchanges with ScriptedServer, shared by the client and window tests.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace imapscript {

/// An "S-RAW:" step that sends the bytes exactly (escaped for the server's step syntax).
inline QString rawStep(const QByteArray &bytes)
{
    QString step = QStringLiteral("S-RAW: ");
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\')
            step += QLatin1String("\\\\");
        else if (c == '\r')
            step += QLatin1String("\\r");
        else if (c == '\n')
            step += QLatin1String("\\n");
        else if (u < 0x20 || u >= 0x7f)
            step += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        else
            step += QLatin1Char(c);
    }
    return step;
}

/// A small message numbered n: "Sender n" and "Message n", body "Body of message n".
inline QByteArray sampleMessage(quint32 n)
{
    const QByteArray k = QByteArray::number(n);
    return "From: Sender " + k + " <s" + k + "@example.org>\r\nSubject: Message " + k
           + "\r\n\r\nBody of message " + k + "\r\n";
}

/// The list row the sample message n gives.
inline QString sampleRow(quint32 n)
{
    return QStringLiteral("Sender %1 <s%1@example.org> | Message %1").arg(n);
}

/// The client's FETCH of message n under the tag, the server's literal reply and tagged OK.
inline QStringList fetchExchange(const QByteArray &tag, quint32 n, const QByteArray &message)
{
    return {QStringLiteral("C: %1 FETCH %2 (RFC822)").arg(QString::fromLatin1(tag)).arg(n),
            QStringLiteral("S: * %1 FETCH (RFC822 {%2}").arg(n).arg(message.size()),
            rawStep(message), QStringLiteral("S: )"),
            QStringLiteral("S: %1 OK FETCH completed").arg(QString::fromLatin1(tag))};
}

/// The text with every secret replaced, for failure messages that show client bytes.
inline QString redacted(QByteArray text, const QList<QByteArray> &secrets)
{
    for (const QByteArray &secret : secrets) {
        if (!secret.isEmpty())
            text.replace(secret, "<redacted>");
    }
    return QString::fromUtf8(text);
}

/// "wrote ... expected ..." for a mismatch of client bytes, secrets redacted.
inline QString wireMismatch(const QByteArray &actual, const QByteArray &expected,
                            const QList<QByteArray> &secrets)
{
    return QStringLiteral("the client wrote:\n%1\nexpected:\n%2")
        .arg(redacted(actual, secrets), redacted(expected, secrets));
}

} // namespace imapscript
