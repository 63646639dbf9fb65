#pragma once

#include <QList>
#include <QString>

class QSslCertificate;
class QSslError;

/// What the TLS layer's verdict on a server's certificates means for the user: which names
/// allow the host, and what a refusal is told as. Certificate texts come from the peer and are
/// shortened and cleared of control characters before they go into a text.
namespace qor {

/// Whether the certificate's subject alternative names allow the host as typed: when it has
/// DNS or IP entries one of them must match (RFC 6125 §6.4, a wildcard only as a whole first
/// label), the common name then not counting (§6.4.4); without any, true.
bool altNamesMatchHost(const QSslCertificate &certificate, const QString &host);

/// Why a certificate does not allow the host: the DNS and IP names it is for, a few of them.
QString hostMismatchText(const QSslCertificate &certificate);

/// The handshake's errors, each text once, joined by "; "; where the TLS layer names no
/// reason (a key or signature below its security level), what the certificates of the chain
/// show instead. Empty when there are no errors.
QString certificateErrorText(const QList<QSslError> &errors, const QList<QSslCertificate> &chain);

} // namespace qor
