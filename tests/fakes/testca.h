#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

/// A throwaway certificate authority and one server certificate for a host name (by default
/// "localhost") and 127.0.0.1 (common name, subject alternative names DNS and IP), made with
/// the openssl command when constructed and removed with the object. Check isValid() first:
/// a machine without openssl gives an invalid object whose error() says why.
/// Options make other certificates: other names, weak keys, old signature digests.
class TestCa
{
public:
    enum class Key { EcP256, Rsa1024, Rsa2048 };

    struct Options
    {
        /// Empty: the subject has no common name.
        QString commonName;
        /// subjectAltName entries as openssl writes them ("DNS:a.example", "IP:192.0.2.1",
        /// "email:x@a.example"); empty: the certificate has no such extension.
        QStringList altNames;
        Key serverKey = Key::EcP256;
        Key caKey = Key::EcP256;
        /// The digest the CA signs the server certificate with ("sha256", "sha1", "md5").
        QString digest = QStringLiteral("sha256");
    };

    /// Common name and DNS name serverName, IP name 127.0.0.1, EC keys, SHA-256.
    explicit TestCa(const QString &serverName = QStringLiteral("localhost"));
    explicit TestCa(const Options &options);

    bool isValid() const { return m_error.isEmpty(); }
    /// Why the certificates could not be made; empty when valid.
    const QString &error() const { return m_error; }

    const QSslCertificate &caCertificate() const { return m_caCert; }
    const QSslCertificate &serverCertificate() const { return m_serverCert; }
    const QSslKey &serverKey() const { return m_serverKey; }

    /// PEM files, for servers that read them from disk.
    QString caCertificatePath() const;
    QString serverCertificatePath() const;
    QString serverKeyPath() const;

    /// Makes TLS clients of this process trust the CA (besides the system's CAs) by adding it
    /// to QSslConfiguration::defaultConfiguration(). Nothing outside the process changes.
    void installForClients() const;

private:
    void make(const Options &options);
    bool run(const QStringList &arguments);

    QTemporaryDir m_dir;
    QString m_error;
    QSslCertificate m_caCert;
    QSslCertificate m_serverCert;
    QSslKey m_serverKey;
};

/// For a test's initTestCase: makes a TestCa (for "localhost") into `ca` and installs it for the
/// clients of this process, or fails the calling test function with the reason it could not.
void setUpClientCa(std::unique_ptr<TestCa> &ca);
