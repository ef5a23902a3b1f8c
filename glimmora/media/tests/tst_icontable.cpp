// Every icon a page asks for must map to a glyph the icon font really has.
#include "IconTable.h"

#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QPainterPath>
#include <QRawFont>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

using glimmora::IconTable;

class IconTableTest : public QObject {
    Q_OBJECT

    QRawFont font_;

private slots:
    void initTestCase()
    {
        QFile file(IconTable::fontResource());
        QVERIFY2(file.open(QIODevice::ReadOnly), "the icon font is not embedded");
        font_ = QRawFont(file.readAll(), 24);
        QVERIFY(font_.isValid());
        QCOMPARE(font_.familyName(), QStringLiteral("Material Design Icons"));
        QCOMPARE(IconTable::fontFamily(), QStringLiteral("Material Design Icons"));
    }

    void everyTableEntryIsAGlyphOfTheFont()
    {
        const QStringList names = IconTable::symbolNames();
        QVERIFY(!names.isEmpty());
        for (const QString& symbol : names) {
            const auto glyphName = IconTable::glyphName(symbol);
            QVERIFY2(glyphName, qPrintable(symbol));
            const auto cp = IconTable::fontCodepoint(*glyphName);
            QVERIFY2(cp, qPrintable(symbol + " -> " + *glyphName + " is not in the font's SVG"));
            QVERIFY2(font_.supportsCharacter(uint(*cp)),
                     qPrintable(symbol + " -> " + *glyphName + " has no glyph in the TTF"));
            // The glyph draws something (not an empty box).
            const QList<quint32> indexes = font_.glyphIndexesForString(IconTable().glyph(symbol));
            QCOMPARE(indexes.size(), 1);
            QVERIFY2(!font_.pathForGlyph(indexes.first()).isEmpty(), qPrintable(symbol));
        }
    }

    void codepointsComeFromTheFontNotFromHand()
    {
        // Spot checks against the font's own glyph names.
        QCOMPARE(IconTable::glyphName(QStringLiteral("gearshape")), std::optional<QString>(QStringLiteral("settings")));
        QVERIFY(IconTable::fontCodepoint(QStringLiteral("settings")));
        QVERIFY(IconTable::fontCodepoint(QStringLiteral("access-point")));
        QVERIFY(!IconTable::fontCodepoint(QStringLiteral("no-such-glyph")));
        // Private use area of the font.
        QVERIFY(*IconTable::fontCodepoint(QStringLiteral("settings")) >= 0xF000);
    }

    void unknownNamesGiveNothing()
    {
        IconTable table;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("no icon for symbol.*not\\.a\\.symbol"));
        QCOMPARE(table.glyph(QStringLiteral("not.a.symbol")), QString());
        QVERIFY(!table.contains(QStringLiteral("not.a.symbol")));
        QCOMPARE(table.glyph(QString()), QString());
    }

    void everySymbolOfTheScreensIsMapped()
    {
        // The symbol names the screens of the whole app call for.
        const QStringList screens = {
            "gearshape",
            "camera.viewfinder",
            "person.crop.circle",
            "figure.wave",
            "camera.on.rectangle",
            "web.camera",
            "tv",
            "lock.shield",
            "chevron.right",
            "clock.badge.exclamationmark",
            "checkmark.circle",
            "checkmark",
            "trash",
            "photo",
            "camera.metering.matrix",
            "number",
            "crop",
            "face.smiling",
            "camera.aperture",
            "photo.circle",
            "camera.badge.ellipsis",
            "key.viewfinder",
            "camera",
            "camera.fill",
            "photo.on.rectangle",
            "forward.end.fill",
            "exclamationmark.triangle",
            "envelope.circle",
            "flask",
        };
        IconTable table;
        for (const QString& name : screens)
            QVERIFY2(table.contains(name), qPrintable(name));
    }

    void everySymbolUsedInOurQmlIsMapped()
    {
        // Icon { name: "..." } and iconName: "..." anywhere in the app's QML.
        const QRegularExpression iconBlock(QStringLiteral("\\bIcon\\s*\\{[^{}]*?\\bname\\s*:\\s*\"([^\"]*)\""));
        const QRegularExpression iconName(QStringLiteral("\\biconName\\s*:\\s*\"([^\"]*)\""));
        IconTable table;
        QSet<QString> found;
        int files = 0;
        QDirIterator it(QStringLiteral(GLIMMORA_QML_SOURCE_ROOT), {QStringLiteral("*.qml")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QString text = QString::fromUtf8(f.readAll());
            ++files;
            for (const auto* re : {&iconBlock, &iconName}) {
                auto m = re->globalMatch(text);
                while (m.hasNext()) {
                    const QString name = m.next().captured(1);
                    if (name.isEmpty())
                        continue;
                    found.insert(name);
                    QVERIFY2(table.contains(name), qPrintable(path + ": icon \"" + name + "\" is not in IconTable"));
                }
            }
        }
        QVERIFY(files > 0);
        // The scan itself works: the media module's own failure icon is found.
        QVERIFY(found.contains(QStringLiteral("photo")));
    }
};

QTEST_MAIN(IconTableTest)
#include "tst_icontable.moc"
