// Reading a body back (ORVACurlHttpBodyGet) beside a plain read of the same file into memory,
// at sizes from 4 KiB to 16 MiB and in two shapes: compact JSON on one line, as a service sends
// it, and lines of 80 bytes, where the line-by-line reading pays per line. Its cost against the
// plain read's, and that it stays linear in the size. Appending in pieces (OLIBCStrCat, which the
// reading uses) is linear in the bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "device_platform.h"
#include "library_copy.h"

namespace cpbench {
namespace {

// A JSON job list of about `size` bytes in the disk folder: one line ending in "\n" when
// `lineBytes` is 0, else one 80-byte job record per line.
class BodyFile {
 public:
  BodyFile(int64_t size, int64_t lineBytes)
      : path_(FolderPath(Folder::kDisk) + "/cpbench_read_" + std::to_string(getpid())) {
    // 79 bytes and the separator: a newline between records, or nothing for one line.
    const std::string record = "{\"id\":\"0123456789abcdef\",\"status\":\"QUEUED\",\"title\":\"page of a bench job\"}";
    text_ = "[";
    while (text_.size() < static_cast<size_t>(size)) text_ += record + (lineBytes == 0 ? "," : ",\n");
    text_ += "{}]\n";
  }
  ~BodyFile() { unlink(path_.c_str()); }
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  bool Write() const {
    FILE* file = std::fopen(path_.c_str(), "w");
    if (file == nullptr) return false;
    const bool written = std::fwrite(text_.data(), 1, text_.size(), file) == text_.size();
    return std::fclose(file) == 0 && written;
  }
  const std::string& path() const { return path_; }
  const std::string& text() const { return text_; }

 private:
  std::string path_;
  std::string text_;
};

void BM_BodyGet(benchmark::State& state) {
  const LibraryCopy& library = Library(Folder::kDisk);
  BodyFile body(state.range(0), state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    if (!body.Write()) state.SkipWithError("cannot write the body file");
    std::snprintf(library.curlBody, 128, "%s", body.path().c_str());
    state.ResumeTiming();
    char* text = nullptr;
    const int result = library.bodyGet(&text);
    state.PauseTiming();
    const bool same = text != nullptr && body.text() == text;
    std::free(text);
    state.ResumeTiming();
    if (result != 0 || !same) {
      state.SkipWithError("the body read back is not the file");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.text().size()));
}

// open, fstat, one buffer of the file's size, read to the end, close, and remove the file as the
// body read does (otherwise the ratio would measure the removal).
void BM_PlainRead(benchmark::State& state) {
  BodyFile body(state.range(0), state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    if (!body.Write()) state.SkipWithError("cannot write the body file");
    state.ResumeTiming();
    const int fd = open(body.path().c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    fstat(fd, &st);
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(st.st_size) + 1));
    size_t done = 0;
    ssize_t n;
    while ((n = read(fd, text + done, static_cast<size_t>(st.st_size) - done)) > 0) done += static_cast<size_t>(n);
    text[done] = '\0';
    close(fd);
    unlink(body.path().c_str());
    benchmark::DoNotOptimize(text);
    std::free(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.text().size()));
}

// {size, line length}: 0 is one line.
void BodyShapes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgsProduct({benchmark::CreateRange(4 << 10, 16 << 20, 4), {0, 80}});
}
BENCHMARK(BM_BodyGet)->Apply(BodyShapes);
BENCHMARK(BM_PlainRead)->Apply(BodyShapes);

void BM_StrCatPieces(benchmark::State& state) {
  const char piece[] = "0123456789abcdef";
  for (auto _ : state) {
    char* text = nullptr;
    int size = 0;
    for (int64_t i = 0; i < state.range(0); ++i) OLIBCStrCat(&text, &size, piece);
    benchmark::DoNotOptimize(text);
    std::free(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 16);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_StrCatPieces)->RangeMultiplier(4)->Range(1 << 8, 1 << 20)->Complexity(benchmark::oN);

}  // namespace
}  // namespace cpbench
