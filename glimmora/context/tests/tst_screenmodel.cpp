#include "InstanceConfig.h"
#include "ScreenModel.h"
#include "TestContext.h"
#include "TokenStore.h"

#include <QSettings>
#include <QStandardPaths>
#include <QtTest>

using namespace glimmora;
using glimmora::testing::TestContext;

namespace {

class CountingModel : public ScreenModel {
public:
    int starts = 0;
    bool hadContextAtStart = false;

protected:
    void start() override
    {
        ++starts;
        hadContextAtStart = hasContext();
    }
};

} // namespace

class ScreenModelTest : public QObject {
    Q_OBJECT
private slots:
    void startsOnceWhenCompleteAndGivenItsContext_data()
    {
        QTest::addColumn<bool>("contextFirst");
        QTest::newRow("context, then complete (a page)") << true;
        QTest::newRow("complete, then context") << false;
    }
    void startsOnceWhenCompleteAndGivenItsContext()
    {
        QFETCH(bool, contextFirst);
        TestContext t;
        CountingModel model;
        if (contextFirst) {
            model.setContext(&t.context());
            QCOMPARE(model.starts, 0);
            model.componentComplete();
        } else {
            model.componentComplete();
            QCOMPARE(model.starts, 0);
            model.setContext(&t.context());
        }
        QCOMPARE(model.starts, 1);
        QVERIFY(model.hadContextAtStart);
        model.componentComplete();
        model.setContext(&t.context());
        QCOMPARE(model.starts, 1);
    }

    void aSecondContextIsRefused()
    {
        TestContext first;
        auto model = first.make<CountingModel>();
        TestContext second;
        QTest::ignoreMessage(QtWarningMsg, "glimmora: a screen's context cannot be changed");
        model->setContext(&second.context());
        QCOMPARE(model->contextObject(), &first.context());
        QCOMPARE(model->starts, 1);
    }

    void theTestContextTalksToItsServerOnly()
    {
        TestContext t;
        QCOMPARE(t.context().instance().baseUrl(), t.server().baseUrl());
        QVERIFY(t.context().instance().settingsFile() != InstanceConfig::userSettingsFile());
        t.context().tokens().save(TokenKind::robot, QStringLiteral("robot-token"));
        QCOMPARE(t.context().tokens().load(TokenKind::robot), std::optional<QString>(QStringLiteral("robot-token")));
    }
};

QTEST_GUILESS_MAIN(ScreenModelTest)
#include "tst_screenmodel.moc"
