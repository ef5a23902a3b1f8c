// The streamed ZIP writer on its own, read back by python3's zipfile and
// Info-ZIP's unzip: stored entries, archives past 4 GiB and past 65,535
// entries, and entries that vanish while the archive is being written.
#include "Stand.h"
#include "TempDir.h"
#include "ZipCheck.h"
#include "zip/ZipStream.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// This is 4,294,967,296, the first value that no longer fits a 32-bit size or offset field, so
// sizes and offsets from here on need the ZIP64 fields.
constexpr uint64_t k4GiB = uint64_t(1) << 32;

// Bytes from memory.
class MemorySource final : public ZipSource {
public:
    explicit MemorySource(std::string data) : data_(std::move(data)) {}
    ssize_t read(char* buf, std::size_t max) override
    {
        // at_ grows only by n, which is never more than what is left, so the subtraction can't
        // wrap. For "hello" and a max of 4 the calls return 4, 1 and then 0, and 0 means the data
        // has ended.
        const std::size_t n = std::min(max, data_.size() - at_);
        std::memcpy(buf, data_.data() + at_, n);
        at_ += n;
        return ssize_t(n);
    }

private:
    std::string data_;
    std::size_t at_ = 0;
};

// `size` zero bytes without holding them.
class ZeroSource final : public ZipSource {
public:
    explicit ZeroSource(uint64_t size) : left_(size) {}
    ssize_t read(char* buf, std::size_t max) override
    {
        // The smaller value is picked in 64 bits and narrowed afterwards. The result is at most
        // max, so the cast loses nothing even while left_ is above 4 GiB.
        const std::size_t n = std::size_t(std::min<uint64_t>(max, left_));
        std::memset(buf, 0, n);
        left_ -= n;
        return ssize_t(n);
    }

private:
    uint64_t left_;
};

// A file's bytes from its descriptor, which a sender may take by span().
class FileSource final : public ZipSource {
public:
    explicit FileSource(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~FileSource() override { ::close(fd_); }
    // The destructor closes fd_, so a copy would close the same descriptor number a second time,
    // perhaps after it had been given to another file.
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    ssize_t read(char* buf, std::size_t max) override { return ::read(fd_, buf, max); }
    // The other sources here don't override this. It is what lets the span test tell file data
    // from memory data, which has to come through read().
    int fd() const override { return fd_; }

private:
    int fd_;
};

// The archive as a sender that takes file data by span() gets it: spans are
// read back from their descriptor as sendfile would send them. -1 on failure.
ssize_t readWithSpans(ZipStream& z, std::size_t chunk, std::string& out, int& spans)
{
    std::string buf(chunk, '\0');
    // out.size() doubles as the archive offset, so both ways of getting bytes continue exactly
    // where the last one stopped. A span is asked for first at each offset, and read() fills in
    // whatever no span covers.
    while (true) {
        if (const auto s = z.span(out.size(), chunk)) {
            // A span of length 0 would leave the offset where it is and the loop would never end.
            // One longer than chunk breaks the limit the caller gave.
            if (s->length == 0 || s->length > chunk)
                return -1;
            const std::size_t at = out.size();
            out.resize(at + s->length);
            // pread takes the offset from the span and leaves the descriptor's own position alone.
            // A short count means the file holds less than the span promised, which counts as a
            // failure.
            if (::pread(s->fd, out.data() + at, s->length, off_t(s->offset)) != ssize_t(s->length))
                return -1;
            // Counted only once the bytes have arrived, so a span that fails is not in the total.
            ++spans;
            continue;
        }
        const ssize_t n = z.read(out.size(), buf.data(), chunk);
        // The result is passed on as it is: 0 is a complete archive, a negative value a failed
        // one.
        if (n <= 0)
            return n;
        out.append(buf.data(), std::size_t(n));
    }
}

// Gives `good` bytes, then what `after` says (0: cut short, -1: an error).
class FailingSource final : public ZipSource {
public:
    FailingSource(std::size_t good, ssize_t after) : good_(good), after_(after) {}
    ssize_t read(char* buf, std::size_t max) override
    {
        // Once the good bytes are used up, each further call gives the same answer. With 500 good
        // bytes and a max of 256 the calls return 256, 244 and then after_.
        if (good_ == 0)
            return after_;
        const std::size_t n = std::min(max, good_);
        std::memset(buf, 'x', n);
        good_ -= n;
        return ssize_t(n);
    }

private:
    std::size_t good_;
    ssize_t after_;
};

// Bytes that look random but depend only on n and seed, so a test can build the expected data
// again and two seeds give entries that can't be mistaken for each other.
std::string pattern(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    // The xorshift steps below would turn a state of 0 into 0 forever. The + 1 makes seed 0 start
    // at 1, and the multiplication, which wraps at 32 bits, spreads neighbouring seeds apart.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x & 0xFF);
    }
    return s;
}

ZipEntry entry(std::string name, uint64_t size)
{
    ZipEntry e;
    e.name = std::move(name);
    e.size = size;
    // A fixed time keeps archives built from the same entries identical byte for byte. The first
    // test works out the expected date from the same number, so the two must change together.
    setDosTime(e, 1'750'000'000);
    return e;
}

// The whole archive in memory, read in pieces of `chunk` bytes.
std::string readAll(ZipStream& z, std::size_t chunk)
{
    std::string out;
    std::string buf(chunk, '\0');
    while (true) {
        const ssize_t n = z.read(out.size(), buf.data(), chunk);
        if (n <= 0) {
            // EXPECT, because ASSERT can only be used in a function returning void. A failure is
            // recorded here, and the caller still gets the bytes read so far.
            EXPECT_EQ(n, 0) << "the archive failed at " << out.size();
            return out;
        }
        out.append(buf.data(), std::size_t(n));
    }
}

// Writes the archive to path; all-zero pieces become holes, so an entry of
// 4 GiB of zeros costs no disk. Returns the bytes written, or -1 on failure.
int64_t writeSparse(ZipStream& z, const std::string& path)
{
    // O_TRUNC lets a test write to the same path twice without bytes of a longer, earlier archive
    // staying behind the new one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    constexpr std::size_t kChunk = 1 << 20;
    std::string buf(kChunk, '\0');
    static const std::string zeros(kChunk, '\0');
    uint64_t at = 0;
    while (true) {
        const ssize_t n = z.read(at, buf.data(), kChunk);
        if (n < 0) {
            ::close(fd);
            return -1;
        }
        if (n == 0)
            break;
        // Only a piece that is zero throughout becomes a hole, by moving the file position past
        // it. One other byte in it and the whole piece is written.
        if (std::memcmp(buf.data(), zeros.data(), std::size_t(n)) == 0) {
            ::lseek(fd, n, SEEK_CUR);
        } else if (::write(fd, buf.data(), std::size_t(n)) != n) {
            ::close(fd);
            return -1;
        }
        at += uint64_t(n);
    }
    // Seeking past the end doesn't lengthen a file by itself, so an archive whose last piece was
    // skipped would come out short. Setting the length to the bytes counted covers that case.
    const bool ok = ::ftruncate(fd, off_t(at)) == 0;
    ::close(fd);
    return ok ? int64_t(at) : -1;
}

class Zip : public ::testing::Test {
protected:
    void SetUp() override { dir = testdir::make("zelvo-test").string(); }
    void TearDown() override { removeTree(dir); }
    std::string dir;
};

TEST_F(Zip, StoredEntriesReadBackWhateverThePieceSize)
{
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.txt", "hello"},
        {"photos/b.bin", pattern(100'003, 1)},
        {"empty.txt", ""},
        {"c.bin", pattern(70'000, 2)},
    };
    auto make = [&] {
        std::vector<ZipEntry> entries;
        for (const auto& [name, data] : files)
            entries.push_back(entry(name, data.size()));
        return ZipStream(std::move(entries), [&files](std::size_t i, const ZipEntry&) {
            return std::make_unique<MemorySource>(files[i].second);
        });
    };
    const ZipStream reference = make();
    std::string first;
    // Pieces that split signatures, headers and data at every kind of place.
    for (const std::size_t chunk :
         {std::size_t(1), std::size_t(7), std::size_t(4096), std::size_t(32 * 1024), std::size_t(1 << 20)}) {
        ZipStream z = make();
        const std::string bytes = readAll(z, chunk);
        EXPECT_EQ(bytes.size(), z.size())
            << "the length known before the first byte is the length sent, piece " << chunk;
        if (first.empty())
            first = bytes;
        EXPECT_TRUE(bytes == first) << "piece " << chunk;
    }
    EXPECT_FALSE(reference.usesZip64());

    const std::string path = dir + "/a.zip";
    writeText(path, first);
    const auto unzip = shell("unzip -t '" + path + "'");
    EXPECT_EQ(unzip.exitCode, 0) << unzip.output;

    const auto check = checkWithPython(path, dir + "/out");
    ASSERT_TRUE(check.ok) << check.error;
    ASSERT_EQ(check.items.size(), files.size());
    std::tm tm{};
    const std::time_t when = 1'750'000'000;
    localtime_r(&when, &tm);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& item = check.items[i];
        EXPECT_EQ(item.name, files[i].first);
        EXPECT_EQ(item.method, 0) << "stored";
        EXPECT_EQ(item.size, files[i].second.size());
        EXPECT_EQ(item.compressedSize, files[i].second.size());
        const std::array<int, 6> expected{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                          tm.tm_hour,        tm.tm_min,     tm.tm_sec / 2 * 2};
        EXPECT_EQ(item.dateTime, expected) << item.name;
        const auto extracted = shell("cat '" + dir + "/out/" + files[i].first + "'");
        EXPECT_TRUE(extracted.output == files[i].second) << item.name;
    }
}

TEST_F(Zip, AnEmptyArchiveIsOnlyItsEndRecord)
{
    ZipStream z({}, [](std::size_t, const ZipEntry&) { return std::unique_ptr<ZipSource>(); });
    // The end record without a comment is a 4-byte signature, four 2-byte numbers, two 4-byte
    // numbers and a 2-byte comment length: 4 + 8 + 8 + 2 = 22.
    EXPECT_EQ(z.size(), 22u);
    const std::string bytes = readAll(z, 4096);
    ASSERT_EQ(bytes.size(), 22u);
    writeText(dir + "/e.zip", bytes);
    const auto check = checkWithPython(dir + "/e.zip");
    ASSERT_TRUE(check.ok) << check.error;
    EXPECT_TRUE(check.items.empty());
}

TEST_F(Zip, PastFourGiBSizesAndOffsetsMoveToZip64Fields)
{
    const std::string before = pattern(1000, 3), after = pattern(5000, 4);
    const uint64_t bigSize = k4GiB + 3;
    // The order matters: the small entry in front has ordinary fields, the big one needs a 64-bit
    // size, and the one behind it has a small size but a 64-bit offset.
    std::vector<ZipEntry> entries{entry("before.bin", before.size()), entry("big.bin", bigSize),
                                  entry("after.bin", after.size())};
    ZipStream z(std::move(entries), [&](std::size_t i, const ZipEntry&) -> std::unique_ptr<ZipSource> {
        if (i == 1)
            return std::make_unique<ZeroSource>(bigSize);
        return std::make_unique<MemorySource>(i == 0 ? before : after);
    });
    EXPECT_TRUE(z.usesZip64());
    const std::string path = dir + "/big.zip";
    // This also catches a failed write, as -1 can't equal the size of the archive.
    ASSERT_EQ(writeSparse(z, path), int64_t(z.size()));

    const auto check = checkWithPython(path, {});
    ASSERT_TRUE(check.ok) << check.error;
    ASSERT_EQ(check.items.size(), 3u);
    EXPECT_EQ(check.items[1].name, "big.bin");
    EXPECT_EQ(check.items[1].size, bigSize);
    EXPECT_EQ(check.items[1].compressedSize, bigSize);
    EXPECT_GT(check.items[2].headerOffset, k4GiB) << "an entry that starts past 4 GiB";
    // Every entry was read to its end above, so each CRC-32 matched; the
    // one after the big entry also has its bytes.
    ASSERT_EQ(shell("python3 -c \"import zipfile,sys; sys.stdout.buffer.write(zipfile.ZipFile('" + path +
                    "').read('after.bin'))\"")
                  .output,
              after);
}

TEST_F(Zip, From65535EntriesTheCountMovesToZip64)
{
    // In the 16-bit count field 65,535 is the mark that says to look in the ZIP64 record, so
    // 65,534 entries still fit the old form and 70,000 don't.
    for (const std::size_t count : {std::size_t(65'534), std::size_t(70'000)}) {
        std::vector<ZipEntry> entries;
        entries.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
            entries.push_back(entry("n" + std::to_string(i), 1));
        ZipStream z(std::move(entries), [](std::size_t i, const ZipEntry&) {
            // One letter that depends on the index: entry 0 holds "a", entry 25 "z" and entry 26
            // "a" again.
            return std::make_unique<MemorySource>(std::string(1, char('a' + i % 26)));
        });
        EXPECT_EQ(z.usesZip64(), count >= 65'535) << count;
        const std::string path = dir + "/many.zip";
        ASSERT_EQ(writeSparse(z, path), int64_t(z.size())) << count;
        const auto check = checkWithPython(path);
        ASSERT_TRUE(check.ok) << count << ": " << check.error;
        // A count cut to 16 bits would show up here as 70,000 - 65,536 = 4,464.
        ASSERT_EQ(check.items.size(), count);
        EXPECT_EQ(check.items.back().name, "n" + std::to_string(count - 1));
        const auto unzip = shell("unzip -tqq '" + path + "'");
        EXPECT_EQ(unzip.exitCode, 0) << count << ": " << unzip.output.substr(0, 2000);
    }
}

TEST_F(Zip, AnEntryThatIsGoneOrCutShortEndsTheArchiveThere)
{
    const std::string first = pattern(3000, 5);
    const struct {
        const char* what;
        std::function<std::unique_ptr<ZipSource>()> second;
    } cases[] = {
        {"gone before it is reached", [] { return std::unique_ptr<ZipSource>(); }},
        {"shorter than its size", [] { return std::make_unique<FailingSource>(500, 0); }},
        {"a read error", [] { return std::make_unique<FailingSource>(500, -1); }},
    };
    for (const auto& c : cases) {
        // The second entry promises 2000 bytes, while the failing sources stop after 500. The
        // third is sound, so the archive can only end early because of the second.
        std::vector<ZipEntry> entries{entry("1.jpg", first.size()), entry("2.jpg", 2000), entry("3.jpg", 10)};
        ZipStream z(std::move(entries), [&](std::size_t i, const ZipEntry&) -> std::unique_ptr<ZipSource> {
            if (i == 1)
                return c.second();
            return std::make_unique<MemorySource>(i == 0 ? first : std::string(10, 'z'));
        });
        std::string got;
        char buf[256];
        ssize_t n = 0;
        // A loop of its own instead of readAll(), which would record the failure expected here as
        // a test failure.
        while ((n = z.read(got.size(), buf, sizeof buf)) > 0)
            got.append(buf, std::size_t(n));
        EXPECT_EQ(n, -1) << c.what;
        EXPECT_LT(got.size(), z.size()) << c.what;
        // The first entry went out whole before the failure.
        EXPECT_NE(got.find(first), std::string::npos) << c.what;
        // The offset is the one the stream stopped at, so this -1 comes from the earlier failure
        // and not from reading out of order.
        EXPECT_EQ(z.read(got.size(), buf, sizeof buf), -1) << c.what << ": stays failed";
    }
}

TEST_F(Zip, FileDataTakenBySpansGivesTheSameArchive)
{
    // Files and a memory entry between them, whose bytes only read() gives.
    const std::vector<std::string> data = {pattern(100'003, 3), "", pattern(70'000, 4), pattern(5, 6)};
    for (std::size_t i = 0; i < data.size(); ++i)
        writeText(dir + "/" + std::to_string(i), data[i]);
    const std::string memory = pattern(3000, 7);
    auto make = [&] {
        std::vector<ZipEntry> entries;
        for (std::size_t i = 0; i < data.size(); ++i)
            entries.push_back(entry(std::to_string(i) + ".bin", data[i].size()));
        entries.insert(entries.begin() + 1, entry("memory.bin", memory.size()));
        return ZipStream(std::move(entries), [&](std::size_t i, const ZipEntry&) -> std::unique_ptr<ZipSource> {
            if (i == 1)
                return std::make_unique<MemorySource>(memory);
            return std::make_unique<FileSource>(dir + "/" + std::to_string(i == 0 ? 0 : i - 1));
        });
    };
    ZipStream reference = make();
    const std::string want = readAll(reference, 4096);
    for (const std::size_t chunk : {std::size_t(7), std::size_t(4096), std::size_t(256 * 1024)}) {
        ZipStream z = make();
        std::string got;
        int spans = 0;
        EXPECT_EQ(readWithSpans(z, chunk, got, spans), 0) << "piece " << chunk;
        EXPECT_TRUE(got == want) << "piece " << chunk << ": " << got.size() << " of " << want.size() << " bytes";
        EXPECT_GT(spans, 0) << "piece " << chunk << ": the files' data went through read()";
    }

    // A file shorter than its entry: the span fails, and so does the archive.
    writeText(dir + "/cut", pattern(1000, 8));
    ZipStream z({entry("cut.bin", 5000)},
                [&](std::size_t, const ZipEntry&) { return std::make_unique<FileSource>(dir + "/cut"); });
    std::string got;
    int spans = 0;
    EXPECT_EQ(readWithSpans(z, 4096, got, spans), -1);
    EXPECT_EQ(spans, 0);
}

// A photo's CRC-32 stored when it was filed: its data goes by span() without
// a byte of it read here, and the archive is the same.
TEST_F(Zip, AKnownCrcSendsTheFileUnread)
{
    const std::vector<std::string> data = {pattern(300'001, 11), pattern(4096, 12), ""};
    for (std::size_t i = 0; i < data.size(); ++i)
        writeText(dir + "/k" + std::to_string(i), data[i]);
    class Counting final : public ZipSource {
    public:
        Counting(const std::string& path, std::size_t& read) : file_(path), read_(read) {}
        ssize_t read(char* buf, std::size_t max) override
        {
            const ssize_t n = file_.read(buf, max);
            read_ += n > 0 ? std::size_t(n) : 0;
            return n;
        }
        int fd() const override { return file_.fd(); }

    private:
        FileSource file_;
        std::size_t& read_;
    };
    std::size_t readHere = 0;
    auto make = [&](bool known) {
        std::vector<ZipEntry> entries;
        for (std::size_t i = 0; i < data.size(); ++i) {
            entries.push_back(entry("k" + std::to_string(i) + ".jpg", data[i].size()));
            if (known)
                entries.back().crc32 = libdeflate_crc32(0, data[i].data(), data[i].size());
        }
        return ZipStream(std::move(entries), [&](std::size_t i, const ZipEntry&) -> std::unique_ptr<ZipSource> {
            return std::make_unique<Counting>(dir + "/k" + std::to_string(i), readHere);
        });
    };
    ZipStream reference = make(false);
    const std::string want = readAll(reference, 4096);
    ASSERT_GT(readHere, 0u);
    for (const std::size_t chunk : {std::size_t(7), std::size_t(256 * 1024)}) {
        readHere = 0;
        ZipStream z = make(true);
        std::string got;
        int spans = 0;
        EXPECT_EQ(readWithSpans(z, chunk, got, spans), 0);
        EXPECT_TRUE(got == want) << "piece " << chunk;
        EXPECT_EQ(readHere, 0u) << "piece " << chunk << ": the data was read for a sum already known";
        // A sender without spans gets the same bytes through read().
        ZipStream plain = make(true);
        EXPECT_TRUE(readAll(plain, chunk) == want) << "piece " << chunk;
    }
}

TEST_F(Zip, ReadingOutOfOrderFails)
{
    ZipStream z({entry("a", 100)},
                [](std::size_t, const ZipEntry&) { return std::make_unique<MemorySource>(std::string(100, 'a')); });
    char buf[16];
    ASSERT_EQ(z.read(0, buf, sizeof buf), 16);
    EXPECT_EQ(z.read(40, buf, sizeof buf), -1);
}

} // namespace
