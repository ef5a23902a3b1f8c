#include "printing/PrintQueue.h"

#include "IppPrinterSim.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace zelvo::printing {
namespace {

using testing::IppPrinterSim;
using namespace std::chrono_literals;

// Waits for a printer-side change, which ippeveprinter makes on its own thread.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

int pdfPages(const std::filesystem::path& pdf)
{
    const std::string cmd = "pdfinfo '" + pdf.string() + "' | sed -n 's/^Pages: *//p'";
    FILE* p = ::popen(cmd.c_str(), "r");
    int pages = -1;
    if (p) {
        if (std::fscanf(p, "%d", &pages) != 1)
            pages = -1;
        ::pclose(p);
    }
    return pages;
}

class PrintQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing::writeTestPdf(pdf_, 2);
        queue_ = openPrintQueue(printer_.uri());
    }

    IppPrinterSim printer_;
    testdir::TempDir dir_{"zelvo-print"};
    std::filesystem::path pdf_ = dir_.path() / "card.pdf";
    std::unique_ptr<PrintQueue> queue_;
};

TEST_F(PrintQueueTest, aCardGoesOutBorderlessOnA6AsOneCopyNamedAsAsked)
{
    EXPECT_EQ(queue_->status().state, PrinterState::idle);
    const int id = queue_->submit(pdf_.string(), "Postkarte 7");
    ASSERT_TRUE(eventually([&] { return queue_->job(id).state == JobState::completed; }));
    ASSERT_EQ(printer_.printedCount(), 1);
    EXPECT_EQ(pdfPages(printer_.outDir() / (std::to_string(id) + ".pdf")), 2);
    const std::string attrs = printer_.attributes(id);
    EXPECT_NE(attrs.find("IPP_JOB_NAME=Postkarte 7"), std::string::npos) << attrs;
    EXPECT_NE(attrs.find("IPP_COPIES=1"), std::string::npos) << attrs;
    EXPECT_NE(attrs.find("media-size-name=iso_a6_105x148mm"), std::string::npos) << attrs;
    EXPECT_NE(attrs.find("x-dimension=10500 y-dimension=14800"), std::string::npos) << attrs;
    EXPECT_NE(attrs.find("media-top-margin=0"), std::string::npos) << attrs;
    EXPECT_NE(attrs.find("IPP_PRINT_SCALING=fill"), std::string::npos) << attrs;
    EXPECT_NE(attrs.find("IPP_SIDES=two-sided-short-edge"), std::string::npos) << attrs;
    EXPECT_EQ(queue_->findJob("Postkarte 7"), id);
    EXPECT_EQ(queue_->findJob("Postkarte 8"), std::nullopt);
}

TEST_F(PrintQueueTest, aPrinterOutOfCardsSaysSoAndFinishesTheJobOnceRefilled)
{
    printer_.hold("media-empty");
    const int id = queue_->submit(pdf_.string(), "Postkarte 1");
    ASSERT_TRUE(eventually([&] { return germanReason(queue_->status()) == "Drucker: kein Papier"; }));
    EXPECT_FALSE(ready(queue_->status()));
    EXPECT_EQ(queue_->job(id).state, JobState::processing);
    EXPECT_EQ(printer_.printedCount(), 0);
    printer_.release();
    ASSERT_TRUE(eventually([&] { return queue_->job(id).state == JobState::completed; }));
    EXPECT_TRUE(ready(queue_->status()));
    EXPECT_EQ(printer_.printedCount(), 1);
}

TEST_F(PrintQueueTest, aBotchedJobEndsAbortedAndSaysSo)
{
    printer_.failNext();
    const int id = queue_->submit(pdf_.string(), "Postkarte 2");
    ASSERT_TRUE(eventually([&] { return queue_->job(id).state == JobState::aborted; }));
    EXPECT_EQ(germanReason(queue_->job(id)), "Druckauftrag fehlgeschlagen");
    EXPECT_EQ(printer_.printedCount(), 0);
}

TEST(PrintTarget, queueNamesAndIppAddressesAreTakenAndNothingElse)
{
    struct Row {
        const char* target;
        bool valid;
    };
    for (const Row& r :
         {Row{"Kartendrucker", true}, Row{"Canon_SELPHY_CP1500", true}, Row{"ipp://192.0.2.7/ipp/print", true},
          Row{"ipps://drucker.local:631/ipp/print", true}, Row{"", false}, Row{"Karten drucker", false},
          Row{"a/b", false}, Row{"http://drucker/ipp", false}, Row{"ipp://", false}, Row{"file:///tmp/x", false}})
        EXPECT_EQ(validPrintTarget(r.target), r.valid) << r.target;
    EXPECT_THROW(openPrintQueue("http://drucker/ipp"), std::invalid_argument);
}

TEST(PrintTarget, aPrinterThatIsOffIsUnreachableInGerman)
{
    // A port nothing listens on: the printer switched off.
    auto queue = openPrintQueue("ipp://127.0.0.1:9/ipp/print");
    const auto st = queue->status();
    EXPECT_EQ(st.state, PrinterState::unreachable);
    EXPECT_EQ(germanReason(st), "Drucker nicht erreichbar");
    EXPECT_FALSE(ready(st));
    EXPECT_THROW(queue->submit("/nonexistent.pdf", "Postkarte 3"), PrintError);
}

} // namespace
} // namespace zelvo::printing
