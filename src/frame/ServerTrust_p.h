#pragma once

// Internal: how a client's TLS settings reach its requests, and how the service's
// certificate is judged when Qt reports errors about it.

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslError>

class QNetworkReply;
class QSslCertificate;

namespace Srv {
namespace Cli {
namespace Detail {

/// The configuration of an https request: \a configuration with peer verification on.
/// With pinned keys no certificate authority is trusted, so that every certificate comes
/// to judgeCertificateErrors(), which accepts it by its key alone.
QSslConfiguration requestTlsConfiguration(QSslConfiguration configuration, bool pinned);

/// Decides on the certificate errors Qt reports for \a reply. With \a pins, the errors
/// are ignored when the service's key is a pinned one and they concern only the chain of
/// trust (a name mismatch or an expired certificate still fails). Errors not ignored fail
/// the handshake; their reasons are kept with the reply for its error record.
void judgeCertificateErrors(QNetworkReply& reply, const QList<QSslError>& errors, const QList<QByteArray>& pins);

/// The refusal of \a certificate, the service's own, with the verification \a errors at
/// \a host: "server certificate refused: " and the reasons, as judgeCertificateErrors()
/// words them; a null string when \a pins accept it.
QString certificateRefusal(const QSslCertificate& certificate, const QList<QSslError>& errors, const QString& host,
                           const QList<QByteArray>& pins);

/// Keeps \a refusal with \a reply for tlsFailureDescription().
void keepTlsRefusal(QNetworkReply& reply, const QString& refusal);

/// The description of a reply that failed its TLS handshake: the reasons kept by
/// judgeCertificateErrors(), or Qt's text for a handshake that failed otherwise (no TLS
/// on the other side, no common protocol). Null for any other reply.
QString tlsFailureDescription(const QNetworkReply& reply);

/// SHA-256 of the DER-encoded public key of \a certificate; empty for a null certificate.
QByteArray publicKeyDigest(const QSslCertificate& certificate);

} // namespace Detail
} // namespace Cli
} // namespace Srv
