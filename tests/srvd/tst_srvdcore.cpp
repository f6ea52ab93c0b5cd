// The service's core pieces: the credential check and the confinement of names to a
// file area.

#include "Auth.h"
#include "FileArea.h"
#include "Text.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

class TstSrvdCore : public QObject
{
    Q_OBJECT

private slots:
    void constantTimeEqual_data();
    void constantTimeEqual();
    void resolve_data();
    void resolve();
    void decoding();
};

void TstSrvdCore::constantTimeEqual_data()
{
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<bool>("equal");
    QTest::newRow("equal") << QByteArray("0123abcd") << QByteArray("0123abcd") << true;
    QTest::newRow("both empty") << QByteArray() << QByteArray() << true;
    QTest::newRow("first byte differs") << QByteArray("x123abcd") << QByteArray("0123abcd") << false;
    QTest::newRow("last byte differs") << QByteArray("0123abcx") << QByteArray("0123abcd") << false;
    QTest::newRow("a prefix") << QByteArray("0123") << QByteArray("0123abcd") << false;
    QTest::newRow("longer") << QByteArray("0123abcd0") << QByteArray("0123abcd") << false;
    QTest::newRow("empty against text") << QByteArray() << QByteArray("0123") << false;
    QTest::newRow("NUL padding is no match") << QByteArray("01\0\0", 4) << QByteArray("01") << false;
}

void TstSrvdCore::constantTimeEqual()
{
    // The comparison looks at every byte of the expected text whatever differs first;
    // the timing itself is not measured here.
    QFETCH(QByteArray, received);
    QFETCH(QByteArray, expected);
    QFETCH(bool, equal);
    QCOMPARE(srvd::constantTimeEqual(std::string_view(received.constData(), size_t(received.size())),
                                     std::string_view(expected.constData(), size_t(expected.size()))),
             equal);
}

void TstSrvdCore::resolve_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected"); ///< relative to the area; "-" for refused
    QTest::newRow("empty: the area") << "" << "";
    QTest::newRow("file") << "a.txt" << "a.txt";
    QTest::newRow("missing levels") << "new/deeper/x" << "new/deeper/x";
    QTest::newRow("dot segments and doubled slashes") << "./sub//b.txt" << "sub/b.txt";
    QTest::newRow("symlink staying inside") << "inner/b.txt" << "sub/b.txt";
    QTest::newRow("..") << "../x" << "-";
    QTest::newRow(".. after a real directory") << "sub/../a.txt" << "-";
    QTest::newRow("absolute") << "/etc/passwd" << "-";
    QTest::newRow("backslash") << "a\\b" << "-";
    QTest::newRow("symlink out") << "out/x" << "-";
    QTest::newRow("symlink to the area's parent") << "up" << "-";
    QTest::newRow("dangling symlink") << "dangling" << "-";
    QTest::newRow("dotdot-like names are fine") << "..a/b.." << "..a/b..";
}

void TstSrvdCore::resolve()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath() + "/area";
    QDir().mkpath(root + "/sub");
    QFile(root + "/a.txt").open(QIODevice::WriteOnly);
    QFile::link(root + "/sub", root + "/inner");
    QFile::link("/etc", root + "/out");
    QFile::link(root + "/..", root + "/up");
    QFile::link(root + "/missing", root + "/dangling");

    const srvd::FileArea area(root.toStdString());
    const auto resolved = area.resolve(name.toStdString());
    if (expected == "-") {
        QVERIFY2(!resolved, resolved ? resolved->c_str() : "");
        return;
    }
    QVERIFY(resolved);
    QCOMPARE(QString::fromStdString(*resolved), expected.isEmpty() ? root : root + "/" + expected);

    const std::string withNul("a\0b", 3);
    QVERIFY(!area.resolve(withNul));
}

void TstSrvdCore::decoding()
{
    QCOMPARE(srvd::percentDecode("a%20b%2Fc+d%zz%4"), std::string("a b/c+d%zz%4"));
    QCOMPARE(srvd::decodePartName("q%22x%0d%0A%20%"), std::string("q\"x\r\n%20%"));
    QCOMPARE(srvd::base64Decode("YStiLnR4dA=="), std::optional<std::string>("a+b.txt"));
    QCOMPARE(srvd::base64Decode("YStiLnR4dA"), std::optional<std::string>("a+b.txt"));
    QCOMPARE(srvd::base64Decode("//8="), std::optional<std::string>("\xff\xff"));
    QVERIFY(!srvd::base64Decode("a b"));
    QVERIFY(!srvd::base64Decode("abcde"));
    QCOMPARE(srvd::splitWhitespace("  a\tb  c \n"), (std::vector<std::string>{"a", "b", "c"}));
}

QTEST_GUILESS_MAIN(TstSrvdCore)
#include "tst_srvdcore.moc"
