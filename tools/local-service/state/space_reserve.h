// Room kept back on the state folder's file system, so that cancelling and deleting jobs, and a
// start, still work once submits have filled it: SQLite needs room for its journal even to
// delete a row. The reserve is a file of zeros in the state folder, given up when a write that
// must not fail finds no room, and taken again when there is room.
#ifndef CLOUDPRINT_LOCAL_SERVICE_SPACE_RESERVE_H
#define CLOUDPRINT_LOCAL_SERVICE_SPACE_RESERVE_H

#include <cstddef>
#include <mutex>
#include <string>

namespace lsvc {

class SpaceReserve {
 public:
  static constexpr std::size_t kBytes = 512 * 1024;
  explicit SpaceReserve(std::string stateDir) : path_(stateDir + "/space-reserve") {}
  // Frees the room. True when there was any to free.
  bool Release();
  // Takes back as much of the room as the file system has now (best effort).
  void Restore();

 private:
  std::mutex mutex_;
  std::string path_;
};

}  // namespace lsvc

#endif
