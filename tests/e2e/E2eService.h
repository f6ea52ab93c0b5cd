#pragma once

// srvd as the end-to-end tests run it: the demo solver for both kinds, one user, the
// process-oriented layout under "api" and the single-process layout under "single".

#include "support/SrvdInstance.h"
#include "support/TestHelpers.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

namespace E2e {

inline const QString kUser = QStringLiteral("alice");
inline const QString kPassword = QStringLiteral("s3cret pass");
inline const QString kProcessBase = QStringLiteral("api");
inline const QString kSingleBase = QStringLiteral("single");
inline const QByteArray kInput = "hello\nworld\n";

inline QJsonObject serviceConfig()
{
    const QString solver = QStringLiteral(SRVD_DEMO_DIR "/solver.sh");
    const QByteArray digest = SrvTest::md5Hex(kPassword.toUtf8());
    return {{"basePath", kProcessBase},
            {"singleBasePath", kSingleBase},
            {"serviceVersion", "9.9-e2e"},
            {"solvers", QJsonObject{{"Vorn", QJsonArray{solver, "--kind", "Vorn"}},
                                    {"Quilex", QJsonArray{solver, "--kind", "Quilex"}}}},
            {"users", QJsonObject{{kUser, QString::fromLatin1(digest)}}}};
}

/// What the demo solver writes to results/out.txt for kInput.
inline QByteArray expectedOutput(const QString& kind, const QString& params)
{
    return "solver: 2 lines, parameters: --kind " + kind.toUtf8() + (params.isEmpty() ? "" : " " + params.toUtf8())
        + "\nHELLO\nWORLD\n";
}

} // namespace E2e
