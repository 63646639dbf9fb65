#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QSet>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>
#include <QTcpServer>

class QTcpSocket;

/// A tiny HTTP/1.0 responder for tests: answers GET requests for the pages it was given with
/// 200 and anything else with 404, closes each connection, and records the paths requested.
/// Given a certificate and key it speaks HTTPS instead.
class HttpResponder : public QObject
{
    Q_OBJECT

public:
    explicit HttpResponder(QObject *parent = nullptr);

    /// Listens on the address and port of an authority such as "127.0.0.1:8471".
    bool listen(const QString &authority);
    /// Listens for HTTPS on the authority, with this certificate and key.
    bool listenTls(const QString &authority, const QSslCertificate &certificate,
                   const QSslKey &key);
    QString errorString() const { return server.errorString(); }
    quint16 port() const { return server.serverPort(); }

    /// Serves \a html at \a path (for example "/search.html").
    void addPage(const QByteArray &path, const QByteArray &html) { pages.insert(path, html); }
    /// Serves \a bytes at \a path as an attachment named \a fileName, to be saved.
    void addDownload(const QByteArray &path, const QByteArray &fileName, const QByteArray &bytes);
    /// \a path answers 401 with a Basic challenge for \a realm until a request carries
    /// \a user and \a password; then it serves the page added for it.
    void requireLogin(const QByteArray &path, const QByteArray &realm, const QByteArray &user,
                      const QByteArray &password);
    /// \a path is never answered: the connection stays open until the client gives up.
    void hang(const QByteArray &path) { hanging.insert(path); }
    /// How many times \a path was requested.
    int hits(const QByteArray &path) const { return requests.count(path); }
    /// Every request path, in order of arrival.
    QList<QByteArray> requests;
    /// The Authorization field of every request that had one, in order of arrival.
    QList<QByteArray> authorizations;

private:
    void answer(QTcpSocket *socket);
    void accept(QTcpSocket *socket);

    struct Login
    {
        QByteArray realm;
        QByteArray expected; // the whole Authorization value
    };

    // A server whose connections are QSslSockets that start TLS as they arrive.
    class Server : public QTcpServer
    {
    public:
        QSslCertificate certificate;
        QSslKey key;

    protected:
        void incomingConnection(qintptr descriptor) override;
    };

    Server server;
    QHash<QByteArray, QByteArray> pages;
    QHash<QByteArray, QByteArray> headers; // extra header lines of a page
    QHash<QByteArray, Login> logins;
    QSet<QByteArray> hanging;
};
