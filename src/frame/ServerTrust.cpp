/*
 * Decides whether a TLS connection with certificate errors may go on, and words the refusal if
 * not. The errors of a reply are judged against the pinned key digests; the reply is then either
 * told to ignore exactly those errors or given the refusal text as a property. That text is read
 * back from the same reply once its handshake has failed, so judging has to come before the error
 * record is made.
 */
#include "frame/ServerTrust_p.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslKey>
#include <QtNetwork/QSslSocket>

#include <algorithm>

namespace Srv {
namespace Cli {
namespace Detail {

namespace {

// The reasons of a refused certificate, kept on its reply until the error record is made.
const char* const kRefusalProperty = "srvTlsRefusal";

// Errors that only say no trusted authority vouches for the certificate: a pinned key
// answers them. Everything else (names, dates, revocation, a broken signature) does not.
bool concernsTrustChain(const QSslError& error)
{
    // An allow list: an error code not named here falls to the default, and a matching pin does
    // not excuse it.
    switch (error.error()) {
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::CertificateUntrusted:
        return true;
    default:
        return false;
    }
}

QString quoted(const QString& text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QString subjectOf(const QSslCertificate& certificate)
{
    const QStringList names = certificate.subjectInfo(QSslCertificate::CommonName);
    return names.isEmpty() ? certificate.subjectDisplayName() : names.join(QStringLiteral(", "));
}

QString issuerOf(const QSslCertificate& certificate)
{
    const QStringList names = certificate.issuerInfo(QSslCertificate::CommonName);
    return names.isEmpty() ? certificate.issuerDisplayName() : names.join(QStringLiteral(", "));
}

// The hosts a certificate is for: its alternative names, else its common name.
QString hostsOf(const QSslCertificate& certificate)
{
    const auto alternatives = certificate.subjectAlternativeNames();
    QStringList hosts = alternatives.values(QSsl::DnsEntry);
    hosts += alternatives.values(QSsl::IpAddressEntry);
    // The common name counts only when there are no alternative names at all.
    if (hosts.isEmpty())
        hosts = certificate.subjectInfo(QSslCertificate::CommonName);
    return hosts.isEmpty() ? QStringLiteral("no host") : hosts.join(QStringLiteral(", "));
}

QString reasonOf(const QSslError& error, const QString& host)
{
    // This is the certificate the error is about, which can be an issuer further up the chain and
    // not the service's own.
    const QSslCertificate certificate = error.certificate();
    switch (error.error()) {
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
        return QStringLiteral("unknown issuer ") + quoted(issuerOf(certificate));
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
        return QStringLiteral("self-signed certificate ") + quoted(subjectOf(certificate));
    case QSslError::HostNameMismatch:
        return QStringLiteral("host name mismatch: the certificate is for %1, not %2").arg(hostsOf(certificate), host);
    case QSslError::CertificateExpired:
        return QStringLiteral("certificate expired on %1")
            .arg(certificate.expiryDate().toUTC().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss 'UTC'")));
    case QSslError::CertificateNotYetValid:
        return QStringLiteral("certificate not valid before %1")
            .arg(certificate.effectiveDate().toUTC().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss 'UTC'")));
    case QSslError::CertificateRevoked:
        return QStringLiteral("certificate revoked");
    default:
        return error.errorString();
    }
}

// The certificate the service presented for itself.
QSslCertificate serviceCertificate(const QNetworkReply& reply, const QList<QSslError>& errors)
{
    const QSslCertificate peer = reply.sslConfiguration().peerCertificate();
    if (!peer.isNull())
        return peer;
    // A chain starts with the service's own certificate, so its first entry stands in for a
    // missing peer certificate; the first error's certificate is the last resort.
    const QList<QSslCertificate> chain = reply.sslConfiguration().peerCertificateChain();
    return chain.isEmpty() ? (errors.isEmpty() ? QSslCertificate() : errors.first().certificate()) : chain.first();
}

} // namespace

QSslConfiguration requestTlsConfiguration(QSslConfiguration configuration, bool pinned)
{
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // With no authorities to trust, even a publicly issued certificate raises a chain error, so
    // the decision falls to the pins.
    if (pinned)
        configuration.setCaCertificates({});
    return configuration;
}

// Returns a null string for acceptance, which needs a matching pin and nothing but chain errors.
// Without pins the result is never null.
QString certificateRefusal(const QSslCertificate& certificate, const QList<QSslError>& errors, const QString& host,
                           const QList<QByteArray>& pins)
{
    QStringList reasons;
    auto addReason = [&reasons](const QString& reason) {
        // Different codes can give the same text: a missing local issuer and an unverifiable first
        // certificate both read "unknown issuer" with the same name.
        if (!reasons.contains(reason))
            reasons.append(reason);
    };
    if (pins.isEmpty()) {
        for (const QSslError& error : errors)
            addReason(reasonOf(error, host));
    } else {
        const QByteArray digest = publicKeyDigest(certificate);
        // True for an empty list too, so a matching pin without errors is accepted.
        const bool onlyTrustChain = std::all_of(errors.begin(), errors.end(), concernsTrustChain);
        // A pinned key that is self-signed and expired is refused for the expiry alone; an
        // unpinned self-signed one is refused for its key alone.
        if (pins.contains(digest)) {
            if (onlyTrustChain)
                return QString();
        } else {
            addReason(QStringLiteral("public key sha256//%1 is not a pinned one")
                          .arg(QString::fromLatin1(digest.toBase64())));
        }
        // Under pinning no authority is trusted: errors about the chain say nothing.
        for (const QSslError& error : errors) {
            if (!concernsTrustChain(error))
                addReason(reasonOf(error, host));
        }
    }
    return QStringLiteral("server certificate refused: ") + reasons.join(QStringLiteral("; "));
}

// Call this while the reply's sslErrors signal is being handled: Qt goes on with the handshake or
// drops it as soon as the handlers return.
void judgeCertificateErrors(QNetworkReply& reply, const QList<QSslError>& errors, const QList<QByteArray>& pins)
{
    const QString refusal = certificateRefusal(serviceCertificate(reply, errors), errors, reply.url().host(), pins);
    // Only the listed errors are waived, so a different one still fails the handshake.
    if (refusal.isNull())
        reply.ignoreSslErrors(errors);
    else
        keepTlsRefusal(reply, refusal);
}

void keepTlsRefusal(QNetworkReply& reply, const QString& refusal)
{
    reply.setProperty(kRefusalProperty, refusal);
}

QString tlsFailureDescription(const QNetworkReply& reply)
{
    if (reply.error() != QNetworkReply::SslHandshakeFailedError)
        return QString();
    const QVariant refusal = reply.property(kRefusalProperty);
    // Without a stored refusal the handshake failed for another reason, and Qt's own text is used.
    if (refusal.isValid())
        return refusal.toString();
    return reply.errorString();
}

QByteArray publicKeyDigest(const QSslCertificate& certificate)
{
    // Hashing a null certificate's empty key would yield an ordinary-looking 32-byte digest; the
    // empty result equals no real one.
    if (certificate.isNull())
        return QByteArray();
    // The digest covers the public key, not the certificate, so a certificate renewed with the
    // same key still matches its pin.
    return QCryptographicHash::hash(certificate.publicKey().toDer(), QCryptographicHash::Sha256);
}

} // namespace Detail
} // namespace Cli
} // namespace Srv
