#include "Records.h"

#include <QJsonDocument>
#include <QtTest>

using namespace glimmora;

Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<qint64>)
Q_DECLARE_METATYPE(std::optional<double>)
Q_DECLARE_METATYPE(GalleryStatus)
Q_DECLARE_METATYPE(DisplayPoll)
Q_DECLARE_METATYPE(RobotPollResult)
Q_DECLARE_METATYPE(SelfieJob)
Q_DECLARE_METATYPE(ArchiveRound)
Q_DECLARE_METATYPE(QList<qint64>)

namespace {

QJsonObject parse(const QByteArray& json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        qFatal("bad fixture: %s", json.constData());
    return doc.object();
}

// {"v": <value>}
QJsonObject withV(const QByteArray& valueJson) { return parse("{\"v\":" + valueJson + "}"); }

} // namespace

class RecordsTest : public QObject {
    Q_OBJECT

private slots:
    void readsString_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<std::optional<QString>>("expected");
        const auto none = std::optional<QString>();
        const auto text = [](const char* s) { return std::optional<QString>(QString::fromUtf8(s)); };
        QTest::newRow("text") << QByteArray("\"Grüße\"") << text("Grüße");
        QTest::newRow("empty text") << QByteArray("\"\"") << text("");
        QTest::newRow("integer") << QByteArray("42") << text("42");
        QTest::newRow("negative") << QByteArray("-7") << text("-7");
        QTest::newRow("integral double") << QByteArray("42.0") << text("42");
        QTest::newRow("exponent integral") << QByteArray("1e3") << text("1000");
        QTest::newRow("fraction") << QByteArray("0.1") << text("0.1");
        QTest::newRow("fraction 2") << QByteArray("-2.5") << text("-2.5");
        QTest::newRow("small fraction") << QByteArray("1.5e-7") << text("0.00000015");
        QTest::newRow("large integer") << QByteArray("1700000000500") << text("1700000000500");
        QTest::newRow("beyond int64") << QByteArray("1e20") << text("100000000000000000000");
        QTest::newRow("negative zero") << QByteArray("-0.0") << text("0");
        QTest::newRow("true") << QByteArray("true") << text("1");
        QTest::newRow("false") << QByteArray("false") << text("0");
        QTest::newRow("null") << QByteArray("null") << none;
        QTest::newRow("array") << QByteArray("[\"a\"]") << none;
        QTest::newRow("object") << QByteArray("{\"a\":1}") << none;
    }

    void readsString()
    {
        QFETCH(QByteArray, value);
        QFETCH(std::optional<QString>, expected);
        QCOMPARE(jsonString(withV(value), "v"), expected);
        QCOMPARE(jsonString(withV(value), "missing"), std::optional<QString>());
    }

    void readsInt_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<std::optional<qint64>>("expected");
        const auto none = std::optional<qint64>();
        const auto n = [](qint64 v) { return std::optional<qint64>(v); };
        QTest::newRow("integer") << QByteArray("7") << n(7);
        QTest::newRow("fraction cut toward zero") << QByteArray("7.9") << n(7);
        QTest::newRow("negative fraction cut toward zero") << QByteArray("-7.9") << n(-7);
        QTest::newRow("int64 max") << QByteArray("9223372036854775807") << n(std::numeric_limits<qint64>::max());
        QTest::newRow("int64 min") << QByteArray("-9223372036854775808") << n(std::numeric_limits<qint64>::min());
        QTest::newRow("beyond int64") << QByteArray("1e19") << none;
        QTest::newRow("below int64") << QByteArray("-1e19") << none;
        QTest::newRow("true") << QByteArray("true") << n(1);
        QTest::newRow("false") << QByteArray("false") << n(0);
        QTest::newRow("digits as text") << QByteArray("\"7\"") << none;
        QTest::newRow("null") << QByteArray("null") << none;
        QTest::newRow("array") << QByteArray("[7]") << none;
    }

    void readsInt()
    {
        QFETCH(QByteArray, value);
        QFETCH(std::optional<qint64>, expected);
        QCOMPARE(jsonInt(withV(value), "v"), expected);
    }

    void readsDouble_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<std::optional<double>>("expected");
        const auto none = std::optional<double>();
        const auto d = [](double v) { return std::optional<double>(v); };
        QTest::newRow("fraction") << QByteArray("0.25") << d(0.25);
        QTest::newRow("integer") << QByteArray("3") << d(3.0);
        QTest::newRow("true") << QByteArray("true") << d(1.0);
        QTest::newRow("false") << QByteArray("false") << d(0.0);
        QTest::newRow("text") << QByteArray("\"0.25\"") << none;
        QTest::newRow("null") << QByteArray("null") << none;
    }

    void readsDouble()
    {
        QFETCH(QByteArray, value);
        QFETCH(std::optional<double>, expected);
        QCOMPARE(jsonDouble(withV(value), "v"), expected);
    }

    void readsBool_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("expected");
        QTest::newRow("true") << QByteArray("true") << true;
        QTest::newRow("false") << QByteArray("false") << false;
        QTest::newRow("number 1") << QByteArray("1") << true;
        QTest::newRow("number 1.0") << QByteArray("1.0") << true;
        QTest::newRow("number 2") << QByteArray("2") << false;
        QTest::newRow("number 0") << QByteArray("0") << false;
        QTest::newRow("text true") << QByteArray("\"true\"") << true;
        QTest::newRow("text True") << QByteArray("\"True\"") << false;
        QTest::newRow("text TRUE") << QByteArray("\"TRUE\"") << false;
        QTest::newRow("text 1") << QByteArray("\"1\"") << false;
        QTest::newRow("text yes") << QByteArray("\"yes\"") << false;
        QTest::newRow("null") << QByteArray("null") << false;
        QTest::newRow("object") << QByteArray("{}") << false;
    }

    void readsBool()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, expected);
        QCOMPARE(jsonBool(withV(value), "v"), expected);
        QCOMPARE(jsonBool(withV(value), "missing"), false);
    }

    void readsObjects()
    {
        const auto list = jsonObjects(withV(R"([{"a":1}, 2, "x", null, [], {"b":2}])"), "v");
        QVERIFY(list.has_value());
        QCOMPARE(list->size(), 2);
        QCOMPARE(list->at(0).value("a").toInt(), 1);
        QCOMPARE(list->at(1).value("b").toInt(), 2);
        QCOMPARE(jsonObjects(withV("[]"), "v"), std::optional<QList<QJsonObject>>(QList<QJsonObject>{}));
        QVERIFY(!jsonObjects(withV(R"({"a":1})"), "v").has_value());
        QVERIFY(!jsonObjects(withV("null"), "v").has_value());
        QVERIFY(!jsonObjects(withV("[]"), "missing").has_value());
    }

    void photoIds_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QList<qint64>>("expected");
        QTest::newRow("text id, no id, number id")
            << QByteArray(R"({"photos":[{"id":"12"},{"name":"x"},{"id":7}]})") << QList<qint64>{7};
        QTest::newRow("fraction id") << QByteArray(R"({"photos":[{"id":7.9}]})") << QList<qint64>{7};
        QTest::newRow("order kept") << QByteArray(R"({"photos":[{"id":9},{"id":3},{"id":5}]})")
                                    << QList<qint64>{9, 3, 5};
        QTest::newRow("non-objects skipped") << QByteArray(R"({"photos":[4,{"id":4}]})") << QList<qint64>{4};
        QTest::newRow("not an array") << QByteArray(R"({"photos":{"id":1}})") << QList<qint64>{};
        QTest::newRow("missing") << QByteArray("{}") << QList<qint64>{};
    }

    void photoIds()
    {
        QFETCH(QByteArray, json);
        QFETCH(QList<qint64>, expected);
        QCOMPARE(photoIdList(parse(json)), expected);
        QCOMPARE(GalleryStatus::read(parse(json)).photoIds, expected);
        QCOMPARE(DisplayPoll::read(parse(json)).photoIds, expected);
    }

    void enumerationWords()
    {
        for (GalleryState s : {GalleryState::current, GalleryState::old, GalleryState::expired, GalleryState::deleted,
                               GalleryState::unknown})
            QCOMPARE(galleryStateFromWord(wordOf(s)), s);
        QCOMPARE(wordOf(GalleryState::expired), QStringLiteral("expired"));
        QCOMPARE(galleryStateFromWord(QStringLiteral("Current")), GalleryState::unknown);
        QCOMPARE(galleryStateFromWord(QStringLiteral("current ")), GalleryState::unknown);
        QCOMPARE(galleryStateFromWord(std::nullopt), GalleryState::unknown);

        using State = SelfieJobStatus::State;
        for (State s : {State::pending, State::done, State::missed, State::unknown})
            QCOMPARE(SelfieJobStatus::stateFromWord(SelfieJobStatus::wordOf(s)), s);
        QCOMPARE(SelfieJobStatus::wordOf(State::missed), QStringLiteral("missed"));
        QCOMPARE(SelfieJobStatus::stateFromWord(QStringLiteral("DONE")), State::unknown);
        QCOMPARE(
            SelfieJobStatus::read(parse(R"({"state":"done","photo_id":12,"card_ready":true,"cards_enabled":"true"})")),
            (SelfieJobStatus{State::done, 12, true, true}));
        QCOMPARE(SelfieJobStatus::read({}), SelfieJobStatus{});
    }

    void galleryStatus_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<GalleryStatus>("expected");
        QTest::newRow("empty") << QByteArray("{}") << GalleryStatus{};
        QTest::newRow("full") << QByteArray(R"({"state":"current","valid_until":1700000123.5,"seconds_left":12.9,
                                              "grace_seconds_left":false,"photos":[{"id":1}]})")
                              << GalleryStatus{GalleryState::current, 1700000123.5, 12, 0, {1}};
        QTest::newRow("capital state") << QByteArray(R"({"state":"Current"})") << GalleryStatus{};
        QTest::newRow("expired only") << QByteArray(R"({"state":"expired"})")
                                      << GalleryStatus{GalleryState::expired, {}, {}, {}, {}};
        QTest::newRow("mistyped keys") << QByteArray(R"({"state":3,"valid_until":"soon","seconds_left":"5"})")
                                       << GalleryStatus{};
    }

    void galleryStatus()
    {
        QFETCH(QByteArray, json);
        QFETCH(GalleryStatus, expected);
        QCOMPARE(GalleryStatus::read(parse(json)), expected);
    }

    void displayPoll_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<DisplayPoll>("expected");
        QTest::newRow("empty") << QByteArray("{}") << DisplayPoll{};
        QTest::newRow("latest is the last in answer order")
            << QByteArray(R"({"photos":[{"id":30},{"id":10},{"id":20}]})")
            << DisplayPoll{{30, 10, 20}, 20, {}, {}, {}, {}};
        QTest::newRow("code object with number")
            << QByteArray(R"({"selfie_code":{"code":123456}})") << DisplayPoll{{}, {}, {}, "123456", {}, {}};
        QTest::newRow("code as the same text")
            << QByteArray(R"({"selfie_code":"123456"})") << DisplayPoll{{}, {}, {}, "123456", {}, {}};
        QTest::newRow("code object without code") << QByteArray(R"({"selfie_code":{"x":1}})") << DisplayPoll{};
        QTest::newRow("wifi and token") << QByteArray(
                                               R"({"gallery_token":"gT1","wifi":{"ssid":"Stand","password":12345678}})")
                                        << DisplayPoll{{}, {}, "gT1", {}, "Stand", "12345678"};
        QTest::newRow("wifi not an object") << QByteArray(R"({"wifi":"Stand"})") << DisplayPoll{};
    }

    void displayPoll()
    {
        QFETCH(QByteArray, json);
        QFETCH(DisplayPoll, expected);
        QCOMPARE(DisplayPoll::read(parse(json)), expected);
    }

    void archiveRound_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<ArchiveRound>("expected");
        QTest::newRow("empty") << QByteArray("{}") << ArchiveRound{};
        QTest::newRow("deleted as text true")
            << QByteArray(R"({"id":3,"deleted":"true"})") << ArchiveRound{3, {}, 0, true, 0};
        QTest::newRow("deleted as boolean true")
            << QByteArray(R"({"id":3,"deleted":true})") << ArchiveRound{3, {}, 0, true, 0};
        QTest::newRow("deleted as other text")
            << QByteArray(R"({"id":3,"deleted":"yes"})") << ArchiveRound{3, {}, 0, false, 0};
        QTest::newRow("deleted as text 1")
            << QByteArray(R"({"id":3,"deleted":"1"})") << ArchiveRound{3, {}, 0, false, 0};
        QTest::newRow("full") << QByteArray(R"({"id":9,"token":"abc","seconds_left":1799.6,"count":12})")
                              << ArchiveRound{9, "abc", 1799, false, 12};
    }

    void archiveRound()
    {
        QFETCH(QByteArray, json);
        QFETCH(ArchiveRound, expected);
        QCOMPARE(ArchiveRound::read(parse(json)), expected);
    }

    // (moc misreads "#" inside raw strings, hence the escaped literals.)
    void selfieJob_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<SelfieJob>("expected");
        QTest::newRow("empty") << QByteArray("{}") << SelfieJob{};
        QTest::newRow("link then token")
            << QByteArray("{\"job\":\"j1\",\"visitor_token\":\"v1\",\"capture_at\":1700000010.25,\"countdown\":5,"
                          "\"gallery\":\"https://x.example/zelvo/#/g/tok42\"}")
            << SelfieJob{"j1", "v1", 1700000010.25, 5, "https://x.example/zelvo/tok42"};
        QTest::newRow("marker and token only")
            << QByteArray("{\"gallery\":\"#/g/tok42\"}") << SelfieJob{{}, {}, 0, 0, "tok42"};
        QTest::newRow("every marker removed")
            << QByteArray("{\"gallery\":\"#/g/a#/g/b\"}") << SelfieJob{{}, {}, 0, 0, "ab"};
        QTest::newRow("plain token") << QByteArray(R"({"gallery":"tok42"})") << SelfieJob{{}, {}, 0, 0, "tok42"};
        QTest::newRow("numeric job") << QByteArray(R"({"job":17})") << SelfieJob{"17", {}, 0, 0, {}};
    }

    void selfieJob()
    {
        QFETCH(QByteArray, json);
        QFETCH(SelfieJob, expected);
        QCOMPARE(SelfieJob::read(parse(json)), expected);
    }

    void robotPoll_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<RobotPollResult>("expected");
        RobotPollResult defaults;
        QTest::newRow("empty") << QByteArray("{}") << defaults;
        QCOMPARE(defaults.zoom, 1.0);
        QTest::newRow("crop empty array") << QByteArray(R"({"crop":[]})") << defaults;
        QTest::newRow("crop array first object") << QByteArray(R"({"crop":[{"x":0.1},{"x":0.5}]})")
                                                 << RobotPollResult{{}, CropRect{0.1, 0, 1, 1}, 1.0, {}, {}};
        QTest::newRow("crop array skips non-objects")
            << QByteArray(R"({"crop":[3,{"y":0.2}]})") << RobotPollResult{{}, CropRect{0, 0.2, 1, 1}, 1.0, {}, {}};
        QTest::newRow("crop object") << QByteArray(R"({"crop":{"x":0.1,"y":0.2,"w":0.5,"h":0.6},"zoom":1.5})")
                                     << RobotPollResult{{}, CropRect{0.1, 0.2, 0.5, 0.6}, 1.5, {}, {}};
        QTest::newRow("crop text") << QByteArray(R"({"crop":"0.1"})") << defaults;
        QTest::newRow("name code job")
            << QByteArray(R"({"name":"Robo 1","selfie_code":{"code":42},"job":{"job":"j","countdown":3}})")
            << RobotPollResult{"Robo 1", {}, 1.0, "42", SelfieJob{"j", {}, 0, 3, {}}};
        QTest::newRow("job not an object") << QByteArray(R"({"job":"j"})") << defaults;
    }

    void robotPoll()
    {
        QFETCH(QByteArray, json);
        QFETCH(RobotPollResult, expected);
        QCOMPARE(RobotPollResult::read(parse(json)), expected);
    }

    void smallRecords()
    {
        QCOMPARE(SelfieSession::read({}), SelfieSession{});
        QCOMPARE(SelfieSession::read(parse(R"({"session":"s1","expires_at":1700000100,"gate":1})")),
                 (SelfieSession{"s1", 1700000100, true}));
        QCOMPARE(CardConfig::read({}), CardConfig{});
        QCOMPARE(CardConfig::read(parse(R"({"enabled":true,"is_test":"true","price":2.5,"pay_ready":1,
                                           "auto_check":2,"nano_ready":"1","sumup_ready":true})")),
                 (CardConfig{true, true, 2.5, true, false, false, true}));
        QCOMPARE(CardFitResult::read(parse(R"({"fits":true,"lines_used":4.7,"suggested_font_size":"20"})")),
                 (CardFitResult{true, 4, 0}));
        QCOMPARE(CardOrderInfo::read({}), CardOrderInfo{});
        QCOMPARE(CardOrderInfo::read(parse(R"({"state":"pending","price":3,"epc":"BCD\n001",
                 "nano":{"address":"nano_1x","uri":"nano:nano_1x?amount=1","amount_display":"0.5 XNO"}})")),
                 (CardOrderInfo{"pending", 3, "BCD\n001", "nano_1x", "nano:nano_1x?amount=1", "0.5 XNO"}));
        QCOMPARE(CardOrderInfo::read(parse(R"({"nano":["nano_1x"]})")), CardOrderInfo{});
        QCOMPARE(AdminArchive::read({}), AdminArchive{});
        QCOMPARE(AdminArchive::read(parse(R"({"groups":[{"id":2,"count":3},"x",{"id":1,"deleted":true}],
                                              "current":{"count":4},"held":5})")),
                 (AdminArchive{{ArchiveRound{2, {}, 0, false, 3}, ArchiveRound{1, {}, 0, true, 0}}, 4, 5}));
        QCOMPARE(AdminArchive::read(parse(R"({"current":4,"held":"x"})")), AdminArchive{});
        QCOMPARE(ExtensionRequest::readAll(parse(R"({"requests":[{"id":7,"round":3,"name":"Ana","contact":"a@b",
                 "message":"Bitte","created_at":1700000000.5},{}]})")),
                 (QList<ExtensionRequest>{{7, 3, "Ana", "a@b", "Bitte", 1700000000.5}, {}}));
        QCOMPARE(ExtensionRequest::readAll(parse(R"({"requests":{"id":7}})")), QList<ExtensionRequest>{});
        QCOMPARE(RestoreResult::read(parse(R"({"restored":3})")).restored, std::optional<qint64>(3));
        QCOMPARE(ExtendResult::read({}).secondsLeft, std::nullopt);
        QCOMPARE(RobotUploadResult::read(parse(R"({"photo_id":12.9})")).photoId, 12);
        QCOMPARE(RobotUploadResult::read(parse(R"({"photo_id":"12"})")).photoId, 0);
        QCOMPARE(RobotUploadResult::read(parse(R"({"photo_id":1e300})")).photoId, 0);
        for (const char* sent : {R"({"state":"sent"})", R"({"sent":true})"})
            QVERIFY2(CardStatus::read(parse(sent)).sent, sent);
        for (const char* notSent : {R"({"state":"paid"})", R"({"sent":"true"})", R"({"sent":1})"})
            QVERIFY2(!CardStatus::read(parse(notSent)).sent, notSent);
        const CardStart placed = CardStart::read(parse(R"({"order_id":4,"state":"paid","content":"Hallo",
            "font_family":"reenie_beanie","font_size":16,"name":"Ana","street":"Weg 1","zip":"12345",
            "city":"Ort","price":3})"));
        QCOMPARE(placed,
                 (CardStart{4, "paid", "Hallo", "reenie_beanie", 16, "Ana", "Weg 1", "12345", "Ort",
                            CardOrderInfo{"paid", 3, {}, {}, {}, {}}}));
        QCOMPARE(CardStart::read({}), CardStart{});
        const CropRect a{0.1, 0.2, 0.3, 0.4};
        QVERIFY(a == (CropRect{0.1, 0.2, 0.3, 0.4}));
        QVERIFY(a != (CropRect{0.1, 0.2, 0.3, 0.5}));
    }
};

QTEST_GUILESS_MAIN(RecordsTest)
#include "tst_records.moc"
