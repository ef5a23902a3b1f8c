// The admin console against a real zelvo-server: the demo PIN, closing a
// round, the archive with its open time, a visitor's request appearing and
// going once its round is extended, and the current round's photos deleted
// and restored.
#include "AdminPanelView.h"
#include "AdminView.h"
#include "TestContext.h"
#include "ZelvoServerFixture.h"

#include "InstanceConfig.h"
#include "ZelvoClient.h"

#include <QBuffer>
#include <QImage>
#include <QJsonArray>
#include <QTest>

#include <QCoroTask>

using namespace glimmora;
using namespace glimmora::testing;

namespace {

qsizetype galleryPhotos(ZelvoServerFixture& server, const QString& token)
{
    return server.get(QStringLiteral("gallery_status"), {{QStringLiteral("token"), token}})
        .json.value(QStringLiteral("photos"))
        .toArray()
        .size();
}

} // namespace

class AdminEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void theConsoleRunsTheStand()
    {
        ZelvoServerFixture server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        TestContext t;
        t.context().instance().setBaseUrl(server.baseUrl());
        t.context().client().setTimeoutMs(10000);

        auto admin = t.make<AdminView>();
        admin->setPin(server.pin());
        QCoro::waitFor(admin->logInTask());
        QVERIFY2(admin->loggedIn(), qPrintable(admin->errorText()));

        auto panel = std::make_unique<AdminPanelView>();
        panel->setAdminToken(admin->adminTokenText());
        panel->setContext(&t.context());
        QCoro::waitFor(panel->loadArchive());
        QVERIFY2(!panel->hasMessage(), qPrintable(panel->messageText()));
        QCOMPARE(panel->rounds().size(), 0);

        // Close the round: it is archived with its full open time.
        const QString closed = server.currentGalleryToken();
        QVERIFY(server.uploadPhotoAsPhotographer(solidJpeg({64, 48}, Qt::darkCyan)) > 0);
        panel->closeRound();
        QTRY_VERIFY(!panel->busy());
        QCOMPARE(panel->messageText(), QStringLiteral("Neue Runde gestartet, Fotos archiviert."));
        QCOMPARE(panel->rounds().size(), 1);
        const ArchiveRound archived = panel->rounds()[0];
        QCOMPARE(archived.count, 1);
        QVERIFY(!archived.deleted);
        QCOMPARE(AdminPanelView::timeLine(archived.secondsLeft),
                 std::optional<QString>(QStringLiteral("Token noch 30:00 frei")));

        // A visitor asks for it again once it has expired.
        server.advanceServerTime(31LL * 60 * 1000);
        const auto asked = server.get(QStringLiteral("submit_unlock"),
                                      {{QStringLiteral("token"), closed},
                                       {QStringLiteral("name"), QStringLiteral("Ada")},
                                       {QStringLiteral("contact"), QStringLiteral("0171 1234")},
                                       {QStringLiteral("message"), QStringLiteral("Bitte")}});
        QCOMPARE(asked.status, 200);
        QCoro::waitFor(panel->loadArchive());
        QCOMPARE(panel->requests().size(), 1);
        QCOMPARE(panel->requests()[0].round, archived.id);
        QCOMPARE(panel->requests()[0].contact, QStringLiteral("0171 1234"));
        QCOMPARE(panel->rounds()[0].secondsLeft, 0);

        panel->extendRound(archived.id);
        QTRY_VERIFY(!panel->busy());
        QCOMPARE(panel->messageText(), AdminPanelView::extendNotice(archived.id, 30 * 60));
        QCOMPARE(panel->requests().size(), 0);
        QCOMPARE(panel->rounds()[0].secondsLeft, 30 * 60);
        // A second press adds its 30 minutes to the end it has, and the
        // notice says what the server set.
        server.advanceServerTime(60 * 1000);
        panel->extendRound(archived.id);
        QTRY_VERIFY(!panel->busy());
        QCOMPARE(panel->messageText(),
                 QStringLiteral("Runde %1 freigeschaltet: Token noch 59:00 frei.").arg(archived.id));
        QCOMPARE(panel->rounds()[0].secondsLeft, 59 * 60);

        // Delete the current round's photos, then bring them back.
        const QString current = server.currentGalleryToken();
        QVERIFY(server.uploadPhotoAsPhotographer(solidJpeg({64, 48}, Qt::darkCyan)) > 0);
        QCOMPARE(galleryPhotos(server, current), 1);
        panel->deleteCurrentPhotos();
        QTRY_VERIFY(!panel->busy());
        QCOMPARE(panel->messageText(), QStringLiteral("Fotos der aktuellen Runde gelöscht."));
        QCOMPARE(galleryPhotos(server, current), 0);
        const QString restored = server.runCommand({QStringLiteral("restore")});
        QVERIFY2(restored.contains(QStringLiteral("1 photo restored")), qPrintable(restored));
        QCOMPARE(galleryPhotos(server, current), 1);

        // Logged out, a new admin screen asks for the PIN again.
        admin->logOut();
        QVERIFY(!t.make<AdminView>()->loggedIn());
    }
};

QTEST_GUILESS_MAIN(AdminEndToEndTest)
#include "AdminEndToEndTest.moc"
