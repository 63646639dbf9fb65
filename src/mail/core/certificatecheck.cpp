#include "certificatecheck.h"

#include <QHostAddress>
#include <QSslCertificate>
#include <QSslError>
#include <QSslKey>
#include <QStringList>
#include <QUrl>

namespace qor {

namespace {

// Certificate texts come from the peer: at most this many characters of one go into a
// description, control characters replaced.
constexpr int MaxNameShown = 64;
constexpr int MaxNamesShown = 3;

QString shownName(const QString &name)
{
    QString shown = name.left(MaxNameShown);
    for (QChar &c : shown) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            c = QChar::ReplacementCharacter;
    }
    return name.size() > MaxNameShown ? shown + QStringLiteral("\u2026") : shown;
}

// Reads one DER header (X.690 §8.1) at pos; on success pos is at the contents.
bool readDerHeader(const QByteArray &der, int &pos, char &tag, int &length)
{
    if (pos + 2 > der.size())
        return false;
    tag = der.at(pos++);
    const auto first = static_cast<unsigned char>(der.at(pos++));
    if (first < 0x80) {
        length = first;
    } else {
        const int count = first & 0x7f;
        if (count == 0 || count > 3 || pos + count > der.size())
            return false;
        length = 0;
        for (int i = 0; i < count; ++i)
            length = (length << 8) | static_cast<unsigned char>(der.at(pos++));
    }
    return length <= der.size() - pos;
}

// The hash of the issuer's signature (RFC 5280 §4.1.1.2) when it is one of those that no
// longer count as secure; empty otherwise.
QString weakSignatureHash(const QSslCertificate &certificate)
{
    const QByteArray der = certificate.toDer();
    int pos = 0;
    char tag = 0;
    int length = 0;
    // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue }
    if (!readDerHeader(der, pos, tag, length) || tag != 0x30)
        return {};
    if (!readDerHeader(der, pos, tag, length) || tag != 0x30)
        return {};
    pos += length;
    if (!readDerHeader(der, pos, tag, length) || tag != 0x30)
        return {};
    if (!readDerHeader(der, pos, tag, length) || tag != 0x06)
        return {};
    const QByteArray oid = der.mid(pos, length);
    static const struct
    {
        const char *oid;
        const char *hash;
    } weak[] = {
        {"\x2a\x86\x48\x86\xf7\x0d\x01\x01\x02", "MD2"}, // md2WithRSAEncryption
        {"\x2a\x86\x48\x86\xf7\x0d\x01\x01\x03", "MD4"}, // md4WithRSAEncryption
        {"\x2a\x86\x48\x86\xf7\x0d\x01\x01\x04", "MD5"}, // md5WithRSAEncryption
        {"\x2a\x86\x48\x86\xf7\x0d\x01\x01\x05", "SHA-1"}, // sha1WithRSAEncryption
        {"\x2b\x0e\x03\x02\x1d", "SHA-1"}, // sha1WithRSASignature (OIW)
        {"\x2a\x86\x48\xce\x3d\x04\x01", "SHA-1"}, // ecdsa-with-SHA1
        {"\x2a\x86\x48\xce\x38\x04\x03", "SHA-1"}, // id-dsa-with-sha1
    };
    for (const auto &entry : weak) {
        if (oid == QByteArray(entry.oid))
            return QString::fromLatin1(entry.hash);
    }
    return {};
}

// What makes the certificate too weak for the TLS layer's default security level (112-bit:
// RSA, DSA and DH keys of 2048 bits, elliptic curves of 224, no MD5 or SHA-1 signature);
// empty when none of that applies.
QString weakness(const QSslCertificate &certificate)
{
    QStringList found;
    const QSslKey key = certificate.publicKey();
    const int bits = key.length();
    if (bits > 0) {
        switch (key.algorithm()) {
        case QSsl::Rsa:
        case QSsl::Dsa:
        case QSsl::Dh:
            if (bits < 2048) {
                const char *name = key.algorithm() == QSsl::Rsa   ? "RSA"
                                   : key.algorithm() == QSsl::Dsa ? "DSA"
                                                                  : "DH";
                found << QStringLiteral("uses a %1-bit %2 key").arg(bits).arg(QLatin1String(name));
            }
            break;
        case QSsl::Ec:
            if (bits < 224)
                found << QStringLiteral("uses a %1-bit elliptic-curve key").arg(bits);
            break;
        case QSsl::Opaque:
            break;
        }
    }
    const QString hash = weakSignatureHash(certificate);
    if (!hash.isEmpty())
        found << QStringLiteral("is signed with %1").arg(hash);
    if (found.isEmpty())
        return {};
    return found.join(QStringLiteral(" and ")) + QStringLiteral(", too weak");
}

QString whose(const QSslCertificate &certificate, const QList<QSslCertificate> &chain)
{
    if (chain.indexOf(certificate) <= 0)
        return QStringLiteral("the server's certificate");
    const QStringList names = certificate.subjectInfo(QSslCertificate::CommonName);
    return QStringLiteral("the certificate of its issuer \"%1\"").arg(shownName(names.value(0)));
}

// Qt has no name for some refusals of OpenSSL's security level (a key too small, a digest too
// weak) and says "Unknown error"; the certificate tells what was refused.
QString unnamedRefusal(const QSslError &error, const QList<QSslCertificate> &chain)
{
    QList<QSslCertificate> suspects;
    if (!error.certificate().isNull())
        suspects << error.certificate();
    suspects += chain;
    for (const QSslCertificate &certificate : qAsConst(suspects)) {
        const QString text = weakness(certificate);
        if (!text.isEmpty())
            return whose(certificate, chain) + QLatin1Char(' ') + text;
    }
    return QStringLiteral("the TLS layer refused the server's certificate without naming "
                          "the reason");
}

// RFC 6125 §6.4.3, conservatively: "*" only as the whole left-most label, standing for one
// label, over at least two more labels (not "*.com"), and never for an IP address.
bool dnsNameMatches(const QString &presented, const QString &reference)
{
    for (const QChar c : presented) {
        if (c.unicode() > 0x7e || c.unicode() < 0x21)
            return false;
    }
    const QString name = presented.toLower();
    if (!name.contains(QLatin1Char('*')))
        return name == reference;
    if (!name.startsWith(QLatin1String("*.")) || name.count(QLatin1Char('*')) != 1)
        return false;
    const QString suffix = name.mid(1); // ".example.org"
    if (suffix.count(QLatin1Char('.')) < 2 || suffix.endsWith(QLatin1Char('.')))
        return false;
    if (!reference.endsWith(suffix))
        return false;
    const QString label = reference.left(reference.size() - suffix.size());
    return !label.isEmpty() && !label.contains(QLatin1Char('.'));
}

} // namespace

bool altNamesMatchHost(const QSslCertificate &certificate, const QString &host)
{
    const auto names = certificate.subjectAlternativeNames();
    const QList<QString> dnsNames = names.values(QSsl::DnsEntry);
    const QList<QString> ipNames = names.values(QSsl::IpAddressEntry);
    if (dnsNames.isEmpty() && ipNames.isEmpty())
        return true;
    QHostAddress address;
    if (address.setAddress(host)) {
        // An address matches only an iPAddress entry (RFC 5280 §4.2.1.6), never a DNS name.
        for (const QString &ip : ipNames) {
            if (QHostAddress(ip).isEqual(address, QHostAddress::StrictConversion))
                return true;
        }
        return false;
    }
    const QString reference = QString::fromLatin1(QUrl::toAce(host));
    if (reference.isEmpty())
        return false;
    for (const QString &dns : dnsNames) {
        if (dnsNameMatches(dns, reference))
            return true;
    }
    return false;
}

QString certificateErrorText(const QList<QSslError> &errors, const QList<QSslCertificate> &chain)
{
    QStringList texts;
    for (const QSslError &error : errors) {
        const QString text = error.error() == QSslError::UnspecifiedError
                                 ? unnamedRefusal(error, chain)
                                 : error.errorString();
        if (!texts.contains(text))
            texts << text;
    }
    return texts.join(QStringLiteral("; "));
}

QString hostMismatchText(const QSslCertificate &certificate)
{
    QStringList names;
    const auto altNames = certificate.subjectAlternativeNames();
    for (auto it = altNames.cbegin(); it != altNames.cend(); ++it) {
        if (it.key() != QSsl::DnsEntry && it.key() != QSsl::IpAddressEntry)
            continue;
        if (names.size() == MaxNamesShown) {
            names << QStringLiteral("\u2026");
            break;
        }
        names << shownName(it.value());
    }
    return QStringLiteral("the host name does not match the server's certificate, which is for "
                          "%1")
        .arg(names.join(QStringLiteral(", ")));
}

} // namespace qor
