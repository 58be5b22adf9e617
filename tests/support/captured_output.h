// What a piece of the connector writes to its FILE*, caught in memory for the test to read.
#ifndef CPTEST_SUPPORT_CAPTURED_OUTPUT_H
#define CPTEST_SUPPORT_CAPTURED_OUTPUT_H

#include <cstdio>
#include <cstdlib>
#include <string>

namespace cptest {

class CapturedOutput {
 public:
  CapturedOutput() : stream_(open_memstream(&text_, &size_)) {}
  ~CapturedOutput() { Close(); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  FILE* stream() const { return stream_; }
  // Ends the stream and hands over everything written to it.
  std::string Take() {
    Close();
    std::string said = text_ != nullptr ? std::string(text_, size_) : std::string();
    std::free(text_);
    text_ = nullptr;
    return said;
  }

 private:
  void Close() {
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
  }
  char* text_ = nullptr;
  size_t size_ = 0;
  FILE* stream_;
};

}  // namespace cptest

#endif
