#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

namespace qor {

/// The sending form's texts that make up one message.
struct OutgoingMail
{
    QString from;
    QString to;
    QString subject;
    QString body;
};

/// Gives uniformly distributed 64-bit numbers; the composer draws the boundary from it.
using RandomSource = std::function<quint64()>;

/// The operating system's cryptographically strong random numbers.
RandomSource systemRandom();

/// Writes the message as it goes on the wire: a multipart/mixed entity holding one
/// text/plain part, CR LF line ends, pure ASCII, no line over 998 characters. Throws MailError
/// for a header value with a line break or another control character, or with an address
/// outside ASCII or too long for a header line.
QByteArray composeMessage(const OutgoingMail &mail, const RandomSource &random);

} // namespace qor
