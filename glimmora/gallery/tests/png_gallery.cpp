// Renders every state of the gallery page into <build>/screenshots/, with
// real JPEGs served by the fake backend's photo.php.
#include "GalleryStand.h"
#include "ScreenHarness.h"
#include "GalleryView.h"

#include <QQuickItem>
#include <QTest>

#include <memory>
#include <optional>

using namespace glimmora;
using namespace glimmora::testing;

class PngGallery : public QObject, GalleryPageTest {
    Q_OBJECT

private slots:
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    void loading()
    {
        // With the answer held, the page can't leave its loading state while the picture is taken.
        // A held count of 1 shows that the request has reached the server; tearDown() releases it.
        backend_->setHoldStatus(true);
        QVERIFY(open());
        QVERIFY(screen_->waitUntil([&] { return backend_->server.heldCount() == 1; }));
        QVERIFY(screen_->isShown("loadingIndicator"));
        QVERIFY(!screen_->savePng("gallery-loading.png").isEmpty());
    }

    void error()
    {
        backend_->setStatus({{"error", "Die Galerie ist gerade nicht erreichbar."}}, 503);
        QVERIFY(open());
        QVERIFY(screen_->waitUntil([&] { return screen_->isShown("retryButton"); }));
        QVERIFY(!screen_->savePng("gallery-error.png").isEmpty());
    }

    void currentWithPhotos()
    {
        QJsonArray photos;
        // The id seeds the JPEG's hue: 101 gives 101 * 47 % 360 = 67, and 102 gives 114, so
        // neighbouring cells differ clearly.
        for (int id = 101; id <= 124; ++id)
            photos.append(QJsonObject{{"id", id}});
        backend_->setStatus({{"state", "current"}, {"seconds_left", 1325}, {"photos", photos}});
        QVERIFY(open());
        QVERIFY(waitForLoadedPhotos());
        // 1325 s are 22 * 60 + 5, hence 22:05.
        QCOMPARE(screen_->text("countdownText"), QStringLiteral("Token läuft noch 22:05"));
        QVERIFY(!screen_->savePng("gallery-current.png").isEmpty());
    }

    void currentEmpty()
    {
        backend_->setStatus({{"state", "current"}, {"seconds_left", 1800}, {"photos", QJsonArray()}});
        QVERIFY(open());
        QVERIFY(screen_->waitUntil([&] { return screen_->isShown("emptyText"); }));
        QVERIFY(!screen_->savePng("gallery-current-empty.png").isEmpty());
    }

    void countdownOrange()
    {
        // 245 s lie below the 300 s at which the countdown is still in its normal colour.
        backend_->setStatus({{"state", "current"}, {"seconds_left", 245}, {"photos", photoList({7, 8, 9, 10, 11})}});
        QVERIFY(open());
        QVERIFY(waitForLoadedPhotos());
        QCOMPARE(screen_->property("countdownText", "color").value<QColor>(), QColor("#ff9f0a"));
        QVERIFY(!screen_->savePng("gallery-countdown-orange.png").isEmpty());
    }

    void expiredWithForm()
    {
        backend_->setStatus({{"state", "expired"}});
        QVERIFY(open());
        QVERIFY(screen_->waitUntil([&] { return screen_->isShown("expiredView"); }));
        // Nothing has been typed yet, so the form has neither a name nor a contact to send.
        QVERIFY(!screen_->isEnabled("unlockButton"));
        QVERIFY(!screen_->savePng("gallery-expired.png").isEmpty());
    }

    void requested()
    {
        backend_->setStatus({{"state", "old"}});
        QVERIFY(open());
        QVERIFY(screen_->waitUntil([&] { return screen_->isShown("expiredView"); }));
        QVERIFY(screen_->type("nameField", "Jana Köhler"));
        QVERIFY(screen_->type("contactField", "0171 2345678"));
        QVERIFY(
            screen_->type("messageFieldInput", "Wir waren um 15 Uhr am Stand, bitte noch einmal freischalten. Danke!"));
        QVERIFY(screen_->tap("unlockButton"));
        QVERIFY(screen_->waitUntil([&] { return screen_->isShown("requestedLabel"); }));
        QVERIFY(!screen_->savePng("gallery-requested.png").isEmpty());
    }

    void notFound()
    {
        backend_->setStatus({{"error", "Galerie unbekannt."}}, 404);
        QVERIFY(open());
        QVERIFY(screen_->waitUntil([&] { return screen_->isShown("notFoundView"); }));
        QVERIFY(!screen_->savePng("gallery-not-found.png").isEmpty());
    }

    void fullView()
    {
        backend_->setStatus({{"state", "current"}, {"seconds_left", 1325}, {"photos", photoList({101, 102, 103})}});
        QVERIFY(open());
        QVERIFY(waitForLoadedPhotos());
        QVERIFY(screen_->tap("photoCell_102"));
        QVERIFY(screen_->waitUntil([&] {
            return screen_->isShown("fullView") && screen_->tryFind("fullPhoto_102") &&
                screen_->findItem("fullPhoto_102")->childItems().value(0)->property("phase") == "loaded";
        }));
        QVERIFY(!screen_->savePng("gallery-full-view.png").isEmpty());
    }

    void deleted()
    {
        backend_->setStatus({{"state", "old"}, {"count", 37}});
        QVERIFY(open());
        QVERIFY(screen_->waitUntil([&] { return screen_->isShown("deleteButton"); }));
        QVERIFY(screen_->tap("deleteButton"));
        QVERIFY(screen_->waitUntil([&] { return screen_->isShown("confirmDeleteButton"); }));
        QVERIFY(!screen_->savePng("gallery-delete-confirm.png").isEmpty());
        QVERIFY(screen_->tap("confirmDeleteButton"));
        QVERIFY(screen_->waitUntil([&] { return screen_->isShown("deletedView"); }));
        QVERIFY(!screen_->savePng("gallery-deleted.png").isEmpty());
    }

private:
    bool open() { return GalleryPageTest::open(QStringLiteral("k7Qm2x")); }
    // Every cell in view shows its photo.
    bool waitForLoadedPhotos()
    {
        return screen_->waitUntil([&] {
            auto* grid = screen_->findItem("photoGrid");
            if (!grid || !screen_->isShown("photoGrid"))
                return false;
            int cells = 0;
            // Cells are children of the grid's contentItem, which can hold other items too; the
            // objectName prefix tells them apart.
            auto* content = grid->property("contentItem").value<QQuickItem*>();
            for (QQuickItem* item : content->childItems()) {
                if (!item->objectName().startsWith(QLatin1String("photoCell_")))
                    continue;
                ++cells;
                if (item->property("phase").toString() != QLatin1String("loaded"))
                    return false;
            }
            // Without a cell the wait goes on, otherwise a grid that hasn't created its cells yet
            // would count as loaded.
            return cells > 0;
        });
    }
};

QTEST_MAIN(PngGallery)
#include "png_gallery.moc"
