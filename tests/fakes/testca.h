#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTemporaryDir>

/// A throwaway certificate authority and one server certificate for a host name (by default
/// "localhost") and 127.0.0.1 (common name, subject alternative names DNS and IP), made with
/// the openssl command when constructed and removed with the object. Check isValid() first:
/// a machine without openssl gives an invalid object whose error() says why.
class TestCa
{
public:
    explicit TestCa(const QString &serverName = QStringLiteral("localhost"));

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
    bool run(const QStringList &arguments);

    QTemporaryDir m_dir;
    QString m_error;
    QSslCertificate m_caCert;
    QSslCertificate m_serverCert;
    QSslKey m_serverKey;
};
