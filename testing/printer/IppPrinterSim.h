#pragma once

// CUPS's own IPP Everywhere printer (ippeveprinter) on a loopback port,
// dressed as a borderless A6 card printer, for tests that print for real.
// Its print command keeps each document with the job's IPP attributes and
// can play a printer that runs out of cards (hold) or botches a job (fail).

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace zelvo::testing {

class IppPrinterSim {
public:
    IppPrinterSim();
    ~IppPrinterSim();
    IppPrinterSim(const IppPrinterSim&) = delete;
    IppPrinterSim& operator=(const IppPrinterSim&) = delete;

    std::string uri() const; // ipp://localhost:PORT/ipp/print

    // While held, every job waits in "processing" and the printer reports
    // `reason` (an IPP keyword such as "media-empty").
    void hold(const std::string& reason);
    void release();
    // The next job ends "aborted", as a jammed card does.
    void failNext();

    // Documents that came out, in job order: DIR/ID.pdf and DIR/ID.env
    // (the job's IPP_* attributes as the print command saw them).
    std::filesystem::path outDir() const { return dir_ / "out"; }
    int printedCount() const;
    std::string attributes(int jobId) const; // the .env text

private:
    std::filesystem::path dir_;
    int port_ = 0;
    pid_t dbus_ = -1;
    pid_t printer_ = -1;
};

// A PDF of `pages` empty A6-with-bleed pages, for printing without a card.
void writeTestPdf(const std::filesystem::path& path, int pages);

} // namespace zelvo::testing
