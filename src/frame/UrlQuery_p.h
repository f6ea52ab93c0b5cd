#pragma once

// Internal: the URL rules every client shares.

#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>

namespace Srv {
namespace Cli {
namespace Detail {

/// True when \a text holds one of % & # = + and so travels base64-encoded in a path.
inline bool needsBase64Encoding(const QString& text)
{
    for (const QChar c : {QLatin1Char('%'), QLatin1Char('&'), QLatin1Char('#'), QLatin1Char('='),
                          QLatin1Char('+')}) {
        if (text.contains(c, Qt::CaseSensitive))
            return true;
    }
    return false;
}

/// Appends the query item key=value to \a url; existing items stay.
inline void addQueryParam(QUrl& url, const QString& key, const QString& value)
{
    QUrlQuery query(url);
    query.addQueryItem(key, value);
    url.setQuery(query);
}

} // namespace Detail
} // namespace Cli
} // namespace Srv
