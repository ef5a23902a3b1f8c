// The pad's move and resize rules, without gestures.
#include "CropEditorPad.h"

#include <QSignalSpy>
#include <QTest>

using namespace glimmora;

namespace {

// A pad of 300 × 240 points showing `crop`.
struct Pad {
    CropEditorPad pad;
    explicit Pad(CropRect crop = CropEditorPad::defaultCrop)
    {
        pad.setPadSize(QSizeF(300, 240));
        pad.setCrop(crop);
    }
};

bool same(const CropRect& a, const CropRect& b)
{
    return qAbs(a.x - b.x) < 1e-12 && qAbs(a.y - b.y) < 1e-12 && qAbs(a.w - b.w) < 1e-12 && qAbs(a.h - b.h) < 1e-12;
}

QString text(const CropRect& r) { return QStringLiteral("(%1, %2, %3, %4)").arg(r.x).arg(r.y).arg(r.w).arg(r.h); }

} // namespace

Q_DECLARE_METATYPE(glimmora::CropRect)

class CropEditorPadTest : public QObject {
    Q_OBJECT
private slots:
    void moveLimits_data();
    void moveLimits();
    void moveIsRelativeToItsStart();
    void resizeLimits_data();
    void resizeLimits();
    void resizeFollowsByIncrements();
    void pointerDecidesAndRecognises();
    void editsAreAnnounced();
    void emptyPadIgnoresDrags();
};

void CropEditorPadTest::moveLimits_data()
{
    QTest::addColumn<CropRect>("start");
    QTest::addColumn<QSizeF>("translation");
    QTest::addColumn<CropRect>("result");
    const CropRect r{0.2, 0.3, 0.4, 0.5};
    QTest::newRow("inside") << r << QSizeF(30, -24) << CropRect{0.3, 0.2, 0.4, 0.5};
    QTest::newRow("beyond the left edge stops at 0") << r << QSizeF(-200, 0) << CropRect{0, 0.3, 0.4, 0.5};
    QTest::newRow("beyond the right edge stops at 1 − w") << r << QSizeF(900, 0) << CropRect{0.6, 0.3, 0.4, 0.5};
    QTest::newRow("beyond the top") << r << QSizeF(0, -500) << CropRect{0.2, 0, 0.4, 0.5};
    QTest::newRow("beyond the bottom stops at 1 − h") << r << QSizeF(0, 500) << CropRect{0.2, 0.5, 0.4, 0.5};
    QTest::newRow("into a corner") << r << QSizeF(-1e6, 1e6) << CropRect{0, 0.5, 0.4, 0.5};
}

void CropEditorPadTest::moveLimits()
{
    QFETCH(CropRect, start);
    QFETCH(QSizeF, translation);
    QFETCH(CropRect, result);
    Pad p(start);
    p.pad.moveChanged(translation);
    QVERIFY2(same(p.pad.crop(), result), qPrintable(text(p.pad.crop())));
    QVERIFY(p.pad.dragStart());
    p.pad.moveEnded();
    QVERIFY(!p.pad.dragStart());
}

void CropEditorPadTest::moveIsRelativeToItsStart()
{
    Pad p(CropRect{0.2, 0.3, 0.4, 0.5});
    p.pad.moveChanged(QSizeF(-300, 0)); // held at the edge
    QCOMPARE(p.pad.crop().x, 0.0);
    // Back to +30 points from where the drag began, not from the edge.
    p.pad.moveChanged(QSizeF(30, 0));
    QVERIFY2(same(p.pad.crop(), CropRect{0.3, 0.3, 0.4, 0.5}), qPrintable(text(p.pad.crop())));
    QCOMPARE(*p.pad.dragStart(), (CropRect{0.2, 0.3, 0.4, 0.5}));
    p.pad.moveEnded();
    // The next drag starts from the new place.
    p.pad.moveChanged(QSizeF(30, 0));
    QVERIFY(same(p.pad.crop(), CropRect{0.4, 0.3, 0.4, 0.5}));
}

void CropEditorPadTest::resizeLimits_data()
{
    QTest::addColumn<CropRect>("start");
    QTest::addColumn<QSizeF>("translation");
    QTest::addColumn<CropRect>("result");
    const CropRect r{0.2, 0.3, 0.4, 0.5};
    QTest::newRow("grow") << r << QSizeF(60, 24) << CropRect{0.2, 0.3, 0.6, 0.6};
    QTest::newRow("not narrower or lower than 0.15") << r << QSizeF(-290, -230) << CropRect{0.2, 0.3, 0.15, 0.15};
    QTest::newRow("not past the right and bottom edges") << r << QSizeF(900, 900) << CropRect{0.2, 0.3, 0.8, 0.7};
}

void CropEditorPadTest::resizeLimits()
{
    QFETCH(CropRect, start);
    QFETCH(QSizeF, translation);
    QFETCH(CropRect, result);
    Pad p(start);
    p.pad.resizeChanged(translation);
    QVERIFY2(same(p.pad.crop(), result), qPrintable(text(p.pad.crop())));
    QCOMPARE(p.pad.handleLast(), translation);
    p.pad.resizeEnded();
    QCOMPARE(p.pad.handleLast(), QSizeF(0, 0));
}

void CropEditorPadTest::resizeFollowsByIncrements()
{
    Pad p(CropRect{0.2, 0.3, 0.4, 0.5});
    // Shrink 150 points: 0.4 − 0.5 would be −0.1, held at 0.15.
    p.pad.resizeChanged(QSizeF(-150, 0));
    QCOMPARE(p.pad.crop().w, 0.15);
    // 30 points back to the right grow it from the held size at once.
    p.pad.resizeChanged(QSizeF(-120, 0));
    QVERIFY(qAbs(p.pad.crop().w - 0.25) < 1e-12);
    // Many small steps add up as one.
    p.pad.resizeEnded();
    Pad q(CropRect{0.1, 0.1, 0.3, 0.3});
    for (int step = 1; step <= 10; ++step)
        q.pad.resizeChanged(QSizeF(3.0 * step, 2.4 * step));
    QVERIFY(same(q.pad.crop(), CropRect{0.1, 0.1, 0.4, 0.4}));
}

void CropEditorPadTest::pointerDecidesAndRecognises()
{
    Pad p(CropRect{0.2, 0.25, 0.4, 0.5}); // corner at (180, 180)
    QVERIFY(p.pad.isOnHandle(180, 180));
    QVERIFY(p.pad.isOnHandle(187, 188)); // within 11 points
    QVERIFY(!p.pad.isOnHandle(190, 190));

    // A move is recognised after 10 points, then the whole translation counts.
    p.pad.press(100, 100);
    p.pad.drag(106, 107); // 9.2 points
    QCOMPARE(p.pad.crop(), (CropRect{0.2, 0.25, 0.4, 0.5}));
    p.pad.drag(112, 100); // 12 points: x moves by 12/300
    QVERIFY(same(p.pad.crop(), CropRect{0.24, 0.25, 0.4, 0.5}));
    p.pad.release();
    QVERIFY(!p.pad.dragStart());

    // On the handle: a resize, recognised after 4 points.
    Pad q(CropRect{0.2, 0.25, 0.4, 0.5});
    q.pad.press(178, 181);
    q.pad.drag(181, 181); // 3 points
    QCOMPARE(q.pad.crop(), (CropRect{0.2, 0.25, 0.4, 0.5}));
    q.pad.drag(184, 181); // 6 points
    QVERIFY(same(q.pad.crop(), CropRect{0.2, 0.25, 0.42, 0.5}));
    QCOMPARE(q.pad.handleLast(), QSizeF(6, 0));
    q.pad.release();
    QCOMPARE(q.pad.handleLast(), QSizeF(0, 0));

    // A tap without movement changes nothing.
    q.pad.press(50, 50);
    q.pad.release();
    QVERIFY(same(q.pad.crop(), CropRect{0.2, 0.25, 0.42, 0.5}));
}

void CropEditorPadTest::editsAreAnnounced()
{
    Pad p;
    QSignalSpy edited(&p.pad, &CropEditorPad::cropEdited);
    QSignalSpy changed(&p.pad, &CropEditorPad::cropChanged);
    p.pad.setCrop(CropRect{0.3, 0.3, 0.3, 0.3}); // from the editor: not an edit
    QCOMPARE(edited.count(), 0);
    QCOMPARE(changed.count(), 1);
    p.pad.moveChanged(QSizeF(30, 0));
    QCOMPARE(edited.count(), 1);
    QVERIFY(same(edited.first().first().value<CropRect>(), CropRect{0.4, 0.3, 0.3, 0.3}));
}

void CropEditorPadTest::emptyPadIgnoresDrags()
{
    CropEditorPad pad; // not laid out yet: 0 × 0 points
    pad.moveChanged(QSizeF(10, 10));
    pad.resizeChanged(QSizeF(10, 10));
    QCOMPARE(pad.crop(), CropEditorPad::defaultCrop);
}

QTEST_GUILESS_MAIN(CropEditorPadTest)
#include "CropEditorPadTest.moc"
