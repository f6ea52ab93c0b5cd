/*
 * Keeps the trust settings of each service in QSettings, under a group derived from its URL, and
 * reads the certificate a server presents. serviceKey() brings differently written URLs to one
 * form, so that they can share one entry. The probe connects, waits for the handshake, an error or
 * a timeout, and reports whichever comes first.
 */
#include "ServiceTrust.h"

#include <client/ClientBase.h>

#include <QtCore/QSettings>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QSslSocket>

namespace Srvdesk {

namespace {

// Ordinary Base64 can itself contain "/", so the URL alphabet is used, which has "_" in its place.
QString groupOf(const QString& service)
{
    // A service URL holds "/" and ":", which QSettings would take for groups.
    return QStringLiteral("trust/") + QString::fromLatin1(service.toUtf8().toBase64(QByteArray::Base64UrlEncoding));
}

} // namespace

ServiceTrust ServiceTrust::load(const QString& service)
{
    QSettings settings;
    settings.beginGroup(groupOf(service));
    return {settings.value(QStringLiteral("authorityFile")).toString(), settings.value(QStringLiteral("pins")).toStringList()};
}

void ServiceTrust::save(const QString& service) const
{
    QSettings settings;
    settings.beginGroup(groupOf(service));
    // The readable URL is stored beside the encoded group name; load() does not use it.
    settings.setValue(QStringLiteral("service"), service);
    settings.setValue(QStringLiteral("authorityFile"), authorityFile);
    settings.setValue(QStringLiteral("pins"), pins);
}

QString serviceKey(const QString& url)
{
    const QUrl parsed(url.trimmed());
    if (parsed.scheme().toLower() != QLatin1String("https") || parsed.host().isEmpty())
        return QString();
    const QString host = parsed.host().contains(QLatin1Char(':')) ? QLatin1Char('[') + parsed.host() + QLatin1Char(']')
                                                                  : parsed.host();
    return QStringLiteral("https://%1:%2").arg(host.toLower()).arg(parsed.port(443));
}

QString pinText(const QSslCertificate& certificate)
{
    return QStringLiteral("sha256//")
        + QString::fromLatin1(Srv::Cli::ClientBase::publicKeyDigest(certificate).toBase64());
}

PresentedKeyProbe::PresentedKeyProbe(const QString& host, quint16 port, const QNetworkProxy& proxy, QObject* parent)
    : QObject(parent), socket(new QSslSocket(this))
{
    // Nothing is trusted here: the certificate is only read, to be shown, and the
    // connection is dropped before anything is sent over it.
    socket->setPeerVerifyMode(QSslSocket::QueryPeer);
    if (proxy.type() != QNetworkProxy::DefaultProxy)
        socket->setProxy(proxy);
    // QueryPeer does not demand a valid certificate, so a self-signed one gets this far too.
    connect(socket, &QSslSocket::encrypted, this, [this] { finish(socket->peerCertificate(), QString()); });
    connect(socket, &QAbstractSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError) { finish(QSslCertificate(), socket->errorString()); });
    QString bare = host;
    // serviceKey() writes IPv6 hosts in brackets, but the socket wants the bare host.
    if (bare.startsWith(QLatin1Char('[')) && bare.endsWith(QLatin1Char(']')))
        bare = bare.mid(1, bare.size() - 2);
    // Connecting waits for the event loop, so the creator can connect to the signals first.
    QTimer::singleShot(0, this, [this, bare, port] { socket->connectToHostEncrypted(bare, port); });
    QTimer::singleShot(15000, this, [this] { finish(QSslCertificate(), tr("the service did not answer")); });
}

void PresentedKeyProbe::finish(const QSslCertificate& certificate, const QString& reason)
{
    // The 15-second timer still fires after a result, and abort() may raise further socket
    // signals. Setting the flag before abort() makes the first outcome the only one reported.
    if (done)
        return;
    done = true;
    socket->abort();
    if (certificate.isNull())
        Q_EMIT failed(reason);
    else
        Q_EMIT certificateFound(certificate);
}

} // namespace Srvdesk
