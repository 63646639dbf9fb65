#pragma once

#include <QByteArray>
#include <QString>

namespace qor {

/// RFC 5322 §2.1.1: a line of a message holds at most 998 characters besides its CR LF.
constexpr int LineLengthLimit = 998;

/// How a header field's value is read, which decides where encoded words may stand.
enum class FieldSyntax {
    Unstructured, ///< free text (Subject): any run of it may be encoded
    AddressList, ///< an address list (From, To): the addresses stay as typed
};

/// The header field "name: value" with its CR LF, folded at white space to 78 columns when
/// all ASCII; otherwise, and where an ASCII value cannot fold within 998 columns or holds text
/// in the form of an encoded word, as RFC 2047 encoded words (see headerfields.cpp). Throws
/// MailError for a value with a line break or another control character, and for an address
/// outside ASCII or too long for a header line.
QByteArray headerField(const QByteArray &name, const QString &value, FieldSyntax syntax);

} // namespace qor
