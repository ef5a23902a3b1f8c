// The gallery's photo rows follow each new id list by id, so cells of the
// photos that stay are kept.
#include "InstanceConfig.h"
#include "PhotoListModel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace glimmora;

class TstPhotoListModel : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(settingsDir.isValid());
        instance = std::make_unique<InstanceConfig>(settingsDir.filePath(QStringLiteral("glimmora.conf")));
        instance->setBaseUrl(QStringLiteral("http://127.0.0.1:9/zelvo"));
    }

    void followsTheNewList_data()
    {
        QTest::addColumn<QList<qint64>>("before");
        QTest::addColumn<QList<qint64>>("after");
        QTest::addColumn<int>("inserted");
        QTest::addColumn<int>("removed");
        QTest::addColumn<int>("moved");
        QTest::addColumn<bool>("reset");

        QTest::newRow("first photos") << QList<qint64>{} << QList<qint64>{1, 2, 3} << 3 << 0 << 0 << false;
        QTest::newRow("one more at the end")
            << QList<qint64>{1, 2, 3} << QList<qint64>{1, 2, 3, 4} << 1 << 0 << 0 << false;
        QTest::newRow("one more at the front")
            << QList<qint64>{1, 2, 3} << QList<qint64>{9, 1, 2, 3} << 1 << 0 << 0 << false;
        QTest::newRow("some gone") << QList<qint64>{1, 2, 3, 4, 5} << QList<qint64>{1, 4} << 0 << 2 << 0 << false;
        QTest::newRow("all gone") << QList<qint64>{1, 2, 3} << QList<qint64>{} << 0 << 1 << 0 << false;
        QTest::newRow("reversed") << QList<qint64>{1, 2, 3} << QList<qint64>{3, 2, 1} << 0 << 0 << 2 << false;
        QTest::newRow("mixed") << QList<qint64>{1, 2, 3, 4} << QList<qint64>{4, 7, 2, 8} << 2 << 2 << 1 << false;
        QTest::newRow("duplicate ids start over")
            << QList<qint64>{1, 2} << QList<qint64>{2, 2, 3} << 0 << 0 << 0 << true;
        QTest::newRow("unchanged") << QList<qint64>{5, 6} << QList<qint64>{5, 6} << 0 << 0 << 0 << false;
    }

    void followsTheNewList()
    {
        QFETCH(QList<qint64>, before);
        QFETCH(QList<qint64>, after);
        QFETCH(int, inserted);
        QFETCH(int, removed);
        QFETCH(int, moved);
        QFETCH(bool, reset);

        PhotoListModel model;
        model.setInstance(instance.get());
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setToken(QStringLiteral("tok"));
        model.setIds(before);
        QSignalSpy insertSpy(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removeSpy(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy moveSpy(&model, &QAbstractItemModel::rowsMoved);
        QSignalSpy resetSpy(&model, &QAbstractItemModel::modelReset);
        QSignalSpy countSpy(&model, &PhotoListModel::countChanged);

        model.setIds(after);
        QCOMPARE(model.ids(), after);
        QCOMPARE(model.rowCount(), after.size());
        for (int row = 0; row < after.size(); ++row)
            QCOMPARE(model.data(model.index(row), PhotoListModel::PhotoIdRole).toLongLong(), after[row]);
        QCOMPARE(insertSpy.count(), inserted);
        QCOMPARE(removeSpy.count(), removed);
        QCOMPARE(moveSpy.count(), moved);
        QCOMPARE(resetSpy.count() == 1, reset);
        QCOMPARE(countSpy.count(), before.size() == after.size() ? 0 : 1);
    }

    void rowsCarryThePhotoUrl()
    {
        PhotoListModel model;
        model.setInstance(instance.get());
        model.setToken(QStringLiteral("a b"));
        model.setIds({42});
        QCOMPARE(model.data(model.index(0), PhotoListModel::UrlRole).toUrl(),
                 instance->photoUrl(42, QStringLiteral("a b")));
        QCOMPARE(model.roleNames().value(PhotoListModel::UrlRole), QByteArray("url"));
        QCOMPARE(model.roleNames().value(PhotoListModel::PhotoIdRole), QByteArray("photoId"));

        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        instance->setBaseUrl(QStringLiteral("http://127.0.0.1:10/other/"));
        QCOMPARE(changed.count(), 1);
        QVERIFY(model.data(model.index(0), PhotoListModel::UrlRole)
                    .toUrl()
                    .toString()
                    .startsWith(QStringLiteral("http://127.0.0.1:10/other/photo.php?id=42&t=")));
    }

private:
    QTemporaryDir settingsDir;
    std::unique_ptr<InstanceConfig> instance;
};

QTEST_GUILESS_MAIN(TstPhotoListModel)
#include "tst_photolistmodel.moc"
