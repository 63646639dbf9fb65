#include "httpresponder.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <QUrl>

void HttpResponder::Server::incomingConnection(qintptr descriptor)
{
    if (certificate.isNull()) {
        QTcpServer::incomingConnection(descriptor);
        return;
    }
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(certificate);
    socket->setPrivateKey(key);
    socket->startServerEncryption();
    addPendingConnection(socket);
}

HttpResponder::HttpResponder(QObject *parent) : QObject(parent)
{
    connect(&server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = server.nextPendingConnection())
            accept(socket);
    });
}

void HttpResponder::accept(QTcpSocket *socket)
{
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { answer(socket); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

bool HttpResponder::listen(const QString &authority)
{
    const QUrl url(QStringLiteral("http://") + authority);
    QHostAddress address(url.host());
    if (address.isNull() && url.host() == QStringLiteral("localhost"))
        address = QHostAddress::LocalHost;
    return server.listen(address, quint16(url.port(80)));
}

bool HttpResponder::listenTls(const QString &authority, const QSslCertificate &certificate,
                              const QSslKey &key)
{
    server.certificate = certificate;
    server.key = key;
    return listen(authority);
}

void HttpResponder::addDownload(const QByteArray &path, const QByteArray &fileName,
                                const QByteArray &bytes)
{
    pages.insert(path, bytes);
    headers.insert(path, "Content-Type: application/octet-stream\r\n"
                         "Content-Disposition: attachment; filename=\""
                             + fileName + "\"\r\n");
}

void HttpResponder::requireLogin(const QByteArray &path, const QByteArray &realm,
                                 const QByteArray &user, const QByteArray &password)
{
    logins.insert(path, {realm, "Basic " + (user + ':' + password).toBase64()});
}

void HttpResponder::answer(QTcpSocket *socket)
{
    // The request head is complete once the empty line has arrived (RFC 7230 §3).
    if (!socket->property("head").toByteArray().isEmpty())
        return;
    const QByteArray buffered = socket->peek(socket->bytesAvailable());
    const int end = buffered.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    socket->setProperty("head", QByteArray("done"));
    const QList<QByteArray> lines = socket->read(end + 4).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    QByteArray authorization;
    for (const QByteArray &line : lines) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "authorization") {
            authorization = line.mid(colon + 1).trimmed();
            authorizations << authorization;
        }
    }
    QByteArray path = requestLine.value(1);
    const int query = path.indexOf('?');
    requests << path;
    if (query >= 0)
        path.truncate(query);
    if (hanging.contains(path))
        return;

    QByteArray response;
    const auto page = pages.constFind(path);
    const auto login = logins.constFind(path);
    if (login != logins.constEnd() && authorization != login->expected) {
        const QByteArray body = "<html><body>log in first</body></html>";
        response = "HTTP/1.0 401 Unauthorized\r\nContent-Type: text/html\r\n"
                   "WWW-Authenticate: Basic realm=\""
                   + login->realm + "\"\r\n";
        response +=
            "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
        response += body;
    } else if (requestLine.value(0) == "GET" && page != pages.constEnd()) {
        response = "HTTP/1.0 200 OK\r\n";
        response += headers.value(path, "Content-Type: text/html; charset=utf-8\r\n");
        response += "Content-Length: " + QByteArray::number(page->size()) + "\r\n";
        response += "Cache-Control: no-store\r\nConnection: close\r\n\r\n" + *page;
    } else {
        const QByteArray body = "<html><body>not here</body></html>";
        response = "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n";
        response +=
            "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
        response += body;
    }
    socket->write(response);
    socket->disconnectFromHost();
}
