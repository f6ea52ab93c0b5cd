#pragma once

// Whom srvdesk trusts for an https service, kept per service in its settings: a file of
// certificate authorities and pinned public keys; and the probe that fetches the key a
// service presents, so that the user can decide to trust it.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QSslCertificate>

class QSslSocket;

namespace Srvdesk {

struct ServiceTrust
{
    QString authorityFile; ///< PEM file of authorities trusted beside the system's; empty: none
    QStringList pins;      ///< "sha256//BASE64" digests of accepted public keys

    /// The trust kept for \a service ("https://host:port"); empty when none is kept.
    static ServiceTrust load(const QString& service);
    void save(const QString& service) const;
};

/// "https://host:port" of an https service URL; empty for another URL.
QString serviceKey(const QString& url);
/// "sha256//BASE64" of the public key of \a certificate.
QString pinText(const QSslCertificate& certificate);

/// Fetches the certificate that the service at \a host : \a port presents, without
/// trusting it and without sending anything: the TLS handshake is read, then dropped.
/// Emits exactly one of its signals, later, and may be deleted afterwards.
class PresentedKeyProbe : public QObject
{
    Q_OBJECT

public:
    PresentedKeyProbe(const QString& host, quint16 port, const QNetworkProxy& proxy, QObject* parent);

Q_SIGNALS:
    void certificateFound(const QSslCertificate& certificate);
    void failed(const QString& reason);

private:
    void finish(const QSslCertificate& certificate, const QString& reason);

    QSslSocket* socket;
    bool done = false;
};

} // namespace Srvdesk
