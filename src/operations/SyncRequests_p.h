#pragma once

// Internal: the synchronous one-request round trips that several clients make on their
// own paths. Each composes the URL with the client's (virtual) createUrl, waits through
// the request runner's nested wait and lets its ClientError through.

#include <client/ClientBase.h>

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

namespace Srv {
namespace Cli {
namespace Detail {

/// GET \a path; returns the whole reply body.
QByteArray getSync(ClientBase& client, const QString& path);
/// POST \a body serialised as indented JSON with the content type "application/json";
/// returns the whole reply body.
QByteArray postJsonSync(ClientBase& client, const QString& path, const QJsonObject& body);
/// DELETE \a path; the reply body is not read.
void deleteSync(ClientBase& client, const QString& path);

} // namespace Detail
} // namespace Cli
} // namespace Srv
