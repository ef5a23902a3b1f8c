// The real gallery page, driven through the screen harness against a small
// fake backend: what each state shows, the form's enabling, the grid.
#include "GalleryStand.h"
#include "ScreenHarness.h"
#include "GalleryView.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <memory>
#include <optional>

#include <algorithm>
#include <cmath>

using namespace glimmora;
using namespace glimmora::testing;

namespace {

const QString views[] = {"errorView", "loadingIndicator", "notFoundView", "expiredView", "deletedView", "photoGrid"};

} // namespace

class TstGalleryPage : public QObject, GalleryPageTest {
    Q_OBJECT

private slots:
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    void onlyTheViewOfTheStateIsShown_data();
    void onlyTheViewOfTheStateIsShown();
    void loadingIndicatorStandsOutFromThePage();
    void retryAfterAFailedFirstLoad();
    void gridLaysThePhotosOutInOrder();
    void newPhotoAppearsWithTheNextPoll();
    void countdownColour();
    void extensionFormEnablingAndRequest();
    void deletionShowsTheNotice();
    void failedDeletionKeepsTheFormAndShowsNothing();
    void mistypedCodeSaysNotFoundAndOffersNoDeletion();
    void tappedPhotoOpensFullSizeSwipesAndSaves();

private:
    // The grid slot compares this token with the one in the photo requests, so both have to change
    // together.
    bool open() { return GalleryPageTest::open(QStringLiteral("abc123")); }
    // Null while no page is loaded with a GalleryView under that name. waitForLayout() checks for
    // it; slots that use the pointer directly do so after such a wait has succeeded.
    GalleryView* view() { return qobject_cast<GalleryView*>(screen_->find("galleryView")); }
    bool waitForLayout(GalleryView::Layout layout)
    {
        return screen_->waitUntil([&] { return view() && view()->layout() == layout; });
    }
    // Joins the names of all visible views in the order of the array. With the error view and the
    // grid both visible it gives "errorView,photoGrid", so comparing with a single name fails for
    // a view too many as well as for none, which gives an empty string.
    QString shownView() const
    {
        QString shown;
        for (const QString& name : views)
            if (screen_->isShown(name))
                shown += (shown.isEmpty() ? "" : ",") + name;
        return shown;
    }
};

void TstGalleryPage::onlyTheViewOfTheStateIsShown_data()
{
    QTest::addColumn<QJsonObject>("status");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<GalleryView::Layout>("layout");
    QTest::addColumn<QString>("shown");

    QTest::newRow("current") << QJsonObject{{"state", "current"}, {"photos", photoList({1})}} << 200
                             << GalleryView::Layout::Current << "photoGrid";
    QTest::newRow("old") << QJsonObject{{"state", "old"}} << 200 << GalleryView::Layout::Expired << "expiredView";
    QTest::newRow("404") << QJsonObject{{"error", "unbekannt"}} << 404 << GalleryView::Layout::NotFound
                         << "notFoundView";
    QTest::newRow("deleted") << QJsonObject{{"state", "deleted"}} << 200 << GalleryView::Layout::Deleted
                             << "deletedView";
    QTest::newRow("first failure") << QJsonObject{{"error", "Wartung"}} << 503 << GalleryView::Layout::Failed
                                   << "errorView";
}

void TstGalleryPage::onlyTheViewOfTheStateIsShown()
{
    QFETCH(QJsonObject, status);
    QFETCH(int, httpStatus);
    QFETCH(GalleryView::Layout, layout);
    QFETCH(QString, shown);

    backend_->setStatus(status, httpStatus);
    // Holding the answer makes every row pass through the loading state first, where it can be
    // checked without a race against the server.
    backend_->setHoldStatus(true);
    QVERIFY(open());
    QCOMPARE(screen_->text("navigationTitle"), QStringLiteral("Galerie"));
    QVERIFY(screen_->waitUntil([&] { return backend_->server.heldCount() == 1; }));
    QCOMPARE(shownView(), QStringLiteral("loadingIndicator"));

    backend_->server.releaseHeld();
    QVERIFY(waitForLayout(layout));
    // The items' visibility follows from the layout, so the page gets time to settle before it is
    // read.
    screen_->settle();
    QCOMPARE(shownView(), shown);
}

void TstGalleryPage::loadingIndicatorStandsOutFromThePage()
{
    backend_->setHoldStatus(true);
    QVERIFY(open());
    QVERIFY(screen_->waitUntil([&] { return backend_->server.heldCount() == 1; }));
    QQuickItem* spinner = screen_->findItem("loadingIndicator");
    QVERIFY(spinner);
    screen_->settle();

    // The brightest pixel of the spinner against the black page: the
    // control's own dark grey would leave the loading screen looking empty.
    const QImage shot = screen_->grab();
    const qreal dpr = shot.devicePixelRatio();
    const QRect area =
        QRectF(spinner->mapToScene(QPointF(0, 0)) * dpr, spinner->size() * dpr).toRect().intersected(shot.rect());
    QVERIFY(!area.isEmpty());
    int brightest = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            brightest = std::max(brightest, qGray(shot.pixel(x, y)));
    QVERIFY2(brightest >= 100, qPrintable(QStringLiteral("brightest grey %1").arg(brightest)));
}

void TstGalleryPage::retryAfterAFailedFirstLoad()
{
    backend_->setStatus({{"error", "Galerie gerade nicht erreichbar"}}, 503);
    QVERIFY(open());
    QVERIFY(waitForLayout(GalleryView::Layout::Failed));
    QCOMPARE(screen_->text("errorText"), QStringLiteral("Galerie gerade nicht erreichbar"));
    QCOMPARE(screen_->text("retryButton"), QStringLiteral("Erneut versuchen"));

    // The new answer has to be in place before the tap, because the retry sends its request right
    // away.
    backend_->setStatus({{"state", "current"}, {"photos", photoList({5, 6})}});
    QVERIFY(screen_->tap("retryButton"));
    QVERIFY(waitForLayout(GalleryView::Layout::Current));
    // The layout changes before the cells need to exist, so the cell gets its own wait.
    QVERIFY(screen_->waitUntil([&] { return screen_->isShown("photoCell_6"); }));
    QCOMPARE(shownView(), QStringLiteral("photoGrid"));
    // One request from the first load and one from the tap. The clock stands still in this slot,
    // so no poll adds a third.
    QCOMPARE(backend_->server.count(Endpoints::galleryStatus), 2);
}

void TstGalleryPage::gridLaysThePhotosOutInOrder()
{
    // The ids are deliberately unsorted: a grid that sorted them would put 10 first. The answer
    // carries no time either, which is why the countdown has to stay hidden.
    backend_->setStatus({{"state", "current"}, {"photos", photoList({30, 10, 20, 40})}});
    QVERIFY(open());
    QVERIFY(waitForLayout(GalleryView::Layout::Current));
    QVERIFY(screen_->waitUntil([&] { return screen_->tryFind("photoCell_40") != nullptr; }));
    QVERIFY(!screen_->isShown("emptyText"));
    QVERIFY(!screen_->isShown("countdownText"));

    // 390 wide, 16 padding: 3 columns of at least 110 with 8 between them.
    QQuickItem* cells[4];
    const int ids[4] = {30, 10, 20, 40};
    // The assignment inside QVERIFY stores the cell and fails the slot on a null pointer before
    // the geometry below uses it.
    for (int i = 0; i < 4; ++i)
        QVERIFY(cells[i] = screen_->findItem(QStringLiteral("photoCell_%1").arg(ids[i])));
    const auto pos = [](QQuickItem* item) { return item->mapToScene(QPointF(0, 0)); };
    QCOMPARE(cells[0]->height(), 110.0);
    // Worked out, 390 - 2 * 16 leaves 358, and (358 - 2 * 8) / 3 makes 114 per column. A fourth
    // column would need 4 * 110 + 3 * 8 = 464.
    QVERIFY(cells[0]->width() >= 110.0);
    QCOMPARE(pos(cells[0]).x(), 16.0);
    QCOMPARE(pos(cells[1]).y(), pos(cells[0]).y());
    QCOMPARE(pos(cells[2]).y(), pos(cells[0]).y());
    QCOMPARE(pos(cells[1]).x() - (pos(cells[0]).x() + cells[0]->width()), 8.0);
    // The last column ends at the right padding.
    QCOMPARE(pos(cells[2]).x() + cells[2]->width(), 390.0 - 16.0);
    // The fourth photo wraps to the start of the second row, one cell height and one gap further
    // down: 110 + 8 = 118.
    QCOMPARE(pos(cells[3]).x(), 16.0);
    QCOMPARE(pos(cells[3]).y() - pos(cells[0]).y(), 118.0);

    // Every cell shows its photo, loaded from photo.php with the token.
    QVERIFY(screen_->waitUntil([&] {
        for (QQuickItem* c : cells)
            if (c->property("phase").toString() != QLatin1String("loaded"))
                return false;
        return true;
    }));
    QCOMPARE(backend_->server.count(QString()), 4);
    // Each asks for what its cell draws: width × device pixel ratio.
    const qreal ratio = cells[0]->window()->effectiveDevicePixelRatio();
    const QString w = QString::number(int(std::ceil(cells[0]->width() * ratio)));
    // Pins the computed width to a literal, so a mistake shared by page and test can't go
    // unnoticed. It also ties the slot to a device pixel ratio of 1; at 2 the width would be 228.
    QCOMPARE(w, QStringLiteral("114"));
    int photoRequests = 0;
    for (const auto& r : backend_->server.requests())
        if (r.path.endsWith("photo.php")) {
            // Counted so that the comparisons below can't pass merely because no photo request was
            // found.
            ++photoRequests;
            QCOMPARE(r.query.queryItemValue("t"), QStringLiteral("abc123"));
            QCOMPARE(r.query.queryItemValue("w"), w);
        }
    QCOMPARE(photoRequests, 4);
}

void TstGalleryPage::newPhotoAppearsWithTheNextPoll()
{
    backend_->setStatus({{"state", "current"}, {"photos", QJsonArray()}});
    QVERIFY(open());
    QVERIFY(waitForLayout(GalleryView::Layout::Current));
    QVERIFY(screen_->isShown("emptyText"));
    QCOMPARE(screen_->text("emptyText"), QStringLiteral("Noch keine Fotos in dieser Runde."));

    backend_->setStatus({{"state", "current"}, {"photos", photoList({8})}});
    // One polling interval. The answer with the new photo is already scripted, so this poll
    // fetches it.
    t->time().advance(5000);
    QVERIFY(screen_->waitUntil([&] { return screen_->isShown("photoCell_8"); }));
    QVERIFY(!screen_->isShown("emptyText"));
}

void TstGalleryPage::countdownColour()
{
    backend_->setStatus({{"state", "current"}, {"seconds_left", 300}, {"photos", photoList({1})}});
    QVERIFY(open());
    QVERIFY(waitForLayout(GalleryView::Layout::Current));
    QVERIFY(screen_->isShown("countdownText"));
    QCOMPARE(screen_->text("countdownText"), QStringLiteral("Token läuft noch 5:00"));
    const QColor primary = screen_->property("countdownText", "color").value<QColor>();

    backend_->setStatus({{"state", "current"}, {"seconds_left", 299}, {"photos", photoList({1})}});
    t->time().advance(5000);
    QVERIFY(
        screen_->waitUntil([&] { return screen_->text("countdownText") == QStringLiteral("Token läuft noch 4:59"); }));
    const QColor orange = screen_->property("countdownText", "color").value<QColor>();
    QCOMPARE(orange, QColor("#ff9f0a"));
    QVERIFY(primary != orange);
}

void TstGalleryPage::extensionFormEnablingAndRequest()
{
    backend_->setStatus({{"state", "expired"}});
    QVERIFY(open());
    QVERIFY(waitForLayout(GalleryView::Layout::Expired));
    QCOMPARE(screen_->text("expiredTitle"), QStringLiteral("Der Galerie-Link ist abgelaufen."));
    QVERIFY(!screen_->isShown("requestedLabel"));
    QVERIFY(screen_->isShown("unlockButton"));
    QVERIFY(!screen_->isEnabled("unlockButton"));

    // Typing adds to what a field already holds: "A" is one letter short, and the later "n" makes
    // it "An".
    QVERIFY(screen_->type("nameField", "A"));
    QVERIFY(screen_->type("contactField", "0171 555"));
    QVERIFY(!screen_->isEnabled("unlockButton"));
    QVERIFY(screen_->type("nameField", "n"));
    QVERIFY(screen_->isEnabled("unlockButton"));
    QVERIFY(screen_->clear("contactField"));
    QVERIFY(screen_->type("contactField", "01"));
    QVERIFY(!screen_->isEnabled("unlockButton"));
    QVERIFY(screen_->clear("nameField"));
    // Two spaces are enough for a name, since the length is taken without trimming. The contact
    // grows from "01" to "0171 555" in the next line, which finally enables the button.
    QVERIFY(screen_->type("nameField", "  "));
    QVERIFY(screen_->type("contactField", "71 555"));
    QVERIFY(screen_->isEnabled("unlockButton"));
    QVERIFY(screen_->type("messageFieldInput", "Bitte noch einmal öffnen"));

    QVERIFY(screen_->tap("unlockButton"));
    QVERIFY(screen_->waitUntil([&] { return screen_->isShown("requestedLabel"); }));
    const auto requests = backend_->server.requestsFor(Endpoints::submitUnlock);
    QCOMPARE(requests.size(), 1);
    // The spaces arrive as typed. Full decoding is needed because the query carries them
    // percent-encoded.
    QCOMPARE(requests.first().query.queryItemValue("name", QUrl::FullyDecoded), QStringLiteral("  "));
    QCOMPARE(requests.first().query.queryItemValue("contact", QUrl::FullyDecoded), QStringLiteral("0171 555"));
    QCOMPARE(requests.first().query.queryItemValue("message", QUrl::FullyDecoded),
             QStringLiteral("Bitte noch einmal öffnen"));
    // The form stays usable.
    QVERIFY(screen_->isEnabled("unlockButton"));
    QVERIFY(screen_->isEnabled("deleteButton"));
}

void TstGalleryPage::deletionShowsTheNotice()
{
    backend_->setStatus({{"state", "old"}, {"count", 37}});
    QVERIFY(open());
    QVERIFY(waitForLayout(GalleryView::Layout::Expired));
    QCOMPARE(screen_->text("deleteButton"), QStringLiteral("Fotos endgültig löschen"));
    // One question first, with what goes: every visitor's photos of the round.
    QVERIFY(screen_->tap("deleteButton"));
    QVERIFY(screen_->waitUntil([&] { return screen_->isShown("deleteConfirm"); }));
    QCOMPARE(screen_->text("deleteQuestion"), QStringLiteral("Alle 37 Fotos dieser Runde löschen?"));
    QVERIFY(!screen_->isShown("deleteButton"));
    QVERIFY(screen_->tap("cancelDeleteButton"));
    QVERIFY(screen_->waitUntil([&] { return screen_->isShown("deleteButton"); }));
    // A round trip after the tap: a deletion it had sent would be there now.
    t->settle();
    QCOMPARE(backend_->server.count(Endpoints::deleteGallery), 0);

    QVERIFY(screen_->tap("deleteButton"));
    QVERIFY(screen_->waitUntil([&] { return screen_->isShown("confirmDeleteButton"); }));
    QVERIFY(screen_->tap("confirmDeleteButton"));
    QVERIFY(screen_->waitUntil([&] { return screen_->isShown("deletedView"); }));
    QCOMPARE(shownView(), QStringLiteral("deletedView"));
    QCOMPARE(backend_->server.count(Endpoints::deleteGallery), 1);
}

void TstGalleryPage::mistypedCodeSaysNotFoundAndOffersNoDeletion()
{
    backend_->setStatus({{"error", "Galerie unbekannt."}}, 404);
    QVERIFY(open());
    QVERIFY(waitForLayout(GalleryView::Layout::NotFound));
    QCOMPARE(shownView(), QStringLiteral("notFoundView"));
    QCOMPARE(screen_->text("notFoundText"), QStringLiteral("Galerie nicht gefunden – bitte den Code prüfen."));
    QVERIFY(!screen_->isShown("deleteButton"));
    QVERIFY(!screen_->isShown("unlockButton"));
}

void TstGalleryPage::failedDeletionKeepsTheFormAndShowsNothing()
{
    backend_->setStatus({{"state", "expired"}});
    backend_->setDeleteStatus(500);
    QVERIFY(open());
    QVERIFY(waitForLayout(GalleryView::Layout::Expired));
    QVERIFY(screen_->tap("deleteButton"));
    QVERIFY(screen_->waitUntil([&] { return screen_->isShown("confirmDeleteButton"); }));
    QVERIFY(screen_->tap("confirmDeleteButton"));
    QVERIFY(screen_->waitUntil([&] { return view()->error().has_value() && !view()->busy(); }));
    QCOMPARE(shownView(), QStringLiteral("expiredView"));
    QVERIFY(screen_->isEnabled("deleteButton"));
    QVERIFY(!screen_->isShown("errorText"));
}

void TstGalleryPage::tappedPhotoOpensFullSizeSwipesAndSaves()
{
    backend_->setStatus({{"state", "current"}, {"seconds_left", 900}, {"photos", photoList({11, 12, 13})}});
    QVERIFY(open());
    QVERIFY(waitForLayout(GalleryView::Layout::Current));
    QTemporaryDir pictures;
    view()->setSaveFolder(pictures.path());
    QVERIFY(screen_->waitUntil([&] { return screen_->isShown("photoCell_12"); }));
    QVERIFY(!screen_->isShown("fullView"));

    // The tapped photo, at full size (no width asked of the server).
    QVERIFY(screen_->tap("photoCell_12"));
    QVERIFY(screen_->waitUntil([&] { return screen_->isShown("fullView"); }));
    auto* list = screen_->findItem("fullList");
    QVERIFY(list);
    QCOMPARE(list->property("currentIndex").toInt(), 1);
    const QUrl full = view()->fullPhotoUrl(12);
    QCOMPARE(QUrlQuery(full).queryItemValue("id"), QStringLiteral("12"));
    QVERIFY(!QUrlQuery(full).hasQueryItem("w"));

    // A swipe to the left shows the next one.
    const QPointF centre = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
    QPoint at = centre.toPoint();
    QTest::mousePress(screen_->window(), Qt::LeftButton, {}, at);
    for (int i = 1; i <= 10; ++i) {
        at.rx() -= int(list->width() / 16);
        QTest::mouseMove(screen_->window(), at, 16);
    }
    QTest::mouseRelease(screen_->window(), Qt::LeftButton, {}, at, 16);
    QVERIFY(screen_->waitUntil([&] { return list->property("currentIndex").toInt() == 2; }));

    // "Speichern" keeps that photo's bytes in the folder, under a name of its own.
    QVERIFY(screen_->waitUntil([&] { return screen_->isEnabled("saveButton"); }));
    QVERIFY(screen_->tap("saveButton"));
    QVERIFY(screen_->waitUntil([&] { return !view()->saveMessage().isEmpty(); }));
    const QString saved = QDir(pictures.path()).filePath("Glimmora-13.jpg");
    QCOMPARE(screen_->text("saveMessage"), QStringLiteral("Gespeichert: ") + QDir::toNativeSeparators(saved));
    QVERIFY(!view()->saveFailed());
    QFile file(saved);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QImage::fromData(file.readAll()).size(), QSize(480, 360));
    // Saved again: a second file, the first one kept.
    QVERIFY(screen_->tap("saveButton"));
    QVERIFY(screen_->waitUntil([&] { return view()->saveMessage().endsWith("Glimmora-13-2.jpg"); }));
    QVERIFY(QFile::exists(saved));

    // A folder that cannot be written says so in red.
    const QString blocked = pictures.filePath("a-file");
    QFile(blocked).open(QIODevice::WriteOnly);
    view()->setSaveFolder(blocked);
    QVERIFY(screen_->tap("saveButton"));
    QVERIFY(screen_->waitUntil([&] { return view()->saveFailed(); }));
    QCOMPARE(screen_->text("saveMessage"),
             QStringLiteral("Speichern fehlgeschlagen: Der Ordner %1 ist nicht beschreibbar.").arg(blocked));

    QVERIFY(screen_->tap("fullViewClose"));
    QVERIFY(screen_->waitUntil([&] { return !screen_->isShown("fullView"); }));
    QVERIFY(screen_->isShown("photoGrid"));
}

// The page needs a GUI application to be rendered, which this macro sets up before running the
// slots.
QTEST_MAIN(TstGalleryPage)
#include "tst_gallerypage.moc"
