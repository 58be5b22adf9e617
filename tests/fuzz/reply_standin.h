// Stands in for the network in the targets that drive a whole login or renewal: the library's
// transfer performs here (this definition takes the place of libcurl's), leaving the reply the
// target chose in the response files the transfer opened.
#ifndef CPFUZZ_REPLY_STANDIN_H
#define CPFUZZ_REPLY_STANDIN_H

#include <string>

namespace cpfuzz {
void SetReply(const std::string& header, const std::string& body);
// How many transfers reached the stand-in since the last SetReply.
int Transfers();
}  // namespace cpfuzz

#endif
