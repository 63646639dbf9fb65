#pragma once

#include <QByteArray>
#include <QString>

/// The MIME codecs of the mail core: transfer decodings (RFC 2045, uuencode), charsets, and
/// RFC 2047 encoded words both ways. Pure functions on bytes; lenient where they decode.
namespace qor::mime {

/// Quoted-printable (RFC 2045 §6.7): "=XX" is the byte, "=" at a line end a soft break, any
/// other "=" kept.
QByteArray decodeQuotedPrintable(const QByteArray &in);
/// Base64 (RFC 2045 §6.8), leniently: characters outside the alphabet skipped, a last
/// incomplete group decoded as if padded.
QByteArray decodeBase64(const QByteArray &in);
/// uudecoding, from the "begin" line when there is one, else from the first line.
QByteArray decodeUuencode(const QByteArray &in);
/// The transfer encodings the reader decodes (RFC 2045 §6 and uuencode); every other name
/// leaves the content as it is.
enum class TransferEncoding { Identity, QuotedPrintable, Base64, Uuencode };
/// The encoding a Content-Transfer-Encoding value names (any case, white space around allowed).
TransferEncoding transferEncoding(const QByteArray &value);
/// The content after the given transfer decoding.
QByteArray decodeTransfer(const QByteArray &content, TransferEncoding encoding);
/// The content after the transfer decoding named by a Content-Transfer-Encoding value
/// (any case, white space around allowed); unknown or empty names leave it unchanged.
QByteArray decodeTransfer(const QByteArray &content, const QByteArray &encoding);

/// The bytes read in the named charset; none, an unknown one or US-ASCII read as UTF-8, with
/// invalid sequences as U+FFFD.
QString decodeCharset(const QByteArray &bytes, const QByteArray &charset);
/// A raw header value for display: unfolded, RFC 2047 encoded words decoded (white space
/// between adjacent ones dropped), the rest read as UTF-8.
QString decodeHeaderText(const QByteArray &raw);

/// Where an encoded word stands (RFC 2047 §5): unstructured text, or a phrase or comment,
/// where fewer characters may go unencoded.
enum class WordContext { Text, Phrase };
/// The encoded text of an RFC 2047 Q word (§4.2) for the UTF-8 bytes.
QByteArray qEncode(const QByteArray &utf8, WordContext context);
/// The encoded text of the bytes in B ('B') or Q (any other) encoding, without "=?...?=".
QByteArray encodedText(const QByteArray &utf8, char encoding, WordContext context);
/// The length encodedText() would return.
int encodedTextLength(const QByteArray &utf8, char encoding, WordContext context);

} // namespace qor::mime
