#include "CardFlowView.h"

#include "CardSteps.h"

#include "ApiError.h"
#include "Drafts.h"
#include "Endpoints.h"
#include "InstanceConfig.h"
#include "SumUpBridge.h"
#include "TimeSource.h"
#include "ZelvoClient.h"

#include <QTextBoundaryFinder>
#include <QVariantMap>

#include <algorithm>

namespace glimmora {

const CardFont CardFlowView::fonts[3] = {
    {"architects_daughter", "Architects Daughter", 12, 14},
    {"reenie_beanie", "Reenie Beanie", 15, 17},
    {"special_elite", "Special Elite", 11, 13},
};

namespace {

QString action(const char* name) { return QString::fromLatin1(name); }

QVariant optionalText(const std::optional<QString>& v) { return v ? QVariant(*v) : QVariant(); }

// The input an order refusal is about, from the server's wording; an
// unknown refusal is cleared by a change of any input.
QString fieldOfRefusal(const QString& message)
{
    const std::pair<const char*, const char*> words[] = {
        {"Grußtext", "content"}, {"Name", "name"}, {"Straße", "street"}, {"Postleitzahl", "zip"}, {"Ort", "city"}};
    for (const auto& [word, field] : words)
        if (message.contains(QString::fromUtf8(word)))
            return QString::fromLatin1(field);
    return QStringLiteral("order");
}

int fontIndexOf(const QString& key, const CardFont* fonts, int count)
{
    for (int i = 0; i < count; ++i)
        if (key == QLatin1String(fonts[i].key))
            return i;
    return -1;
}

} // namespace

CardFlowView::CardFlowView(QObject* parent)
    : ScreenModel(parent), text_(new CardTextStep(*this)), address_(new CardAddressStep(*this)),
      payment_(new CardPaymentStep(*this))
{
}

CardFlowView::CardFlowView(int photoId, QString visitorToken, QObject* parent) : CardFlowView(parent)
{
    photoId_ = photoId;
    visitorToken_ = std::move(visitorToken);
}

CardFlowView::~CardFlowView() = default;

void CardFlowView::notify(int parts)
{
    // A step's enabling reads the flow's shared state too.
    if (parts & orderPart)
        parts |= textPart | paymentPart;
    if (parts & busyPart)
        parts |= addressPart;
    if (parts & textPart)
        emit text_->changed();
    if (parts & addressPart)
        emit address_->changed();
    if (parts & paymentPart)
        emit payment_->changed();
    if (parts & stepPart)
        emit stepChanged();
    if (parts & orderPart)
        emit orderChanged();
    if (parts & errorPart)
        emit errorChanged();
    if (parts & busyPart)
        emit busyChanged();
    if (parts & inputsPart)
        emit inputsChanged();
}

template <typename T>
void CardFlowView::assign(T& field, const T& value, int parts)
{
    if (field == value)
        return;
    field = value;
    notify(parts);
}

void CardFlowView::setPhotoId(int id) { assign(photoId_, id, inputsPart); }
void CardFlowView::setVisitorToken(const QString& token) { assign(visitorToken_, token, inputsPart); }

QVariant CardFlowView::orderIdValue() const { return orderId_ ? QVariant(*orderId_) : QVariant(); }

void CardFlowView::setContent(const QString& content)
{
    if (content == content_)
        return;
    content_ = content;
    clearErrorFor(QStringLiteral("content"));
    notify(textPart);
    saveDraft();
    scheduleFit();
}

int CardFlowView::graphemeCount(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

int CardFlowView::contentLength() const { return graphemeCount(content_); }

void CardFlowView::setFontIndex(int index)
{
    if (index < 0 || index >= int(std::size(fonts)))
        return;
    if (index == fontIndex_)
        return;
    // Each font has its own sizes: the size is brought into the new range,
    // and the text is checked in the new font, so no order can go out with
    // a size the server refuses.
    fontIndex_ = index;
    fontSize_ = std::clamp(fontSize_, fonts[index].minSize, fonts[index].maxSize);
    clearErrorFor(QStringLiteral("content"));
    notify(textPart);
    saveDraft();
    scheduleFit();
}

QStringList CardFlowView::fontLabels() const
{
    QStringList labels;
    for (const auto& f : fonts)
        labels << QString::fromUtf8(f.label);
    return labels;
}

// A typed address line: its own error goes, and the draft keeps it.
void CardFlowView::setAddressField(QString& field, const QString& v, const QString& key)
{
    if (v == field)
        return;
    field = v;
    clearErrorFor(key);
    notify(addressPart);
    saveDraft();
}

void CardFlowView::setName(const QString& v) { setAddressField(name_, v, QStringLiteral("name")); }

void CardFlowView::setStreet(const QString& v) { setAddressField(street_, v, QStringLiteral("street")); }

void CardFlowView::setZip(const QString& v) { setAddressField(zip_, v, QStringLiteral("zip")); }

void CardFlowView::setCity(const QString& v) { setAddressField(city_, v, QStringLiteral("city")); }

void CardFlowView::setError(const QString& message, const QString& field)
{
    error_ = message;
    errorField_ = field;
    notify(errorPart);
}

void CardFlowView::clearErrorFor(const QString& field)
{
    // Called before the setter's own `changed`.
    if (!error_ || errorField_.isEmpty())
        return;
    if (errorField_ != field && errorField_ != QLatin1String("order"))
        return;
    error_.reset();
    errorField_.clear();
    emit errorChanged();
}

QString CardFlowView::draftKey() const { return orderId_ ? QStringLiteral("card/%1").arg(*orderId_) : QString(); }

void CardFlowView::saveDraft()
{
    // Until the order is placed: from then on the server holds it.
    if (!orderId_ || !hasContext() || (step_ != Step::text && step_ != Step::address))
        return;
    context().drafts().setValue(draftKey(),
                                {{QStringLiteral("content"), content_},
                                 {QStringLiteral("fontIndex"), fontIndex_},
                                 {QStringLiteral("fontSize"), fontSize_},
                                 {QStringLiteral("name"), name_},
                                 {QStringLiteral("street"), street_},
                                 {QStringLiteral("zip"), zip_},
                                 {QStringLiteral("city"), city_}});
}

QVariant CardFlowView::epcValue() const { return order_ ? optionalText(order_->epc) : QVariant(); }
QVariant CardFlowView::nanoUriValue() const { return order_ ? optionalText(order_->nanoUri) : QVariant(); }
QVariant CardFlowView::nanoAddressValue() const { return order_ ? optionalText(order_->nanoAddress) : QVariant(); }
QVariant CardFlowView::nanoAmountDisplayValue() const
{
    return order_ ? optionalText(order_->nanoAmountDisplay) : QVariant();
}
QVariant CardFlowView::checkoutIdValue() const { return optionalText(checkoutId_); }

void CardFlowView::setPayTab(int tab) { assign(payTab_, tab, int(paymentPart)); }

QVariantList CardFlowView::payTabs() const
{
    QVariantList tabs;
    if (!order_ || !config_)
        return tabs;
    auto add = [&tabs](const char* label, int value) {
        tabs << QVariantMap{{QString::fromUtf8("label"), QString::fromUtf8(label)},
                            {QString::fromUtf8("value"), value}};
    };
    if (hasGiroCode())
        add("GiroCode", 0);
    if (config_->nanoReady && order_->nanoUri)
        add("Nano", 1);
    if (config_->sumupReady)
        add("Karte (SumUp)", 2);
    return tabs;
}

QString CardFlowView::formatPrice(double euros)
{
    // A point as decimal separator whatever the locale: QString::number is
    // locale-independent.
    return QString::number(euros, 'f', 2) + QString::fromUtf8(" €");
}

QString CardFlowView::priceText() const
{
    const double price = order_ ? order_->price : config_ ? config_->price : 0.0;
    return formatPrice(price);
}

bool CardFlowView::canContinue() const
{
    return orderId_ && contentLength() >= 3 && fitResult_ && fitResult_->fits && !continueAfterFit_;
}

// A fit answers only for the text, font and size it was asked about.
bool CardFlowView::fitIsCurrent() const
{
    return fitResult_ && !content_.isEmpty() && fitFontIndex_ == fontIndex_ && fitFontSize_ == fontSize_;
}

QString CardFlowView::fitLabel() const
{
    if (!fitIsCurrent())
        return {};
    if (!fitResult_->fits)
        return fitResult_->message.isEmpty() ? QStringLiteral("Zu lang") : QStringLiteral("Nicht druckbar");
    return fitResult_->linesUsed == 1 ? QStringLiteral("Passt (1 Zeile)")
                                      : QStringLiteral("Passt (%1 Zeilen)").arg(fitResult_->linesUsed);
}

QString CardFlowView::fitMessage() const
{
    if (!fitIsCurrent())
        return {};
    return fitResult_->message;
}

bool CardFlowView::canOrder() const
{
    return !busy_ && graphemeCount(name_) >= 2 && graphemeCount(street_) >= 2 && graphemeCount(zip_) == 5 &&
        graphemeCount(city_) >= 2;
}

void CardFlowView::start()
{
    statusTimer_ = context().time().createTicker(this);
    connect(statusTimer_, &Ticker::timeout, this, &CardFlowView::statusTick);
    statusTimer_->start(statusIntervalMs);
    fitDelay_ = context().time().createTicker(this);
    connect(fitDelay_, &Ticker::timeout, this, &CardFlowView::fitDelayElapsed);
    loadCard();
}

QCoro::Task<> CardFlowView::loadCard()
{
    QPointer self(this);
    ZelvoClient& client = context().client();
    try {
        const QJsonObject answer = co_await client.get(action(Endpoints::cardConfig));
        if (!self)
            co_return;
        config_ = CardConfig::read(answer);
        notify(orderPart);
    } catch (const RequestError& e) {
        if (!self)
            co_return;
        assign(error_, std::optional<QString>(e.description()), int(errorPart));
        co_return;
    }
    if (!config_->enabled) {
        assign(error_, std::optional<QString>(QString::fromUtf8("Postkarten sind gerade deaktiviert.")),
               int(errorPart));
        co_return;
    }
    try {
        const QueryFields fields{{QString::fromUtf8("visitor_token"), visitorToken_},
                                 {QString::fromUtf8("photo_id"), QString::number(photoId_)}};
        const QJsonObject answer = co_await client.get(action(Endpoints::cardStart), fields);
        if (!self)
            co_return;
        applyStart(answer);
    } catch (const RequestError& e) {
        if (!self)
            co_return;
        assign(error_, std::optional<QString>(e.description()), int(errorPart));
        co_return;
    }
    if (step_ == Step::payment) {
        co_await preparePayment();
        co_return;
    }
    scheduleFit();
}

void CardFlowView::applyStart(const QJsonObject& answer)
{
    const CardStart start = CardStart::read(answer);
    orderId_ = start.orderId;
    if (orderId_ && !start.state.isEmpty() && start.state != QLatin1String("open")) {
        // Placed before and not sent yet: the server's copy, and its payment.
        content_ = start.content;
        fontIndex_ = std::max(0, fontIndexOf(start.fontFamily, fonts, int(std::size(fonts))));
        fontSize_ = int(start.fontSize.value_or(fontSize_));
        name_ = start.name;
        street_ = start.street;
        zip_ = start.zip;
        city_ = start.city;
        order_ = start.order;
        step_ = Step::payment;
        busy_ = true;
    } else if (orderId_ && hasContext()) {
        const QVariantMap draft = context().drafts().value(draftKey());
        if (!draft.isEmpty()) {
            content_ = draft.value(QStringLiteral("content")).toString();
            fontIndex_ = std::clamp(draft.value(QStringLiteral("fontIndex")).toInt(), 0, int(std::size(fonts)) - 1);
            fontSize_ = draft.value(QStringLiteral("fontSize")).toInt();
            name_ = draft.value(QStringLiteral("name")).toString();
            street_ = draft.value(QStringLiteral("street")).toString();
            zip_ = draft.value(QStringLiteral("zip")).toString();
            city_ = draft.value(QStringLiteral("city")).toString();
        }
    }
    notify(textPart | addressPart | paymentPart | stepPart | orderPart | busyPart);
}

void CardFlowView::scheduleFit()
{
    // Cancels whatever check is pending: its delay or its answer.
    ++fitGeneration_;
    waitingFit_.reset();
    fitPending_ = false;
    if (fitDelay_)
        fitDelay_->stop();
    if (!orderId_ || !fitDelay_)
        return;
    waitingFit_ =
        FitRequest{fitGeneration_, *orderId_, content_, QString::fromLatin1(fonts[fontIndex_].key), fontSize_};
    fitPending_ = true;
    fitDelay_->startOnce(fitDelayMs);
}

void CardFlowView::fitDelayElapsed()
{
    if (!waitingFit_ || waitingFit_->generation != fitGeneration_)
        return;
    FitRequest request = *waitingFit_;
    waitingFit_.reset();
    runFit(std::move(request));
}

QCoro::Task<> CardFlowView::runFit(FitRequest request)
{
    QPointer self(this);
    try {
        const QueryFields fields{{QString::fromUtf8("order_id"), QString::number(request.orderId)},
                                 {QString::fromUtf8("visitor_token"), visitorToken_},
                                 {QString::fromUtf8("content"), request.content},
                                 {QString::fromUtf8("font_family"), request.fontKey},
                                 {QString::fromUtf8("font_size"), QString::number(request.fontSize)}};
        const QJsonObject answer = co_await context().client().get(action(Endpoints::cardFit), fields);
        if (!self || request.generation != fitGeneration_)
            co_return;
        fitPending_ = false;
        const CardFitResult fit = CardFitResult::read(answer);
        fitResult_ = fit;
        fitFontIndex_ = fontIndex_;
        fitFontSize_ = request.fontSize;
        const CardFont& font = fonts[fontIndex_];
        const bool suggested = !fit.fits && fit.suggestedFontSize >= font.minSize &&
            fit.suggestedFontSize <= font.maxSize && fit.suggestedFontSize != request.fontSize;
        const bool goOn = continueAfterFit_ && fit.fits;
        continueAfterFit_ = false;
        if (goOn)
            step_ = Step::address;
        if (suggested) {
            // The suggested size is checked at once, so the label speaks of
            // the size now shown.
            fontSize_ = int(fit.suggestedFontSize);
            saveDraft();
            scheduleFit();
            fitDelayElapsed();
        }
        notify(textPart | (goOn ? int(stepPart) : 0));
    } catch (const RequestError&) {
        if (self && request.generation == fitGeneration_) {
            fitPending_ = false;
            assign(continueAfterFit_, false, int(textPart));
        }
    }
}

void CardFlowView::incrementFontSize()
{
    clearErrorFor(QStringLiteral("content"));
    fontSize_ = std::min(fontSize_ + 1, fonts[fontIndex_].maxSize);
    notify(textPart);
    saveDraft();
    scheduleFit();
}

void CardFlowView::decrementFontSize()
{
    clearErrorFor(QStringLiteral("content"));
    fontSize_ = std::max(fontSize_ - 1, fonts[fontIndex_].minSize);
    notify(textPart);
    saveDraft();
    scheduleFit();
}

void CardFlowView::continueToAddress()
{
    if (!canContinue() || step_ != Step::text)
        return;
    if (fitPending_) {
        // The text changed since the last answer: that one may no longer
        // hold. The pending check is sent now and decides.
        continueAfterFit_ = true;
        notify(textPart);
        if (waitingFit_) {
            fitDelay_->stop();
            fitDelayElapsed();
        }
        return;
    }
    assign(step_, Step::address, int(stepPart));
}

void CardFlowView::goBack()
{
    if (step_ != Step::address || busy_)
        return;
    assign(step_, Step::text, int(stepPart));
}

void CardFlowView::placeOrder()
{
    if (!canOrder() || step_ != Step::address)
        return;
    placeOrderTask();
}

QCoro::Task<> CardFlowView::placeOrderTask()
{
    QPointer self(this);
    assign(busy_, true, int(busyPart));
    if (!orderId_) {
        assign(busy_, false, int(busyPart));
        co_return;
    }
    const QString order = QString::number(*orderId_);
    ZelvoClient& client = context().client();
    try {
        const QueryFields fields{{QString::fromUtf8("order_id"), order},
                                 {QString::fromUtf8("visitor_token"), visitorToken_},
                                 {QString::fromUtf8("content"), content_},
                                 {QString::fromUtf8("font_family"), QString::fromLatin1(fonts[fontIndex_].key)},
                                 {QString::fromUtf8("font_size"), QString::number(fontSize_)},
                                 {QString::fromUtf8("name"), name_},
                                 {QString::fromUtf8("street"), street_},
                                 {QString::fromUtf8("zip"), zip_},
                                 {QString::fromUtf8("city"), city_}};
        const QJsonObject answer = co_await client.get(action(Endpoints::cardOrder), fields);
        if (!self)
            co_return;
        order_ = CardOrderInfo::read(answer);
        step_ = Step::payment;
        context().drafts().remove(draftKey());
        notify(paymentPart | stepPart | orderPart);
    } catch (const RequestError& e) {
        if (!self)
            co_return;
        busy_ = false;
        setError(e.description(), fieldOfRefusal(e.description()));
        notify(busyPart);
        co_return;
    }
    co_await preparePayment();
}

QCoro::Task<> CardFlowView::preparePayment()
{
    QPointer self(this);
    const QString order = QString::number(*orderId_);
    ZelvoClient& client = context().client();
    if (config_ && config_->sumupReady) {
        try {
            const QueryFields fields{{QString::fromUtf8("order_id"), order},
                                     {QString::fromUtf8("visitor_token"), visitorToken_}};
            const QJsonObject answer = co_await client.get(action(Endpoints::cardPaySumup), fields);
            if (!self)
                co_return;
            assign(checkoutId_, CardCheckout::read(answer).checkoutId, int(paymentPart));
        } catch (const RequestError&) {
            if (!self)
                co_return;
            assign(checkoutId_, std::optional<QString>(), int(paymentPart));
        }
    }
    // An empty GiroCode text is no GiroCode: its tab is not offered.
    payTab_ = hasGiroCode() ? 0 : (config_ && config_->nanoReady && order_->nanoUri) ? 1 : 2;
    busy_ = false;
    notify(paymentPart | busyPart);
    checkStatus();
}

void CardFlowView::statusTick()
{
    if (step_ == Step::payment)
        checkStatus();
}

void CardFlowView::checkStatus()
{
    if (!orderId_ || step_ != Step::payment)
        return;
    checkStatusTask();
}

void CardFlowView::checkoutMessage(const QString&) { checkStatus(); }

QCoro::Task<> CardFlowView::checkStatusTask()
{
    QPointer self(this);
    try {
        const QueryFields fields{{QString::fromUtf8("order_id"), QString::number(*orderId_)},
                                 {QString::fromUtf8("visitor_token"), visitorToken_}};
        const QJsonObject answer = co_await context().client().get(action(Endpoints::cardStatus), fields);
        if (!self)
            co_return;
        if (CardStatus::read(answer).sent)
            assign(step_, Step::sent, int(stepPart));
    } catch (const RequestError&) {
        // The next tick asks again.
    }
}

QString CardFlowView::checkoutScriptUrl() const
{
    // A stand in test mode simulates its checkouts: the provider's widget
    // would know none of them, the stand's stand-in does, and needs no network.
    if (isTest())
        return context().instance().pathUrl(QStringLiteral("test-checkout/sdk.js")).toString();
    return SumUpBridge::defaultScriptUrl();
}

} // namespace glimmora
