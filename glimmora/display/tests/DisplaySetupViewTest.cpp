#include "DisplaySetupView.h"
#include "TestContext.h"
#include "TokenStore.h"

#include <QtTest>

using namespace glimmora;
using namespace Qt::StringLiterals;
using glimmora::testing::TestContext;

class DisplaySetupViewTest : public QObject {
    Q_OBJECT
private slots:
    void startKiosk_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("error");
        const QVariant none;
        const QString fine;
        QTest::newRow("7 characters inside spaces") << u"  abcdefg \t"_s << none << u"Token zu kurz."_s;
        QTest::newRow("8 characters inside spaces and tabs") << u" \tabcdefgh  "_s << QVariant(u"abcdefgh"_s) << fine;
        QTest::newRow("no-break and ideographic spaces trimmed")
            << u"\u00a0abcdefgh\u3000"_s << QVariant(u"abcdefgh"_s) << fine;
        // Line breaks are not trimmed: a pasted token keeps its line end,
        // which no request could carry.
        QTest::newRow("pasted line end refused")
            << u"abcdefgh\n"_s << none << u"Token ungültig: Das Token enthält einen Zeilenumbruch."_s;
        QTest::newRow("control character refused")
            << u"abcd\x01wxyz"_s << none << u"Token ungültig: Das Token enthält ein Steuerzeichen."_s;
        QTest::newRow("spaces inside count") << u" abc defg "_s << QVariant(u"abc defg"_s) << fine;
        QTest::newRow("empty") << QString() << none << u"Token zu kurz."_s;
    }
    void startKiosk()
    {
        QFETCH(QString, typed);
        QFETCH(QVariant, stored);
        QFETCH(QString, error);
        TestContext t;
        auto setup = t.make<DisplaySetupView>();
        QVERIFY(!setup->showsKiosk());
        setup->setTokenInput(typed);
        setup->startKiosk();
        const auto token = t.context().tokens().load(TokenKind::display);
        QCOMPARE(token.has_value(), stored.isValid());
        QCOMPARE(setup->showsKiosk(), stored.isValid());
        QCOMPARE(setup->active(), stored.isValid());
        if (stored.isValid()) {
            QCOMPARE(*token, stored.toString());
            QCOMPARE(setup->kioskToken(), stored.toString());
        }
        QCOMPARE(setup->checkError(), error);
        // Trimming is for the store only.
        QCOMPARE(setup->tokenInput(), typed);
        // The server is not asked.
        t.settle();
        QCOMPARE(t.server().requests().size(), 1);
        QCOMPARE(t.server().count(u"health"_s), 1);
    }

    void aStoredTokenWithALineBreakShowsTheFormAndWhy()
    {
        // Stored by an earlier version, which kept the line end.
        TestContext t;
        // The store takes the text as it is; the view finds the line break when it loads the
        // token.
        t.context().tokens().save(TokenKind::display, u"stored-token\n"_s);
        auto setup = t.make<DisplaySetupView>();
        QVERIFY(!setup->showsKiosk());
        QCOMPARE(setup->checkError(), u"Token ungültig: Das Token enthält einen Zeilenumbruch."_s);
        // A good token afterwards clears the reason.
        setup->setTokenInput(u"good-token"_s);
        setup->startKiosk();
        QVERIFY(setup->showsKiosk());
        QCOMPARE(setup->checkError(), QString());
    }

    // The view is made with a valid stored token, so the kiosk is already up when the second token
    // is entered. startKiosk has to replace the token in use, not just fill an empty place.
    void aNewTokenReplacesTheStoredOne()
    {
        TestContext t;
        t.context().tokens().save(TokenKind::display, u"oldtoken1"_s);
        auto setup = t.make<DisplaySetupView>();
        setup->setTokenInput(u"newtoken2"_s);
        setup->startKiosk();
        QCOMPARE(setup->kioskToken(), u"newtoken2"_s);
    }

    void aStoredTokenOpensTheKioskAtOnceAndItsDeletionBringsTheFormBack()
    {
        TestContext t;
        t.context().tokens().save(TokenKind::display, u"stored-token"_s);
        auto setup = t.make<DisplaySetupView>();
        QVERIFY(setup->active());
        QVERIFY(setup->showsKiosk());
        QCOMPARE(setup->tokenInput(), u"stored-token"_s);
        QCOMPARE(setup->kioskToken(), u"stored-token"_s);

        // The spy is set up before the store is cleared, so its count covers both the clearing and
        // the refresh. The signal fires once although active() is true before and after: what
        // changed is showsKiosk and the token.
        QSignalSpy changed(setup.get(), &DisplaySetupView::activeChanged);
        t.context().tokens().clearAll();
        setup->refresh();
        QCOMPARE(changed.size(), 1);
        QVERIFY(setup->active());
        QVERIFY(!setup->showsKiosk());
        QCOMPARE(setup->kioskToken(), QString());
    }
};

QTEST_MAIN(DisplaySetupViewTest)
#include "DisplaySetupViewTest.moc"
