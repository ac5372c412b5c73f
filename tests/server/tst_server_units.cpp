// Pieces of the server that decide on their own: the key seal, the master
// key file, the database URL, the operator's dates, the role names, serve's
// options, and the JSON and log text the server writes by hand.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <limits>
#include <memory>
#include <random>

#include "Admin.h"
#include "ApiError.h"
#include "ContentServer.h"
#include "Database.h"
#include "JsonBody.h"
#include "JsonWriter.h"
#include "KeyRequestLog.h"
#include "KeyVault.h"
#include "Role.h"
#include "ServeOptions.h"
#include "Service.h"
#include "Store.h"

namespace {

// Every field an option of serve can set, as text, so that a test sees which
// ones one option changed.
QMap<QString, QString> serveFields(const ServeSettings& s)
{
    const auto n = [](auto v) { return QString::number(qint64(v)); };
    const FrontOptions& f = s.http.front;
    return {
        {"address", s.address.toString()},
        {"port", n(s.port)},
        {"tlsCert", s.tlsCert.value_or(QStringLiteral("<none>"))},
        {"tlsKey", s.tlsKey.value_or(QStringLiteral("<none>"))},
        {"behindTlsProxy", n(s.behindTlsProxy)},
        {"serviceThreads", n(s.serviceThreads)},
        {"accessLifetimeMs", n(s.service.accessLifetimeMs)},
        {"renewalWindowMs", n(s.service.renewalWindowMs)},
        {"sessionLifetimeMs", n(s.service.sessionLifetimeMs)},
        {"hashThreads", n(s.http.hashThreads)},
        {"hashNice", n(s.http.hashNice)},
        {"headerTimeoutMs", n(f.headerTimeout.count())},
        {"bodyTimeoutMs", n(f.bodyTimeout.count())},
        {"idleTimeoutMs", n(f.idleTimeout.count())},
        {"maxConnections", n(f.maxConnections)},
        {"maxConnectionsPerAddress", n(f.maxConnectionsPerAddress)},
        {"maxBufferedBytes", n(f.maxBufferedBytes)},
        {"httpThreads", n(f.threads)},
    };
}

// The option of that name in a table made over `s`, or nothing.
std::optional<ServeOption> serveOption(ServeSettings& s, const QString& name)
{
    for (ServeOption& o : serveOptions(s)) {
        if (QLatin1String(o.name) == name) {
            return o;
        }
    }
    return std::nullopt;
}

}  // namespace

class ServerUnitsTest : public QObject
{
    Q_OBJECT

private slots:
    void idShapes_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<bool>("requireDashes");
        QTest::addColumn<QString>("keyId");     // empty: refused
        QTest::addColumn<QString>("deviceId");  // the same text as a device id
        const QString lower = QStringLiteral("0123abcd-4567-89ef-0123-456789abcdef");
        const QString plain = QStringLiteral("0123abcd456789ef0123456789abcdef");
        QTest::newRow("dashed") << lower << true << lower << "";
        QTest::newRow("dashed, capitals") << lower.toUpper() << true << lower << "";
        QTest::newRow("plain, where allowed") << plain << false << lower << plain;
        QTest::newRow("plain, capitals") << plain.toUpper() << false << lower << plain;
        QTest::newRow("plain, dashes required") << plain << true << "" << plain;
        QTest::newRow("dash out of place")
            << QStringLiteral("0123abc-d4567-89ef-0123-456789abcdef") << false << ""
            << "";
        QTest::newRow("one short") << plain.chopped(1) << false << ""
                                   << "";
        QTest::newRow("one long") << plain + u'0' << false << ""
                                  << "";
        QTest::newRow("not hex") << QString(plain).replace(0, 1, u'g') << false << ""
                                 << "";
        QTest::newRow("full-width digit")
            << QString(plain).replace(0, 1, QChar(0xFF10)) << false << ""
            << "";
        QTest::newRow("trailing newline") << lower + u'\n' << false << ""
                                          << "";
        QTest::newRow("empty") << QString() << false << ""
                               << "";
    }

    // Ids are taken only whole and in one of their shapes, and stored lower case.
    void idShapes()
    {
        QFETCH(QString, raw);
        QFETCH(bool, requireDashes);
        QFETCH(QString, keyId);
        QFETCH(QString, deviceId);
        QCOMPARE(Service::normalizeKeyId(raw, requireDashes), keyId);
        QCOMPARE(Service::normalizeDeviceId(raw), deviceId);
    }

    void keyRequestIdsPurgeByTime_data()
    {
        QTest::addColumn<qint64>("at");
        QTest::addColumn<quint64>("distinct");
        QTest::addColumn<qint64>("before");
        QTest::addColumn<bool>("purged");
        const qint64 now = 1'765'000'000'000;  // a time of these years, in ms
        QTest::newRow("a millisecond older") << now - 1 << quint64(7) << now << true;
        QTest::newRow("the same millisecond") << now << quint64(0) << now << false;
        QTest::newRow("newer") << now + 1 << quint64(0) << now << false;
        // Fixed width: unpadded, "9" would sort after "10" and "f" after "10".
        QTest::newRow("9 before 10") << qint64(9) << quint64(0) << qint64(10) << true;
        QTest::newRow("0xf before 0x10") << qint64(0xf) << quint64(0) << qint64(0x10) << true;
        QTest::newRow("largest distinct part, older") << now - 1 << ~quint64(0) << now << true;
        QTest::newRow("a clock before 1970 is at 0")
            << qint64(-5) << quint64(1) << qint64(1) << true;
        QTest::newRow("the last millisecond") << std::numeric_limits<qint64>::max() << quint64(0)
                                              << std::numeric_limits<qint64>::max() << false;
    }

    // The log is purged with one comparison of texts, id < the prefix of the
    // time before which entries go: that must be the comparison of times.
    void keyRequestIdsPurgeByTime()
    {
        QFETCH(qint64, at);
        QFETCH(quint64, distinct);
        QFETCH(qint64, before);
        QFETCH(bool, purged);
        const QString id = Store::keyRequestId(at, distinct);
        QCOMPARE(id.size(), 32);
        QVERIFY(id.startsWith(Store::keyRequestIdPrefix(at)));
        QCOMPARE(id, id.toLower());
        QCOMPARE(id < Store::keyRequestIdPrefix(before), purged);
        // The distinct part tells two entries of one millisecond apart.
        QVERIFY(Store::keyRequestId(at, distinct ^ 1) != id);
    }

    // What waits in the key-request log comes out as it went in: every
    // field, empty ones, any script, from several threads at once, each
    // entry once; past the cap, new entries are counted as dropped.
    void keyRequestLogKeepsEveryEntryWhole()
    {
        KeyRequestLog log;
        KeyRequestEntry e;
        e.id = QStringLiteral("0000018c-aaaa");
        e.at = 1'700'000'000'123;
        e.userId = QStringLiteral("u-1");
        e.deviceId = QStringLiteral("0123456789abcdef0123456789abcdef");
        e.deviceName = QStringLiteral("客厅的电脑 🎬");
        e.clientAddress = QStringLiteral("2001:db8::1");
        e.keyId = QStringLiteral("k-1");
        e.result = QStringLiteral("OK");  // merchantId left empty
        log.add(e);
        int dropped = -1;
        const QList<KeyRequestEntry> one = log.take(&dropped).entries();
        QCOMPARE(dropped, 0);
        QCOMPARE(one.size(), 1);
        const KeyRequestEntry& got = one.first();
        QCOMPARE(got.id, e.id);
        QCOMPARE(got.at, e.at);
        QCOMPARE(got.userId, e.userId);
        QCOMPARE(got.deviceId, e.deviceId);
        QCOMPARE(got.deviceName, e.deviceName);
        QCOMPARE(got.clientAddress, e.clientAddress);
        QCOMPARE(got.keyId, e.keyId);
        QVERIFY(got.merchantId.isEmpty());
        QCOMPARE(got.result, e.result);
        QVERIFY(log.take(&dropped).isEmpty());

        // Two threads add while this one keeps taking.
        constexpr int kEach = 20000;
        auto adder = [&log](const QString& prefix) {
            return QThread::create([&log, prefix] {
                for (int i = 0; i < kEach; ++i) {
                    KeyRequestEntry entry;
                    entry.id = prefix + QString::number(i);
                    entry.at = i;
                    entry.deviceName = QString(i % 7, QChar(u'机'));
                    entry.result = QStringLiteral("OK");
                    log.add(entry);
                }
            });
        };
        std::unique_ptr<QThread> a(adder(QStringLiteral("a-")));
        std::unique_ptr<QThread> b(adder(QStringLiteral("b-")));
        a->start();
        b->start();
        QSet<QString> seen;
        auto collect = [&] {
            for (const KeyRequestEntry& entry : log.take(&dropped).entries()) {
                QVERIFY2(!seen.contains(entry.id), qPrintable(entry.id));
                seen.insert(entry.id);
                const int i = entry.id.mid(2).toInt();
                QCOMPARE(entry.at, qint64(i));
                QCOMPARE(entry.deviceName, QString(i % 7, QChar(u'机')));
                QCOMPARE(entry.result, QStringLiteral("OK"));
            }
        };
        while (!a->isFinished() || !b->isFinished()) {
            collect();
            QThread::msleep(1);
        }
        a->wait();
        b->wait();
        collect();
        QCOMPARE(seen.size(), 2 * kEach);

        for (int i = 0; i < KeyRequestLog::kMaxWaiting + 3; ++i) {
            log.add(e);
        }
        QCOMPARE(log.take(&dropped).size(), KeyRequestLog::kMaxWaiting);
        QCOMPARE(dropped, 3);
        log.add(e);
        QCOMPARE(log.take(&dropped).size(), 1);
        QCOMPARE(dropped, 0);
    }

    void sealOpensOnlyUnchanged_data()
    {
        QTest::addColumn<int>("flipAt");  // byte of the sealed blob to flip; -1: none
        QTest::addColumn<QString>("openWithId");
        QTest::addColumn<bool>("opens");
        const QString id = QStringLiteral("11111111-1111-4111-8111-111111111111");
        QTest::newRow("untouched") << -1 << id << true;
        QTest::newRow("nonce") << 0 << id << false;
        QTest::newRow("ciphertext") << 12 << id << false;
        QTest::newRow("ciphertext end") << 43 << id << false;
        QTest::newRow("tag") << 50 << id << false;
        QTest::newRow("other key id")
            << -1 << QStringLiteral("11111111-1111-4111-8111-111111111112") << false;
    }

    void sealOpensOnlyUnchanged()
    {
        QFETCH(int, flipAt);
        QFETCH(QString, openWithId);
        QFETCH(bool, opens);
        const QString id = QStringLiteral("11111111-1111-4111-8111-111111111111");
        KeyVault vault(QByteArray(32, '\x42'));
        const QByteArray key =
            QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
        QString sealed = vault.seal(key, id);
        QVERIFY(sealed.startsWith("v1:"));
        QByteArray blob = QByteArray::fromBase64(sealed.mid(3).toLatin1());
        QCOMPARE(blob.size(), 12 + 32 + 16);
        if (flipAt >= 0) {
            blob[flipAt] = char(blob[flipAt] ^ 0x01);
            sealed = "v1:" + QString::fromLatin1(blob.toBase64());
        }
        const auto opened = vault.open(sealed, openWithId);
        QCOMPARE(opened.has_value(), opens);
        if (opens) {
            QCOMPARE(*opened, key);
        }
    }

    void sealIsFreshEachTimeAndNeedsTheMasterKey()
    {
        const QString id = QStringLiteral("id");
        KeyVault vault(QByteArray(32, '\x01'));
        const QByteArray key(32, 'k');
        const QString a = vault.seal(key, id);
        QVERIFY(a != vault.seal(key, id));  // random nonce
        KeyVault other(QByteArray(32, '\x02'));
        QVERIFY(!other.open(a, id));
        QVERIFY(!vault.open(QStringLiteral("v1:") + QString(20, 'A'), id));
        QVERIFY(!vault.open(QStringLiteral("v2:") + a.mid(3), id));
    }

    // Vaults with other master keys on one thread, one made where another
    // was, and a refused open between good ones: each opens with its own
    // key, whatever the thread kept from the one before.
    void opensWithItsOwnKeyOnAThread()
    {
        const QString id = QStringLiteral("id");
        const QByteArray key(32, 'k');
        std::optional<KeyVault> vault;  // the first, then the third in its place
        vault.emplace(QByteArray(32, '\x01'));
        KeyVault* first = &*vault;
        KeyVault second(QByteArray(32, '\x02'));
        const QString byFirst = first->seal(key, id);
        const QString bySecond = second.seal(key, id);
        for (int round = 0; round < 2; ++round) {
            QCOMPARE(first->open(byFirst, id).value_or(QByteArray()), key);
            QVERIFY(!first->open(bySecond, id));
            QCOMPARE(second.open(bySecond, id).value_or(QByteArray()), key);
            QVERIFY(!second.open(bySecond, QStringLiteral("other id")));
        }
        vault.reset();
        vault.emplace(QByteArray(32, '\x03'));
        QCOMPARE(&*vault, first);  // where the first was, with another key
        QVERIFY(!vault->open(byFirst, id));
        QCOMPARE(vault->open(vault->seal(key, id), id).value_or(QByteArray()), key);
        KeyVault::releaseThreadState();
        QCOMPARE(second.open(bySecond, id).value_or(QByteArray()), key);
    }

    void masterKeyFile()
    {
        QTemporaryDir dir;
        QString error;
        const QByteArray first = KeyVault::loadMasterKey(dir.path() + "/data", {}, &error);
        QCOMPARE(first.size(), 32);
        const QString path = dir.path() + "/data/master.key";
        QCOMPARE(QFile::permissions(path) & 0x7777,
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
        // Later starts read the same key back.
        QCOMPARE(KeyVault::loadMasterKey(dir.path() + "/data", {}, &error), first);
        // The environment wins over the file.
        const QByteArray env(32, '\x07');
        QCOMPARE(KeyVault::loadMasterKey(dir.path() + "/data", env.toBase64(), &error), env);
        // A key others can read is refused, as is a malformed one.
        QFile::setPermissions(path, QFile::permissions(path) | QFile::ReadOther);
        QVERIFY(KeyVault::loadMasterKey(dir.path() + "/data", {}, &error).isEmpty());
        QVERIFY(error.contains("chmod"));
        QVERIFY(
            KeyVault::loadMasterKey(dir.path(), QByteArray(31, 'x').toBase64(), &error).isEmpty());
        QVERIFY(KeyVault::loadMasterKey(dir.path(), "not base64 !!", &error).isEmpty());
    }

    void databaseUrls_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("postgres");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("options");
        QTest::newRow("sqlite relative") << "sqlite:data/v.db" << true << false << "" << -1 << ""
                                         << ""
                                         << "";
        QTest::newRow("sqlite absolute")
            << "sqlite:///var/lib/v.db" << true << false << "" << -1 << ""
            << ""
            << "";
        QTest::newRow("sqlite without path") << "sqlite:" << false << false << "" << -1 << ""
                                             << ""
                                             << "";
        QTest::newRow("postgres full")
            << "postgresql://vc:s3cret@db.example:5433/veilcast?sslmode=require" << true << true
            << "db.example" << 5433 << "vc"
            << "veilcast"
            << "sslmode=require";
        QTest::newRow("postgres socket") << "postgres://postgres@localhost/v?host=/tmp/pg&port=6000"
                                         << true << true << "/tmp/pg" << 6000 << "postgres"
                                         << "v"
                                         << "";
        QTest::newRow("postgres no database")
            << "postgresql://db.example:5432/" << false << true << "" << -1 << ""
            << ""
            << "";
        QTest::newRow("postgres bad port")
            << "postgresql://h/v?port=abc" << false << true << "" << -1 << ""
            << ""
            << "";
        QTest::newRow("option smuggling")
            << "postgresql://h/v?sslmode=disable;host%3Devil" << false << true << "" << -1 << ""
            << ""
            << "";
        QTest::newRow("other scheme") << "mysql://h/v" << false << false << "" << -1 << ""
                                      << ""
                                      << "";
    }

    void databaseUrls()
    {
        QFETCH(QString, url);
        QFETCH(bool, valid);
        QFETCH(bool, postgres);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, user);
        QFETCH(QString, database);
        QFETCH(QString, options);
        QString error;
        const auto c = parseDatabaseUrl(url, &error);
        QCOMPARE(c.has_value(), valid);
        if (!valid) {
            QVERIFY(!error.isEmpty());
            return;
        }
        QCOMPARE(c->kind == DbConfig::Kind::Postgres, postgres);
        if (postgres) {
            QCOMPARE(c->host, host);
            QCOMPARE(c->port, port);
            QCOMPARE(c->user, user);
            QCOMPARE(c->database, database);
            QCOMPARE(c->connectOptions, options);
        } else {
            QVERIFY(url.endsWith(c->sqlitePath));
        }
    }

    void adminTimes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("expected");  // ISO UTC; empty: no end
        QTest::newRow("never") << "never" << true << "";
        QTest::newRow("empty") << "" << true << "";
        QTest::newRow("date means through that day")
            << "2030-05-31" << true << "2030-06-01T00:00:00.000Z";
        QTest::newRow("UTC time") << "2030-05-31T12:00:00Z" << true << "2030-05-31T12:00:00.000Z";
        QTest::newRow("with offset")
            << "2030-05-31T12:00:00+08:00" << true << "2030-05-31T04:00:00.000Z";
        QTest::newRow("no zone reads as UTC")
            << "2030-05-31T12:00:00" << true << "2030-05-31T12:00:00.000Z";
        QTest::newRow("nonsense") << "tomorrow" << false << "";
        QTest::newRow("bad date") << "2030-02-30" << false << "";
    }

    void adminTimes()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(QString, expected);
        bool parsed = false;
        const auto t = parseAdminTime(text, &parsed);
        QCOMPARE(parsed, ok);
        if (ok) {
            QCOMPARE(t.has_value(), !expected.isEmpty());
            if (t) {
                QCOMPARE(QDateTime::fromMSecsSinceEpoch(*t, Qt::UTC).toString(Qt::ISODateWithMs),
                         expected);
            }
        }
    }
    // The names are what the users table's CHECK admits, so anything looser
    // would reach the database as a refused insert instead of a clear no.
    void roleNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("role");  // -1: not a role
        QTest::newRow("viewer") << "viewer" << int(Role::Viewer);
        QTest::newRow("merchant") << "merchant" << int(Role::Merchant);
        QTest::newRow("admin") << "admin" << int(Role::Admin);
        QTest::newRow("other case") << "Admin" << -1;
        QTest::newRow("padded") << " admin" << -1;
        QTest::newRow("empty") << "" << -1;
        QTest::newRow("unknown") << "root" << -1;
    }

    void roleNames()
    {
        QFETCH(QString, name);
        QFETCH(int, role);
        const auto parsed = roleFromName(name);
        QCOMPARE(parsed ? int(*parsed) : -1, role);
        if (parsed) {
            QCOMPARE(roleName(*parsed), name);
        }
    }

    // Each option sets its own field, in the field's unit, and no other.
    void serveOptionsSetTheirFields_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("expected");
        const auto row = [](const char* option, const char* value, const char* field,
                            const char* expected) {
            QTest::newRow(option) << option << value << field << expected;
        };
        row("listen", "::1", "address", "::1");
        row("port", "9000", "port", "9000");
        row("tls-cert", "c.pem", "tlsCert", "c.pem");
        row("tls-key", "", "tlsKey", "");
        row("behind-tls-proxy", "", "behindTlsProxy", "1");
        row("access-lifetime", "7", "accessLifetimeMs", "7000");
        row("renewal-window", "8", "renewalWindowMs", "8000");
        row("hash-threads", "5", "hashThreads", "5");
        row("hash-nice", "19", "hashNice", "19");
        row("session-lifetime", "9", "sessionLifetimeMs", "9000");
        row("header-timeout", "0.25", "headerTimeoutMs", "250");
        row("body-timeout", "1.5", "bodyTimeoutMs", "1500");
        row("idle-timeout", "2", "idleTimeoutMs", "2000");
        row("max-connections", "11", "maxConnections", "11");
        row("max-connections-per-address", "0", "maxConnectionsPerAddress", "0");
        row("max-buffered-kib", "3", "maxBufferedBytes", "3072");
        row("service-threads", "0", "serviceThreads", "0");
        row("http-threads", "3", "httpThreads", "3");
    }

    void serveOptionsSetTheirFields()
    {
        QFETCH(QString, option);
        QFETCH(QString, value);
        QFETCH(QString, field);
        QFETCH(QString, expected);
        ServeSettings s;
        QMap<QString, QString> want = serveFields(s);
        QVERIFY2(want.contains(field), qPrintable(field));
        want[field] = expected;
        const auto o = serveOption(s, option);
        QVERIFY(o);
        QCOMPARE(o->read(value), QString());
        QCOMPARE(serveFields(s), want);
    }

    void serveOptionsRefuseBadValues_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("why");
        const QString seconds = QStringLiteral("--%1 wants a positive number of seconds");
        const QString atLeast = QStringLiteral("--%1 wants a number of at least %2");
        QTest::newRow("listen: a name") << "listen"
                                        << "example.org"
                                        << "--listen wants an IP address, not example.org";
        QTest::newRow("port: too high") << "port"
                                        << "65536"
                                        << "bad --port";
        QTest::newRow("port: negative") << "port"
                                        << "-1"
                                        << "bad --port";
        QTest::newRow("lifetime: zero") << "access-lifetime"
                                        << "0" << seconds.arg("access-lifetime");
        QTest::newRow("lifetime: a fraction") << "session-lifetime"
                                              << "1.5" << seconds.arg("session-lifetime");
        QTest::newRow("timeout: zero") << "header-timeout"
                                       << "0" << seconds.arg("header-timeout");
        QTest::newRow("timeout: over a day") << "idle-timeout"
                                             << "86401" << seconds.arg("idle-timeout");
        QTest::newRow("count: below 1") << "max-connections"
                                        << "0" << atLeast.arg("max-connections").arg(1);
        QTest::newRow("count: below 0")
            << "max-connections-per-address"
            << "-1" << atLeast.arg("max-connections-per-address").arg(0);
        QTest::newRow("count: past the ceiling")
            << "http-threads"
            << "2000000000000" << atLeast.arg("http-threads").arg(1);
        QTest::newRow("kib: zero") << "max-buffered-kib"
                                   << "0" << atLeast.arg("max-buffered-kib").arg(1);
        QTest::newRow("count: not a number") << "service-threads"
                                             << "many" << atLeast.arg("service-threads").arg(0);
        QTest::newRow("nice: negative") << "hash-nice"
                                        << "-1" << atLeast.arg("hash-nice").arg(0);
        QTest::newRow("nice: past 19") << "hash-nice"
                                       << "20"
                                       << "--hash-nice wants a value from 0 to 19";
    }

    void serveOptionsRefuseBadValues()
    {
        QFETCH(QString, option);
        QFETCH(QString, value);
        QFETCH(QString, why);
        ServeSettings s;
        const auto o = serveOption(s, option);
        QVERIFY(o);
        QCOMPARE(o->read(value), why);
    }

    void jsonBodies_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("problem");
        const int none = int(JsonBody::Problem::None);
        const int notObject = int(JsonBody::Problem::NotAnObject);
        const int dup = int(JsonBody::Problem::DuplicateKey);
        QTest::newRow("plain object") << QByteArray(R"({"a":1,"b":"a"})") << none;
        QTest::newRow("same key in sibling objects")
            << QByteArray(R"({"x":{"a":1},"y":{"a":2}})") << none;
        QTest::newRow("key text as a value") << QByteArray(R"({"a":"a","b":["a","a"]})") << none;
        QTest::newRow("escaped quote in a key") << QByteArray("{\"a\\\"\":1,\"a\":2}") << none;
        QTest::newRow("case differs") << QByteArray(R"({"a":1,"A":2})") << none;
        QTest::newRow("repeated key") << QByteArray(R"({"a":1,"a":2})") << dup;
        QTest::newRow("repeated after a nested object")
            << QByteArray(R"({"a":{"b":1,"c":[1,{"d":2}]},"a":3})") << dup;
        QTest::newRow("repeated inside a nested object")
            << QByteArray(R"({"x":{"b":1,"b":1}})") << dup;
        QTest::newRow("repeated inside an array") << QByteArray(R"({"x":[{"b":1,"b":1}]})") << dup;
        QTest::newRow("repeated through a \\u escape")
            << QByteArray(R"({"keyId":1,"\u006beyId":2})") << dup;
        QTest::newRow("repeated through a surrogate pair")
            << QByteArray("{\"\xf0\x9f\x98\x80\":1,\"\\ud83d\\ude00\":2}") << dup;
        QTest::newRow("array") << QByteArray("[1]") << notObject;
        QTest::newRow("broken") << QByteArray(R"({"a":)") << notObject;
        QTest::newRow("empty") << QByteArray() << notObject;
    }

    void jsonBodies()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, problem);
        QJsonObject out;
        QCOMPARE(int(JsonBody::parse(text, &out)), problem);
        QCOMPARE(out.isEmpty(), problem != int(JsonBody::Problem::None));
    }

    void flatBodies_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("members");  // "key=value"; empty: refused
        const QStringList refused;
        QTest::newRow("key request")
            << QByteArray(R"({"keyId":"k-1","fileId":"f","deviceId":"d","deviceName":"pc"})")
            << QStringList{"keyId=k-1", "fileId=f", "deviceId=d", "deviceName=pc"};
        QTest::newRow("spaces everywhere")
            << QByteArray(" \r\n{ \"a\" :\t\"b\" , \"c\":\"\" }\n ") << QStringList{"a=b", "c="};
        QTest::newRow("empty object") << QByteArray("{ }") << QStringList{};
        QTest::newRow("chinese and an emoji")
            << QByteArray("{\"deviceName\":\"\xe6\xb5\x8b\xe8\xaf\x95\xf0\x9f\x98\x80\"}")
            << QStringList{
                   QString::fromUtf8("deviceName=\xe6\xb5\x8b\xe8\xaf\x95\xf0\x9f\x98\x80")};
        QTest::newRow("an escape") << QByteArray("{\"a\":\"b\\\"c\"}") << refused;
        QTest::newRow("a \\u escape in a key") << QByteArray(R"({"\u0061":"b"})") << refused;
        QTest::newRow("a number") << QByteArray(R"({"a":1})") << refused;
        QTest::newRow("null") << QByteArray(R"({"a":null})") << refused;
        QTest::newRow("nested") << QByteArray(R"({"a":{"b":"c"}})") << refused;
        QTest::newRow("repeated key") << QByteArray(R"({"a":"b","a":"c"})") << refused;
        QTest::newRow("trailing comma") << QByteArray(R"({"a":"b",})") << refused;
        QTest::newRow("garbage after") << QByteArray(R"({"a":"b"}x)") << refused;
        QTest::newRow("two objects") << QByteArray(R"({"a":"b"}{})") << refused;
        QTest::newRow("unclosed") << QByteArray(R"({"a":"b")") << refused;
        QTest::newRow("unclosed string") << QByteArray("{\"a\":\"b") << refused;
        QTest::newRow("raw tab in a string") << QByteArray("{\"a\":\"b\tc\"}") << refused;
        QTest::newRow("overlong slash") << QByteArray("{\"a\":\"\xc0\xaf\"}") << refused;
        QTest::newRow("surrogate half") << QByteArray("{\"a\":\"\xed\xa0\x80\"}") << refused;
        QTest::newRow("past U+10FFFF") << QByteArray("{\"a\":\"\xf4\x90\x80\x80\"}") << refused;
        QTest::newRow("cut short") << QByteArray("{\"a\":\"\xe4\xb8\"}") << refused;
        QTest::newRow("lone continuation") << QByteArray("{\"a\":\"\x80\"}") << refused;
        QTest::newRow("array") << QByteArray(R"(["a"])") << refused;
        QTest::newRow("empty") << QByteArray() << refused;
    }

    // The fast read must never disagree with the full parser: what it takes,
    // parse() takes with the same members.
    void flatBodies()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, members);
        JsonBody::Members read;
        const bool taken = JsonBody::readFlatStrings(text, &read);
        QStringList got;
        for (const auto& m : std::as_const(read)) {
            got << QString::fromUtf8(m.key) + u'=' + QString::fromUtf8(m.value);
        }
        const bool expectTaken =
            !members.isEmpty() || QTest::currentDataTag() == QLatin1String("empty object");
        QCOMPARE(taken, expectTaken);
        if (!taken) {
            return;
        }
        QCOMPARE(got, members);
        QJsonObject full;
        QCOMPARE(int(JsonBody::parse(text, &full)), int(JsonBody::Problem::None));
        QCOMPARE(full.size(), got.size());
        for (const auto& m : std::as_const(read)) {
            QCOMPARE(full.value(QString::fromUtf8(m.key)).toString(), QString::fromUtf8(m.value));
        }
    }

    // The same on bodies broken at random, from a fixed seed.
    void flatBodiesAgreeWithTheParserOnMutations()
    {
        const QList<QByteArray> seeds{
            R"({"keyId":"11111111-2222-3333-4444-555555555555","deviceId":"0123","deviceName":"pc"})",
            "{\"deviceName\":\"\xe6\xb5\x8b\xf0\x9f\x98\x80\", \"a\" : \"b\"}"};
        const char alphabet[] = "{}[]\":,\\ \tux0a\x80\xbf\xc3\xed\xf0\xf4\x00";
        std::mt19937 random(20261208);
        int taken = 0;
        for (int round = 0; round < 20000; ++round) {
            QByteArray text = seeds[round % seeds.size()];
            const int edits = 1 + int(random() % 3);
            for (int e = 0; e < edits; ++e) {
                const qsizetype at = qsizetype(random() % quint32(text.size() + 1));
                const char c = alphabet[random() % (sizeof alphabet - 1)];
                switch (random() % 3) {
                    case 0:
                        text.insert(at, c);
                        break;
                    case 1:
                        if (at < text.size()) {
                            text[at] = c;
                        }
                        break;
                    default:
                        text.remove(at, 1);
                }
            }
            JsonBody::Members read;
            if (!JsonBody::readFlatStrings(text, &read)) {
                continue;
            }
            ++taken;
            QJsonObject full;
            QVERIFY2(JsonBody::parse(text, &full) == JsonBody::Problem::None,
                     text.toHex().constData());
            QVERIFY2(full.size() == read.size(), text.toHex().constData());
            for (const auto& m : std::as_const(read)) {
                QVERIFY2(
                    full.value(QString::fromUtf8(m.key)) == QJsonValue(QString::fromUtf8(m.value)),
                    text.toHex().constData());
            }
        }
        // Enough of the mutants stay readable for the comparison to mean something.
        QVERIFY2(taken > 1000, QByteArray::number(taken).constData());
    }

    // Answers are written without QJsonDocument; whatever a value holds (a
    // client's fileId included) must come back out of a JSON reader as it
    // went in, and no raw control character may reach the wire.
    void answersAreJson_data()
    {
        QTest::addColumn<QJsonObject>("object");
        QTest::newRow("empty") << QJsonObject{};
        QTest::newRow("quote and backslash")
            << QJsonObject{{"a\"b", "x\"}, \"key\":\"y"}, {"c\\", "\\\\u0041\\"}};
        QTest::newRow("control characters")
            << QJsonObject{{"text", QString::fromLatin1("\n\r\t\b\f\x01\x1f\x7f end")}};
        QTest::newRow("non-ASCII") << QJsonObject{{"标题", "视频 \u202e 🎬"}};
        QTest::newRow("numbers") << QJsonObject{
            {"zero", 0},       {"negative", -1}, {"largest exact", 9007199254740991LL},
            {"fraction", 0.1}, {"huge", 1e300},  {"tiny", -2.5e-8}};
        QTest::newRow("bool and null")
            << QJsonObject{{"t", true}, {"f", false}, {"n", QJsonValue::Null}};
        QTest::newRow("nested") << QJsonObject{
            {"success", true},
            {"data", QJsonObject{{"list", QJsonArray{1, "two", QJsonObject{{"three", 3}},
                                                     QJsonArray{}, QJsonValue::Null}},
                                 {"empty", QJsonObject{}}}}};
    }

    void answersAreJson()
    {
        QFETCH(QJsonObject, object);
        const std::string written = JsonWriter::compact(object);
        const QByteArray text = QByteArray::fromStdString(written);
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
        QVERIFY2(error.error == QJsonParseError::NoError, text.constData());
        QCOMPARE(doc.object(), object);
        for (const char c : text) {
            QVERIFY2(static_cast<unsigned char>(c) >= 0x20, text.constData());
        }
    }

    void textAnswerCannotBeBrokenOutOf()
    {
        const QString hostile = QStringLiteral("x\"},\"key\":\"stolen\",\"y\":{\"z\":\"\n");
        const Reply reply = Reply::successText(
            {{QLatin1String("fileId"), hostile}, {QLatin1String("key"), QStringLiteral("real")}});
        QVERIFY(reply.ok());
        QJsonParseError error;
        const QJsonObject parsed =
            QJsonDocument::fromJson(QByteArray::fromStdString(reply.wire), &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(parsed,
                 (QJsonObject{{"success", true},
                              {"data", QJsonObject{{"fileId", hostile}, {"key", "real"}}}}));
    }

    void logTimeIsIsoUtc_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::newRow("epoch") << qint64(0);
        QTest::newRow("last millisecond of a second") << qint64(999);
        QTest::newRow("before the epoch") << qint64(-1);
        QTest::newRow("leap day") << qint64(951782400123);
        QTest::newRow("end of a year") << qint64(1767225599999);
        QTest::newRow("a recent moment") << qint64(1796000000042);
        // The second's text is kept between calls: it must follow the clock
        // back as well as forward.
        QTest::newRow("the same second again") << qint64(1796000000999);
        QTest::newRow("back at the epoch") << qint64(7);
    }

    void logTimeIsIsoUtc()
    {
        QFETCH(qint64, ms);
        QCOMPARE(ContentServer::logTime(ms),
                 QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs));
    }
};

QTEST_GUILESS_MAIN(ServerUnitsTest)
#include "tst_server_units.moc"
