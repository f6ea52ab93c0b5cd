#pragma once

// srvctl as the end-to-end tests run it: the service's password in one environment
// variable for --password-env, a wrong one in another.

#include "E2eService.h"

#include "support/ProgramRun.h"

namespace E2e {

inline const QString kGoodPasswordVariable = QStringLiteral("SRVCTL_TEST_PASSWORD");
inline const QString kBadPasswordVariable = QStringLiteral("SRVCTL_TEST_BAD_PASSWORD");

inline SrvTest::ProgramRun srvctl(const QStringList& arguments, int timeoutMs = 30000)
{
    const QMap<QString, QString> passwords{{kGoodPasswordVariable, kPassword},
                                           {kBadPasswordVariable, QStringLiteral("not the password")}};
    return SrvTest::runProgram(QStringLiteral(SRVCTL_PROGRAM), arguments, passwords, timeoutMs);
}

} // namespace E2e
