#include "httpresponder.h"

#include <QTcpSocket>
#include <QUrl>

HttpResponder::HttpResponder(QObject *parent) : QObject(parent)
{
    connect(&server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { answer(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

bool HttpResponder::listen(const QString &authority)
{
    const QUrl url(QStringLiteral("http://") + authority);
    QHostAddress address(url.host());
    if (address.isNull() && url.host() == QStringLiteral("localhost"))
        address = QHostAddress::LocalHost;
    return server.listen(address, quint16(url.port(80)));
}

void HttpResponder::answer(QTcpSocket *socket)
{
    // The request head is complete once the empty line has arrived (RFC 7230 §3).
    if (!socket->property("head").toByteArray().isEmpty() || !socket->canReadLine())
        return;
    QByteArray buffered = socket->peek(socket->bytesAvailable());
    if (!buffered.contains("\r\n\r\n"))
        return;
    socket->setProperty("head", QByteArray("done"));
    const QList<QByteArray> requestLine = socket->readLine().trimmed().split(' ');
    QByteArray path = requestLine.value(1);
    const int query = path.indexOf('?');
    requests << path;
    if (query >= 0)
        path.truncate(query);

    QByteArray response;
    const auto page = pages.constFind(path);
    if (requestLine.value(0) == "GET" && page != pages.constEnd()) {
        response = "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n";
        response += "Content-Length: " + QByteArray::number(page->size()) + "\r\n";
        response += "Cache-Control: no-store\r\nConnection: close\r\n\r\n" + *page;
    } else {
        const QByteArray body = "<html><body>not here</body></html>";
        response = "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n";
        response += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
        response += body;
    }
    socket->write(response);
    socket->disconnectFromHost();
}
