// The visitor entry's model: link token on showing, scanned codes, typed
// codes, and what each of them leaves in the token store.
#include "TokenStore.h"
#include "VisitorEntryView.h"

#include <QSignalSpy>
#include <QTest>
#include "TestContext.h"

#include <optional>

using namespace glimmora;

class TstVisitorEntry : public QObject {
    Q_OBJECT

    // One context per test: a fresh token store in memory every time.
    std::optional<testing::TestContext> t;

    AppContext& appContext() { return t->context(); }
    std::optional<QString> storedGalleryToken() { return appContext().tokens().load(TokenKind::gallery); }

private slots:
    void init()
    {
        t.emplace();
        // A known older token lets a test tell an untouched store from an overwritten or emptied
        // one.
        appContext().tokens().save(TokenKind::gallery, QStringLiteral("earlier"));
    }
    void cleanup() { t.reset(); }

    void linkTokenOpensTheGalleryWithoutStoring()
    {
        VisitorEntryView view(QStringLiteral("L1nk"));
        view.setContext(&appContext());
        // A token given to the constructor takes effect only with start(), which must therefore
        // come after the spy.
        QVERIFY(!view.galleryToken());
        QSignalSpy spy(&view, &VisitorEntryView::galleryTokenChanged);
        view.start();
        QCOMPARE(view.galleryToken(), std::optional<QString>("L1nk"));
        QCOMPARE(view.galleryTokenValue(), QVariant("L1nk"));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(storedGalleryToken(), std::optional<QString>("earlier"));
    }

    void withoutTokenTheEntryIsShown_data()
    {
        QTest::addColumn<QVariant>("token");
        // The rows are the forms in which QML can hand over "no token": undefined arrives as an
        // invalid QVariant, null as one holding nullptr. The empty text is a valid QVariant, so
        // isValid() alone would not catch it.
        QTest::newRow("undefined") << QVariant();
        QTest::newRow("null") << QVariant::fromValue(nullptr);
        QTest::newRow("empty text") << QVariant(QString());
    }

    void withoutTokenTheEntryIsShown()
    {
        QFETCH(QVariant, token);
        VisitorEntryView view;
        view.setContext(&appContext());
        view.setTokenValue(token);
        view.start();
        QVERIFY(!view.hasGalleryToken());
        QVERIFY(!view.galleryTokenValue().isValid());
        // Whatever form of "no token" went in, an invalid QVariant comes out.
        QVERIFY(!view.tokenValue().isValid());
    }

    void tokenIsFixedForTheScreensLife()
    {
        VisitorEntryView view;
        view.setContext(&appContext());
        view.setTokenValue(QStringLiteral("first"));
        // The first token wins even before start(); the second call is ignored without an error.
        view.setTokenValue(QStringLiteral("second"));
        QCOMPARE(view.token(), std::optional<QString>("first"));
    }

    void scannedCode_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("opened"); // empty: nothing happens

        QTest::newRow("display's gallery link") << "https://stand.example/zelvo/#/g/Ab12cD"
                                                << "Ab12cD";
        QTest::newRow("query after the token") << "https://stand.example/g/tok9?src=qr"
                                               << "tok9";
        QTest::newRow("umlauts belong to the token") << "x/g/Grüße1-2"
                                                     << "Grüße1";
        QTest::newRow("bare code") << "Ab12cD"
                                   << "";
        QTest::newRow("Wi-Fi notice") << "WIFI:T:WPA;S:Glimmora Stand;P:sonnenschein;;"
                                      << "";
        QTest::newRow("link ending in /g/") << "https://stand.example/#/g/"
                                            << "";
        QTest::newRow("/g/ then a dash") << "https://stand.example/#/g/-x"
                                         << "";
        QTest::newRow("empty") << ""
                               << "";
    }

    void scannedCode()
    {
        QFETCH(QString, text);
        QFETCH(QString, opened);

        VisitorEntryView view;
        view.setContext(&appContext());
        view.start();
        // Attached after start(), so the count covers the scan alone.
        QSignalSpy spy(&view, &VisitorEntryView::galleryTokenChanged);
        view.handleScannedCode(text);
        if (opened.isEmpty()) {
            QVERIFY(!view.hasGalleryToken());
            QCOMPARE(spy.count(), 0);
            QCOMPARE(storedGalleryToken(), std::optional<QString>("earlier"));
        } else {
            QCOMPARE(view.galleryToken(), std::optional<QString>(opened));
            QCOMPARE(spy.count(), 1);
            QCOMPARE(storedGalleryToken(), std::optional<QString>(opened));
        }
    }

    void typedCode_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("opened"); // empty: nothing happens

        QTest::newRow("bare code") << "Ab12cD"
                                   << "Ab12cD";
        QTest::newRow("spaces and tabs around") << " \t Ab12cD  \t"
                                                << "Ab12cD";
        QTest::newRow("inner spaces stay") << "  Ab 12  "
                                           << "Ab 12";
        QTest::newRow("line breaks are not trimmed") << "\nAb12\n "
                                                     << "\nAb12\n";
        QTest::newRow("no-break space is not trimmed") << QStringLiteral("\u00a0Ab12") << QStringLiteral("\u00a0Ab12");
        QTest::newRow("a full link is taken as it stands") << " https://stand.example/#/g/Ab12cD "
                                                           << "https://stand.example/#/g/Ab12cD";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("blank") << " \t  "
                               << "";
    }

    void typedCode()
    {
        QFETCH(QString, typed);
        QFETCH(QString, opened);

        VisitorEntryView view;
        view.setContext(&appContext());
        view.start();
        view.setManualToken(typed);
        view.openManualCode();
        // Opening trims a copy: the field keeps the text exactly as typed, blanks included.
        QCOMPARE(view.manualToken(), typed);
        if (opened.isEmpty()) {
            QVERIFY(!view.hasGalleryToken());
            QCOMPARE(storedGalleryToken(), std::optional<QString>("earlier"));
        } else {
            QCOMPARE(view.galleryToken(), std::optional<QString>(opened));
            QCOMPARE(storedGalleryToken(), std::optional<QString>(opened));
        }
    }

    void storeWritesReachTheBackend()
    {
        VisitorEntryView view;
        view.setContext(&appContext());
        view.handleScannedCode(QStringLiteral("https://s/#/g/Scan1"));
        // Saving reaches the backend later than the cache, so the pending write has to finish
        // before the reload, which could otherwise bring back "earlier".
        QCoro::waitFor(appContext().tokens().flushed());
        // A fresh read of the backend, not the cache.
        QCoro::waitFor(appContext().tokens().loadAll());
        QCOMPARE(storedGalleryToken(), std::optional<QString>("Scan1"));
    }
};

QTEST_GUILESS_MAIN(TstVisitorEntry)
#include "tst_visitorentry.moc"
