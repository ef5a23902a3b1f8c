#pragma once

// The postcard's steps as models of their own: each reads the flow's state
// of its step and sends its own change signal. Setters hand the input to
// the flow, which checks the text, clears errors and keeps the draft.
#include "CardFlowView.h"

#include <QObject>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace glimmora {

// The greeting: text, font, size and the server's fit answer.
class CardTextStep : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(QString content READ content WRITE setContent NOTIFY changed)
    Q_PROPERTY(int contentLength READ contentLength NOTIFY changed)
    Q_PROPERTY(int fontIndex READ fontIndex WRITE setFontIndex NOTIFY changed)
    Q_PROPERTY(int fontSize READ fontSize NOTIFY changed)
    Q_PROPERTY(QStringList fontLabels READ fontLabels CONSTANT)
    Q_PROPERTY(bool hasFitResult READ hasFitResult NOTIFY changed)
    Q_PROPERTY(bool fits READ fits NOTIFY changed)
    Q_PROPERTY(int linesUsed READ linesUsed NOTIFY changed)
    Q_PROPERTY(QString fitLabel READ fitLabel NOTIFY changed)
    Q_PROPERTY(QString fitMessage READ fitMessage NOTIFY changed)
    Q_PROPERTY(bool waitingForFit READ waitingForFit NOTIFY changed)
    Q_PROPERTY(bool canContinue READ canContinue NOTIFY changed)
public:
    explicit CardTextStep(CardFlowView& flow) : QObject(&flow), flow_(flow) {}

    QString content() const { return flow_.content(); }
    void setContent(const QString& v) { flow_.setContent(v); }
    int contentLength() const { return flow_.contentLength(); }
    int fontIndex() const { return flow_.fontIndex(); }
    void setFontIndex(int i) { flow_.setFontIndex(i); }
    int fontSize() const { return flow_.fontSize(); }
    QStringList fontLabels() const { return flow_.fontLabels(); }
    bool hasFitResult() const { return flow_.hasFitResult(); }
    bool fits() const { return flow_.fits(); }
    int linesUsed() const { return flow_.linesUsed(); }
    QString fitLabel() const { return flow_.fitLabel(); }
    QString fitMessage() const { return flow_.fitMessage(); }
    bool waitingForFit() const { return flow_.waitingForFit(); }
    bool canContinue() const { return flow_.canContinue(); }

signals:
    void changed();

private:
    CardFlowView& flow_;
};

// The recipient.
class CardAddressStep : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    Q_PROPERTY(QString street READ street WRITE setStreet NOTIFY changed)
    Q_PROPERTY(QString zip READ zip WRITE setZip NOTIFY changed)
    Q_PROPERTY(QString city READ city WRITE setCity NOTIFY changed)
    Q_PROPERTY(bool canOrder READ canOrder NOTIFY changed)
public:
    explicit CardAddressStep(CardFlowView& flow) : QObject(&flow), flow_(flow) {}

    QString name() const { return flow_.name(); }
    void setName(const QString& v) { flow_.setName(v); }
    QString street() const { return flow_.street(); }
    void setStreet(const QString& v) { flow_.setStreet(v); }
    QString zip() const { return flow_.zip(); }
    void setZip(const QString& v) { flow_.setZip(v); }
    QString city() const { return flow_.city(); }
    void setCity(const QString& v) { flow_.setCity(v); }
    bool canOrder() const { return flow_.canOrder(); }

signals:
    void changed();

private:
    CardFlowView& flow_;
};

// The placed order's ways to pay.
class CardPaymentStep : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(bool hasOrder READ hasOrder NOTIFY changed)
    Q_PROPERTY(QVariant epc READ epc NOTIFY changed)
    Q_PROPERTY(bool hasGiroCode READ hasGiroCode NOTIFY changed)
    Q_PROPERTY(QVariant nanoUri READ nanoUri NOTIFY changed)
    Q_PROPERTY(QVariant nanoAddress READ nanoAddress NOTIFY changed)
    Q_PROPERTY(QVariant nanoAmountDisplay READ nanoAmountDisplay NOTIFY changed)
    Q_PROPERTY(QVariant checkoutId READ checkoutId NOTIFY changed)
    Q_PROPERTY(int payTab READ payTab WRITE setPayTab NOTIFY changed)
    Q_PROPERTY(QVariantList payTabs READ payTabs NOTIFY changed)
public:
    explicit CardPaymentStep(CardFlowView& flow) : QObject(&flow), flow_(flow) {}

    bool hasOrder() const { return flow_.hasOrder(); }
    QVariant epc() const { return flow_.epcValue(); }
    bool hasGiroCode() const { return flow_.hasGiroCode(); }
    QVariant nanoUri() const { return flow_.nanoUriValue(); }
    QVariant nanoAddress() const { return flow_.nanoAddressValue(); }
    QVariant nanoAmountDisplay() const { return flow_.nanoAmountDisplayValue(); }
    QVariant checkoutId() const { return flow_.checkoutIdValue(); }
    int payTab() const { return flow_.payTab(); }
    void setPayTab(int tab) { flow_.setPayTab(tab); }
    QVariantList payTabs() const { return flow_.payTabs(); }

signals:
    void changed();

private:
    CardFlowView& flow_;
};

} // namespace glimmora
