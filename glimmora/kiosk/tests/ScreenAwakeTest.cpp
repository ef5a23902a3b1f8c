// The screen-saver inhibit over a private session bus with a stand-in
// org.freedesktop.ScreenSaver service.
#include "ScreenAwake.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

using namespace glimmora;

namespace {

class FakeScreenSaver : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public:
    QList<QPair<QString, QString>> inhibits;
    QList<uint> uninhibits;
    uint nextCookie = 41;

public slots:
    uint Inhibit(const QString& application, const QString& reason)
    {
        inhibits.append({application, reason});
        return ++nextCookie;
    }
    void UnInhibit(uint cookie) { uninhibits.append(cookie); }
};

} // namespace

class ScreenAwakeTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void holdAndRelease();
    void nestedHoldsAskOnce();
    void releasedBeforeTheAnswer();
    void noScreenSaverIsSilent();
    void noBusIsSilent();

private:
    QProcess daemon_;
    QString address_;
    std::unique_ptr<FakeScreenSaver> saver_;
    int connections_ = 0;
    QStringList names_;
    QString serviceName_;
    QDBusConnection connect(const QString& role)
    {
        names_ << role + QString::number(++connections_);
        return QDBusConnection::connectToBus(address_, names_.last());
    }
};

void ScreenAwakeTest::initTestCase()
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (program.isEmpty())
        QSKIP("dbus-daemon is not installed (package dbus)");
    daemon_.start(program,
                  {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    QVERIFY(daemon_.waitForStarted(5000));
    QVERIFY(daemon_.waitForReadyRead(5000));
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    QVERIFY(!address_.isEmpty());
}

void ScreenAwakeTest::cleanupTestCase()
{
    if (daemon_.state() != QProcess::NotRunning) {
        daemon_.terminate();
        daemon_.waitForFinished(5000);
    }
}

void ScreenAwakeTest::init()
{
    saver_ = std::make_unique<FakeScreenSaver>();
    QDBusConnection service = connect(QStringLiteral("saver"));
    serviceName_ = names_.last();
    QVERIFY(service.isConnected());
    QVERIFY(service.registerObject(QString::fromLatin1(DBusScreenAwake::path), saver_.get(),
                                   QDBusConnection::ExportAllSlots));
    QVERIFY(service.registerService(QString::fromLatin1(DBusScreenAwake::service)));
}

void ScreenAwakeTest::cleanup()
{
    for (const QString& name : std::exchange(names_, {}))
        QDBusConnection::disconnectFromBus(name);
    saver_.reset();
}

void ScreenAwakeTest::holdAndRelease()
{
    DBusScreenAwake awake(connect(QStringLiteral("app")));
    awake.hold(QStringLiteral("Fotoautomat"));
    QTRY_COMPARE(saver_->inhibits.size(), 1);
    QCOMPARE(saver_->inhibits[0].second, QStringLiteral("Fotoautomat"));
    QVERIFY(!saver_->inhibits[0].first.isEmpty());
    const uint cookie = saver_->nextCookie;
    awake.release();
    QTRY_COMPARE(saver_->uninhibits, QList<uint>{cookie});
}

void ScreenAwakeTest::nestedHoldsAskOnce()
{
    DBusScreenAwake awake(connect(QStringLiteral("app")));
    awake.hold(QStringLiteral("Fotoautomat"));
    awake.hold(QStringLiteral("Fotoautomat"));
    QTRY_COMPARE(saver_->inhibits.size(), 1);
    awake.release();
    awake.release();
    QTRY_COMPARE(saver_->uninhibits.size(), 1);
    // Only the last release gave the cookie back: one inhibit, one release.
    QCOMPARE(saver_->inhibits.size(), 1);
    // More releases than holds change nothing.
    awake.release();
    awake.hold(QStringLiteral("Fotoautomat"));
    QTRY_COMPARE(saver_->inhibits.size(), 2);
}

void ScreenAwakeTest::releasedBeforeTheAnswer()
{
    DBusScreenAwake awake(connect(QStringLiteral("app")));
    awake.hold(QStringLiteral("Fotoautomat"));
    awake.release(); // before the cookie came back
    QTRY_COMPARE(saver_->inhibits.size(), 1);
    // The late cookie is handed back at once.
    QTRY_COMPARE(saver_->uninhibits, QList<uint>{saver_->nextCookie});
}

void ScreenAwakeTest::noScreenSaverIsSilent()
{
    QVERIFY(QDBusConnection(serviceName_).unregisterService(QString::fromLatin1(DBusScreenAwake::service)));
    QDBusConnection app = connect(QStringLiteral("app"));
    DBusScreenAwake awake(app);
    awake.hold(QStringLiteral("Fotoautomat"));
    // A round trip on the same connection: the error answer to the inhibit
    // is in before it, and is handled without a word.
    QVERIFY(!app.interface()->isServiceRegistered(QString::fromLatin1(DBusScreenAwake::service)).value());
    QCoreApplication::processEvents();
    awake.release();
    awake.hold(QStringLiteral("Fotoautomat"));
    QCOMPARE(saver_->inhibits.size(), 0);
}

void ScreenAwakeTest::noBusIsSilent()
{
    DBusScreenAwake awake(
        QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("nowhere")));
    awake.hold(QStringLiteral("Fotoautomat"));
    awake.release();
    QCOMPARE(saver_->inhibits.size(), 0);
}

QTEST_GUILESS_MAIN(ScreenAwakeTest)
#include "ScreenAwakeTest.moc"
