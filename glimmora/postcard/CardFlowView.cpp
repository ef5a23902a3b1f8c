#include "CardFlowView.h"

#include "ApiError.h"
#include "Endpoints.h"
#include "InstanceConfig.h"
#include "SumUpBridge.h"
#include "TimeSource.h"
#include "ZelvoClient.h"

#include <QJsonValue>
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

} // namespace

CardFlowView::CardFlowView(QObject* parent) : ScreenModel(parent) {}

CardFlowView::CardFlowView(int photoId, QString visitorToken, QObject* parent)
    : ScreenModel(parent), photoId_(photoId), visitorToken_(std::move(visitorToken))
{
}

CardFlowView::~CardFlowView() = default;

template <typename T>
void CardFlowView::assign(T& field, const T& value)
{
    if (field == value)
        return;
    field = value;
    emit changed();
}

void CardFlowView::setPhotoId(int id) { assign(photoId_, id); }
void CardFlowView::setVisitorToken(const QString& token) { assign(visitorToken_, token); }

QVariant CardFlowView::orderIdValue() const { return orderId_ ? QVariant(*orderId_) : QVariant(); }

void CardFlowView::setContent(const QString& content)
{
    if (content == content_)
        return;
    content_ = content;
    emit changed();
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
    // Only the choice changes: the size stays, and the next check after a
    // text change or a stepper press uses the new font.
    assign(fontIndex_, index);
}

QStringList CardFlowView::fontLabels() const
{
    QStringList labels;
    for (const auto& f : fonts)
        labels << QString::fromUtf8(f.label);
    return labels;
}

void CardFlowView::setName(const QString& v) { assign(name_, v); }
void CardFlowView::setStreet(const QString& v) { assign(street_, v); }
void CardFlowView::setZip(const QString& v) { assign(zip_, v); }
void CardFlowView::setCity(const QString& v) { assign(city_, v); }

QVariant CardFlowView::epcValue() const { return order_ ? optionalText(order_->epc) : QVariant(); }
QVariant CardFlowView::nanoUriValue() const { return order_ ? optionalText(order_->nanoUri) : QVariant(); }
QVariant CardFlowView::nanoAddressValue() const { return order_ ? optionalText(order_->nanoAddress) : QVariant(); }
QVariant CardFlowView::nanoAmountDisplayValue() const
{
    return order_ ? optionalText(order_->nanoAmountDisplay) : QVariant();
}
QVariant CardFlowView::checkoutIdValue() const { return optionalText(checkoutId_); }

void CardFlowView::setPayTab(int tab) { assign(payTab_, tab); }

QVariantList CardFlowView::payTabs() const
{
    QVariantList tabs;
    if (!order_ || !config_)
        return tabs;
    auto add = [&tabs](const char* label, int value) {
        tabs << QVariantMap{{QString::fromUtf8("label"), QString::fromUtf8(label)}, {QString::fromUtf8("value"), value}};
    };
    if (order_->epc && !order_->epc->isEmpty())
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
    return orderId_ && contentLength() >= 3 && fitResult_ && fitResult_->fits;
}

bool CardFlowView::canOrder() const
{
    return !busy_ && graphemeCount(name_) >= 2 && graphemeCount(street_) >= 2 && graphemeCount(zip_) == 5
        && graphemeCount(city_) >= 2;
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
        emit changed();
    } catch (const RequestError& e) {
        if (!self)
            co_return;
        assign(error_, std::optional<QString>(e.description()));
        co_return;
    }
    if (!config_->enabled) {
        assign(error_, std::optional<QString>(QString::fromUtf8("Postkarten sind gerade deaktiviert.")));
        co_return;
    }
    try {
        const QueryFields fields{{QString::fromUtf8("visitor_token"), visitorToken_},
                                 {QString::fromUtf8("photo_id"), QString::number(photoId_)}};
        const QJsonObject answer = co_await client.get(action(Endpoints::cardStart), fields);
        if (!self)
            co_return;
        assign(orderId_, jsonInt(answer, QString::fromUtf8("order_id")));
    } catch (const RequestError& e) {
        if (!self)
            co_return;
        assign(error_, std::optional<QString>(e.description()));
        co_return;
    }
    scheduleFit();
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
    waitingFit_ = FitRequest{fitGeneration_, *orderId_, content_, QString::fromLatin1(fonts[fontIndex_].key), fontSize_};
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
        // The suggestion is taken as it comes, without a new check: the
        // label stays "Zu lang" until the visitor changes something.
        if (!fit.fits && fit.suggestedFontSize > 0 && fit.suggestedFontSize != request.fontSize)
            fontSize_ = int(fit.suggestedFontSize);
        emit changed();
    } catch (const RequestError&) {
        if (self && request.generation == fitGeneration_)
            fitPending_ = false;
    }
}

void CardFlowView::incrementFontSize()
{
    assign(fontSize_, std::min(fontSize_ + 1, fonts[fontIndex_].maxSize));
    scheduleFit();
}

void CardFlowView::decrementFontSize()
{
    assign(fontSize_, std::max(fontSize_ - 1, fonts[fontIndex_].minSize));
    scheduleFit();
}

void CardFlowView::continueToAddress()
{
    if (!canContinue() || step_ != Step::text)
        return;
    assign(step_, Step::address);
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
    assign(busy_, true);
    if (!orderId_) {
        assign(busy_, false);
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
        emit changed();
    } catch (const RequestError& e) {
        if (!self)
            co_return;
        error_ = e.description();
        busy_ = false;
        emit changed();
        co_return;
    }
    if (config_ && config_->sumupReady) {
        try {
            const QueryFields fields{{QString::fromUtf8("order_id"), order},
                                     {QString::fromUtf8("visitor_token"), visitorToken_}};
            const QJsonObject answer = co_await client.get(action(Endpoints::cardPaySumup), fields);
            if (!self)
                co_return;
            assign(checkoutId_, jsonString(answer, QString::fromUtf8("checkout_id")));
        } catch (const RequestError&) {
            if (!self)
                co_return;
            assign(checkoutId_, std::optional<QString>());
        }
    }
    payTab_ = order_->epc ? 0 : (config_ && config_->nanoReady) ? 1 : 2;
    busy_ = false;
    emit changed();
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

void CardFlowView::checkoutMessage(const QString&)
{
    checkStatus();
}

QCoro::Task<> CardFlowView::checkStatusTask()
{
    QPointer self(this);
    try {
        const QueryFields fields{{QString::fromUtf8("order_id"), QString::number(*orderId_)},
                                 {QString::fromUtf8("visitor_token"), visitorToken_}};
        const QJsonObject answer = co_await context().client().get(action(Endpoints::cardStatus), fields);
        if (!self)
            co_return;
        const QJsonValue sent = answer.value(QString::fromUtf8("sent"));
        if (jsonString(answer, QString::fromUtf8("state")) == QString::fromUtf8("sent") || (sent.isBool() && sent.toBool()))
            assign(step_, Step::sent);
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
