// The gallery token in a link or in scanned text.
#include "GalleryLink.h"

#include <QTest>

using glimmora::galleryTokenFromLink;
using namespace Qt::StringLiterals;

// QTest::addColumn and QFETCH pass values through QMetaType, so the optional is declared to it
// here, at global scope, before it serves as a column type.
Q_DECLARE_METATYPE(std::optional<QString>)

class GalleryLinkTest : public QObject {
    Q_OBJECT
private slots:
    void extractsTheToken_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QString>>("token");
        const std::optional<QString> none;
        // The type streamed into a row must match its column exactly. A bare QString would fail
        // the check for the optional column, so t wraps it.
        auto t = [](const QString& s) { return std::optional<QString>(s); };

        QTest::newRow("display QR link") << u"https://zelvo.example.org/zelvo/#/g/Ab12cD"_s << t(u"Ab12cD"_s);
        // The second slash of "://" doubles as the slash that starts the "/g/" marker.
        QTest::newRow("app scheme link") << u"glimmora://g/Xy9"_s << t(u"Xy9"_s);
        QTest::newRow("query after token") << u"https://h/#/g/abc?x=1"_s << t(u"abc"_s);
        QTest::newRow("ampersand after token") << u"https://h/#/g/abc&t=2"_s << t(u"abc"_s);
        QTest::newRow("hash after token") << u"https://h/g/abc#top"_s << t(u"abc"_s);
        QTest::newRow("slash after token") << u"https://h/g/abc/def"_s << t(u"abc"_s);
        QTest::newRow("dash ends the run") << u"https://h/g/ab-cd"_s << t(u"ab"_s);
        QTest::newRow("underscore ends the run") << u"https://h/g/ab_cd"_s << t(u"ab"_s);
        QTest::newRow("space ends the run") << u"/g/ab cd"_s << t(u"ab"_s);
        QTest::newRow("two markers: the first counts") << u"https://h/g/first/g/second"_s << t(u"first"_s);
        // The character after the first marker is a slash, so the run is empty and the answer is
        // none. There is no fallback to "second".
        QTest::newRow("first marker empty, second ignored") << u"https://h/g//g/second"_s << none;
        QTest::newRow("marker followed by non-alphanumeric") << u"https://h/#/g/?x=1"_s << none;
        QTest::newRow("ends with marker") << u"https://h/#/g/"_s << none;
        QTest::newRow("bare code") << u"Ab12cD"_s << none;
        QTest::newRow("empty") << QString() << none;
        QTest::newRow("marker is case-sensitive") << u"https://h/G/abc"_s << none;
        QTest::newRow("no slash before g") << u"https://h#g/abc"_s << none;
        QTest::newRow("umlauts are letters") << u"/g/Müße1"_s << t(u"Müße1"_s);
        QTest::newRow("other scripts") << u"/g/Фото東京"_s << t(u"Фото東京"_s);
        QTest::newRow("arabic-indic digits") << u"/g/\u0661\u0662x"_s << t(u"\u0661\u0662x"_s);
        QTest::newRow("superscript two is a number") << u"/g/a\u00b2b"_s << t(u"a\u00b2b"_s);
        QTest::newRow("roman numeral is a number") << u"/g/\u2167x"_s << t(u"\u2167x"_s);
        // This letter takes two UTF-16 units in a QString. Neither half is a letter by itself, so
        // the run has to be read by code point.
        QTest::newRow("letter outside the BMP") << u"/g/a\U0001D400b"_s << t(u"a\U0001D400b"_s);
        QTest::newRow("emoji ends the run") << u"/g/ab\U0001F600cd"_s << t(u"ab"_s);
        QTest::newRow("combining mark ends the run") << u"/g/e\u0301x"_s << t(u"e"_s);
        QTest::newRow("percent-encoding ends the run") << u"/g/ab%20cd"_s << t(u"ab"_s);
    }

    void extractsTheToken()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<QString>, token);
        // Comparing optionals keeps "no token" apart from an empty token: a row that expects none
        // fails if an empty string comes back.
        QCOMPARE(galleryTokenFromLink(text), token);
    }
};

QTEST_GUILESS_MAIN(GalleryLinkTest)
#include "tst_gallerylink.moc"
