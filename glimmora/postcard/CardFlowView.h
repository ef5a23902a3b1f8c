#pragma once

#include "Records.h"
#include "ScreenModel.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace glimmora {

class Ticker;

// One handwriting font offered for the greeting: the key the server knows
// it by, the label of the picker and the sizes the stepper allows.
struct CardFont {
    const char* key;
    const char* label;
    int minSize;
    int maxSize;
};

// The postcard screen: the greeting fitted by the server, the address, the
// order, the payment and the confirmation. Every field is observable through
// one signal: the page redraws from the model as a whole.
class CardFlowView : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int photoId READ photoId WRITE setPhotoId NOTIFY changed)
    Q_PROPERTY(QString visitorToken READ visitorToken WRITE setVisitorToken NOTIFY changed)
    Q_PROPERTY(Step step READ step NOTIFY changed)
    Q_PROPERTY(QVariant orderId READ orderIdValue NOTIFY changed)
    Q_PROPERTY(bool hasConfig READ hasConfig NOTIFY changed)
    Q_PROPERTY(bool isTest READ isTest NOTIFY changed)
    Q_PROPERTY(QString content READ content WRITE setContent NOTIFY changed)
    Q_PROPERTY(int contentLength READ contentLength NOTIFY changed)
    Q_PROPERTY(int fontIndex READ fontIndex WRITE setFontIndex NOTIFY changed)
    Q_PROPERTY(int fontSize READ fontSize NOTIFY changed)
    Q_PROPERTY(QStringList fontLabels READ fontLabels CONSTANT)
    Q_PROPERTY(bool hasFitResult READ hasFitResult NOTIFY changed)
    Q_PROPERTY(bool fits READ fits NOTIFY changed)
    Q_PROPERTY(int linesUsed READ linesUsed NOTIFY changed)
    Q_PROPERTY(QString fitMessage READ fitMessage NOTIFY changed)
    // The card widget's script: the provider's, or in test mode the stand's
    // own stand-in beside its API (a demo stand takes no real card).
    Q_PROPERTY(QString checkoutScriptUrl READ checkoutScriptUrl NOTIFY changed)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    Q_PROPERTY(QString street READ street WRITE setStreet NOTIFY changed)
    Q_PROPERTY(QString zip READ zip WRITE setZip NOTIFY changed)
    Q_PROPERTY(QString city READ city WRITE setCity NOTIFY changed)
    Q_PROPERTY(bool hasOrder READ hasOrder NOTIFY changed)
    Q_PROPERTY(QVariant epc READ epcValue NOTIFY changed)
    Q_PROPERTY(QVariant nanoUri READ nanoUriValue NOTIFY changed)
    Q_PROPERTY(QVariant nanoAddress READ nanoAddressValue NOTIFY changed)
    Q_PROPERTY(QVariant nanoAmountDisplay READ nanoAmountDisplayValue NOTIFY changed)
    Q_PROPERTY(QVariant checkoutId READ checkoutIdValue NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    Q_PROPERTY(QString error READ errorText NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(int payTab READ payTab WRITE setPayTab NOTIFY changed)
    Q_PROPERTY(QVariantList payTabs READ payTabs NOTIFY changed)
    Q_PROPERTY(QString priceText READ priceText NOTIFY changed)
    Q_PROPERTY(bool canContinue READ canContinue NOTIFY changed)
    Q_PROPERTY(bool canOrder READ canOrder NOTIFY changed)
public:
    enum class Step { text, address, order, payment, sent };
    Q_ENUM(Step)

    static constexpr int fitDelayMs = 600;
    static constexpr int statusIntervalMs = 4000;
    static constexpr int initialFontSize = 13;
    static const CardFont fonts[3];

    explicit CardFlowView(QObject* parent = nullptr);
    CardFlowView(int photoId, QString visitorToken, QObject* parent = nullptr);
    ~CardFlowView() override;

    int photoId() const { return photoId_; }
    void setPhotoId(int id);
    QString visitorToken() const { return visitorToken_; }
    void setVisitorToken(const QString& token);

    Step step() const { return step_; }
    std::optional<qint64> orderId() const { return orderId_; }
    QVariant orderIdValue() const;
    const std::optional<CardConfig>& config() const { return config_; }
    bool hasConfig() const { return config_.has_value(); }
    bool isTest() const { return config_ && config_->isTest; }
    QString content() const { return content_; }
    void setContent(const QString& content);
    // User-perceived characters (grapheme clusters), untrimmed.
    int contentLength() const;
    int fontIndex() const { return fontIndex_; }
    void setFontIndex(int index);
    int fontSize() const { return fontSize_; }
    QStringList fontLabels() const;
    const std::optional<CardFitResult>& fitResult() const { return fitResult_; }
    bool hasFitResult() const { return fitResult_.has_value(); }
    bool fits() const { return fitResult_ && fitResult_->fits; }
    int linesUsed() const { return fitResult_ ? int(fitResult_->linesUsed) : 0; }
    QString fitMessage() const { return fitResult_ ? fitResult_->message : QString(); }
    QString checkoutScriptUrl() const;
    QString name() const { return name_; }
    void setName(const QString& v);
    QString street() const { return street_; }
    void setStreet(const QString& v);
    QString zip() const { return zip_; }
    void setZip(const QString& v);
    QString city() const { return city_; }
    void setCity(const QString& v);
    const std::optional<CardOrderInfo>& order() const { return order_; }
    bool hasOrder() const { return order_.has_value(); }
    QVariant epcValue() const;
    QVariant nanoUriValue() const;
    QVariant nanoAddressValue() const;
    QVariant nanoAmountDisplayValue() const;
    std::optional<QString> checkoutId() const { return checkoutId_; }
    QVariant checkoutIdValue() const;
    bool hasError() const { return error_.has_value(); }
    QString errorText() const { return error_.value_or(QString()); }
    bool busy() const { return busy_; }
    int payTab() const { return payTab_; }
    void setPayTab(int tab);
    // The picker's segments, each {label, value}, under their conditions.
    QVariantList payTabs() const;
    QString priceText() const;
    bool canContinue() const;
    bool canOrder() const;
    // The pending fit check (its delay or its request): none once answered.
    bool fitPending() const { return fitPending_; }

    static int graphemeCount(const QString& text);
    static QString formatPrice(double euros);

    Q_INVOKABLE void incrementFontSize();
    Q_INVOKABLE void decrementFontSize();
    Q_INVOKABLE void continueToAddress();
    Q_INVOKABLE void placeOrder();
    Q_INVOKABLE void checkStatus();
    // A message of the card checkout page: whatever it says, ask the backend.
    Q_INVOKABLE void checkoutMessage(const QString& text);
    void scheduleFit();

signals:
    void changed();

protected:
    void start() override;

private:
    struct FitRequest {
        quint64 generation;
        qint64 orderId;
        QString content;
        QString fontKey;
        int fontSize;
    };

    QCoro::Task<> loadCard();
    QCoro::Task<> runFit(FitRequest request);
    QCoro::Task<> placeOrderTask();
    QCoro::Task<> checkStatusTask();
    void fitDelayElapsed();
    void statusTick();
    template <typename T>
    void assign(T& field, const T& value);

    int photoId_ = 0;
    QString visitorToken_;
    Step step_ = Step::text;
    std::optional<qint64> orderId_;
    std::optional<CardConfig> config_;
    QString content_;
    int fontIndex_ = 0;
    int fontSize_ = initialFontSize;
    std::optional<CardFitResult> fitResult_;
    QString name_, street_, zip_, city_;
    std::optional<CardOrderInfo> order_;
    std::optional<QString> checkoutId_;
    std::optional<QString> error_;
    bool busy_ = false;
    int payTab_ = 0;

    Ticker* statusTimer_ = nullptr;
    Ticker* fitDelay_ = nullptr;
    // A check is cancelled by moving the generation on: a delay or an answer
    // of an older generation is dropped.
    quint64 fitGeneration_ = 0;
    std::optional<FitRequest> waitingFit_;
    bool fitPending_ = false;
};

} // namespace glimmora
