// The copies of the library under measurement, alike but for the folder that holds the header
// and body files. They export the same names, so each is loaded on its own and reached through
// the entry points below; the benchmark links neither.
#ifndef CPBENCH_LIBRARY_COPY_H
#define CPBENCH_LIBRARY_COPY_H

#include <string>

#include "cloudprint.h"

namespace cpbench {

enum class Folder { kDisk, kRam };

struct LibraryCopy {
  decltype(&ORVAGoogleCloudRequest) request;
  decltype(&ORVAGoolgeCloudJsonSuccess) jsonSuccess;
  decltype(&ORVACurlRequstKeepAlive) keepAlive;
  decltype(&ORVACurlHttpBodyGet) bodyGet;
  decltype(&ORVACurlCleanTmpFile) cleanTmpFile;
  char* curlBody;  // gszCurlBody, 128 bytes
};

// The copy whose response files live in `folder`, loaded on first use (the process exits with
// a message when it cannot be).
const LibraryCopy& Library(Folder folder);

// The folder itself, as the build configured it, and what it is ("/tmp, ext4").
std::string FolderPath(Folder folder);
std::string FolderLabel(Folder folder);

}  // namespace cpbench

#endif
