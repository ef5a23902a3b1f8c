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
// order, the payment and the confirmation. The screen's state of each step
// is a model of its own (`text`, `address`, `payment`) with its own change
// signal, so typing an address redraws the address and nothing else; the
// flow keeps what the steps share (the step shown, the order, the error,
// busy) and runs every request.
class CardTextStep;
class CardAddressStep;
class CardPaymentStep;

class CardFlowView : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("CardSteps.h")
    Q_PROPERTY(int photoId READ photoId WRITE setPhotoId NOTIFY inputsChanged)
    Q_PROPERTY(QString visitorToken READ visitorToken WRITE setVisitorToken NOTIFY inputsChanged)
    Q_PROPERTY(Step step READ step NOTIFY stepChanged)
    Q_PROPERTY(QVariant orderId READ orderIdValue NOTIFY orderChanged)
    Q_PROPERTY(bool hasConfig READ hasConfig NOTIFY orderChanged)
    Q_PROPERTY(bool isTest READ isTest NOTIFY orderChanged)
    Q_PROPERTY(QString priceText READ priceText NOTIFY orderChanged)
    // The card widget's script: the provider's, or in test mode the stand's
    // own stand-in beside its API (a demo stand takes no real card).
    Q_PROPERTY(QString checkoutScriptUrl READ checkoutScriptUrl NOTIFY orderChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    Q_PROPERTY(QString error READ errorText NOTIFY errorChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(glimmora::CardTextStep* text READ textStep CONSTANT)
    Q_PROPERTY(glimmora::CardAddressStep* address READ addressStep CONSTANT)
    Q_PROPERTY(glimmora::CardPaymentStep* payment READ paymentStep CONSTANT)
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
    // What the server says cannot go on the card (characters no font draws), for the text now set.
    QString fitMessage() const;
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
    // A GiroCode to show: an empty text is none.
    bool hasGiroCode() const { return order_ && order_->epc && !order_->epc->isEmpty(); }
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
    // "Passt (1 Zeile)", "Passt (N Zeilen)" or "Zu lang" for the text, font
    // and size now set; empty before anything is typed and while the size
    // the server suggested is being checked.
    QString fitLabel() const;
    // "Weiter" was pressed while a check was pending: its answer decides.
    bool waitingForFit() const { return continueAfterFit_; }
    // The pending fit check (its delay or its request): none once answered.
    bool fitPending() const { return fitPending_; }

    CardTextStep* textStep() const { return text_; }
    CardAddressStep* addressStep() const { return address_; }
    CardPaymentStep* paymentStep() const { return payment_; }

    static int graphemeCount(const QString& text);
    static QString formatPrice(double euros);

    Q_INVOKABLE void incrementFontSize();
    Q_INVOKABLE void decrementFontSize();
    Q_INVOKABLE void continueToAddress();
    // One step back, keeping everything typed: from the address to the text.
    Q_INVOKABLE void goBack();
    Q_INVOKABLE void placeOrder();
    Q_INVOKABLE void checkStatus();
    // A message of the card checkout page: whatever it says, ask the backend.
    Q_INVOKABLE void checkoutMessage(const QString& text);
    void scheduleFit();

signals:
    void inputsChanged();
    void stepChanged();
    void orderChanged();
    void errorChanged();
    void busyChanged();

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
    QCoro::Task<> preparePayment();
    void applyStart(const QJsonObject& answer);
    void setError(const QString& message, const QString& field);
    void clearErrorFor(const QString& field);
    void setAddressField(QString& field, const QString& v, const QString& key);
    bool fitIsCurrent() const;
    void saveDraft();
    QString draftKey() const;
    QCoro::Task<> checkStatusTask();
    void fitDelayElapsed();
    void statusTick();
    // What a change touched: each part's signal is sent once.
    enum Part {
        textPart = 1,
        addressPart = 2,
        paymentPart = 4,
        stepPart = 8,
        orderPart = 16,
        errorPart = 32,
        busyPart = 64,
        inputsPart = 128
    };
    void notify(int parts);
    template <typename T>
    void assign(T& field, const T& value, int parts);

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
    // The input whose change clears the error: a field's name, "order" for
    // any input of the order, empty for an error no input can mend.
    QString errorField_;
    // What the last fit answer was for (font and size): a label is only
    // shown for the font and size now set.
    int fitFontIndex_ = 0;
    int fitFontSize_ = 0;
    bool continueAfterFit_ = false;
    CardTextStep* text_ = nullptr;
    CardAddressStep* address_ = nullptr;
    CardPaymentStep* payment_ = nullptr;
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
